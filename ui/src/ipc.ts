// The page's only way to the host: the bridge object that the shell injects before this script runs.

export interface VosselIpc {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  channel(onmessage: (message: unknown) => void): number;
}

declare global {
  interface Window {
    __VOSSEL__: VosselIpc;
  }
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  title?: string;
  filters?: DialogFilter[];
  defaultPath?: string;
}

export interface SaveDialogOptions {
  title?: string;
  filters?: DialogFilter[];
  defaultPath?: string;
}

// Async so that a missing bridge turns into a rejection rather than a throw inside a handler.
export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await window.__VOSSEL__.invoke(cmd, args)) as T;
}

// A host-to-page progress channel. JSON.stringify of the arguments turns it into the reference
// form that the host looks for.
export class Channel<T = unknown> {
  onmessage: (message: T) => void = () => {};
  readonly id: number;

  constructor() {
    this.id = window.__VOSSEL__.channel((message) => this.onmessage(message as T));
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

export function open(options: OpenDialogOptions): Promise<string | string[] | null> {
  return invoke<string | string[] | null>("plugin:dialog|open", { options });
}

export function save(options: SaveDialogOptions): Promise<string | null> {
  return invoke<string | null>("plugin:dialog|save", { options });
}
