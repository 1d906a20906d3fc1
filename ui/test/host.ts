import type { VosselIpc } from "../src/ipc";

type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

// A stand-in for the shell's bridge object. Arguments go through JSON as they do on the real
// bridge, so a Channel arrives in its reference form. A command without a handler is rejected
// the way the shell rejects an unknown command.
export function fakeHost(handlers: Record<string, Handler>) {
  const calls: Call[] = [];
  const channels = new Map<number, (message: unknown) => void>();
  let nextChannel = 1;
  const ipc: VosselIpc = {
    invoke(cmd, args) {
      const json = JSON.parse(JSON.stringify(args ?? {})) as Record<string, unknown>;
      calls.push({ cmd, args: json });
      const handler = handlers[cmd];
      if (!handler) return Promise.reject(`Command ${cmd} not found`);
      try {
        return Promise.resolve(handler(json));
      } catch (reason) {
        return Promise.reject(reason);
      }
    },
    channel(onmessage) {
      const id = nextChannel++;
      channels.set(id, onmessage);
      return id;
    },
  };
  (globalThis as { window?: unknown }).window ??= globalThis;
  window.__VOSSEL__ = ipc;
  return {
    calls,
    channels,
    callsOf: (cmd: string) => calls.filter((call) => call.cmd === cmd),
    send(channelRef: unknown, message: unknown) {
      const id = Number(String(channelRef).replace("__CHANNEL__:", ""));
      channels.get(id)!(message);
    },
  };
}

export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
