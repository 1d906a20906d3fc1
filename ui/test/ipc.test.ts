import { describe, expect, it } from "vitest";
import { Channel, invoke, open, save } from "../src/ipc";
import { commands } from "../src/commands";
import { fakeHost } from "./host";

describe("ipc", () => {
  it("invokes with named arguments, an empty object by default", async () => {
    const host = fakeHost({ app_info: () => ({ version: "0.1.0" }), export_wav: () => null });
    await expect(invoke("app_info")).resolves.toEqual({ version: "0.1.0" });
    await invoke("export_wav", { path: "/tmp/a.wav" });
    expect(host.calls).toEqual([
      { cmd: "app_info", args: {} },
      { cmd: "export_wav", args: { path: "/tmp/a.wav" } },
    ]);
  });

  it("passes the host's rejection through unchanged", async () => {
    fakeHost({
      generate: () => Promise.reject({ code: "error", message: "The text is empty." }),
    });
    await expect(invoke("generate", {})).rejects.toEqual({ code: "error", message: "The text is empty." });
    await expect(invoke("app_info")).rejects.toBe("Command app_info not found");
  });

  it("rejects instead of throwing when the bridge object is missing", async () => {
    fakeHost({});
    (window as { __VOSSEL__?: unknown }).__VOSSEL__ = undefined;
    const pending = invoke("app_info");
    await expect(pending).rejects.toBeInstanceOf(TypeError);
  });

  it("serialises a channel as its reference and delivers its messages in order", () => {
    const host = fakeHost({});
    const first = new Channel<number>();
    const second = new Channel<number>();
    const got: number[] = [];
    second.onmessage = (m) => got.push(m);
    expect(second.id).not.toBe(first.id);
    expect(JSON.stringify({ onProgress: second })).toBe(`{"onProgress":"__CHANNEL__:${second.id}"}`);
    host.channels.get(second.id)!(1);
    host.channels.get(second.id)!(2);
    expect(got).toEqual([1, 2]);
  });

  it("opens the dialogs through the dialog plug-in", async () => {
    const host = fakeHost({ "plugin:dialog|open": () => "/a.wav", "plugin:dialog|save": () => null });
    await expect(open({ multiple: false })).resolves.toBe("/a.wav");
    await expect(save({ defaultPath: "Vossel.wav" })).resolves.toBeNull();
    expect(host.calls).toEqual([
      { cmd: "plugin:dialog|open", args: { options: { multiple: false } } },
      { cmd: "plugin:dialog|save", args: { options: { defaultPath: "Vossel.wav" } } },
    ]);
  });
});

describe("commands", () => {
  it("sends each command with its named arguments", async () => {
    const wav = new ArrayBuffer(44);
    const host = fakeHost({
      app_info: () => ({}),
      save_preferences: () => null,
      generate: () => wav,
      export_wav: () => null,
      models_overview: () => ({ device: "cpu", gpuName: null, models: [] }),
    });
    await commands.appInfo();
    await commands.savePreferences("af_sky", 1.3);
    await expect(commands.generate({ modelId: "kokoro", text: "Hi", voice: "af_sky", speed: 1.3 })).resolves.toBe(wav);
    await commands.exportWav("/tmp/x.wav");
    await commands.modelsOverview();
    expect(host.calls).toEqual([
      { cmd: "app_info", args: {} },
      { cmd: "save_preferences", args: { voice: "af_sky", speed: 1.3 } },
      { cmd: "generate", args: { request: { modelId: "kokoro", text: "Hi", voice: "af_sky", speed: 1.3 } } },
      { cmd: "export_wav", args: { path: "/tmp/x.wav" } },
      { cmd: "models_overview", args: {} },
    ]);
  });

  it("installs a model with a progress channel and hands each message to the receiver", async () => {
    const seen: unknown[] = [];
    const host = fakeHost({
      install_model: (args) => {
        host.send(args.onProgress, { stage: "setup", percent: 10, message: "Installing Python" });
        host.send(args.onProgress, { stage: "download", percent: null, message: "Done" });
        return null;
      },
    });
    await commands.installModel("spark", (m) => seen.push(m));
    const [call] = host.callsOf("install_model");
    expect(call.args).toEqual({ modelId: "spark", onProgress: expect.stringMatching(/^__CHANNEL__:\d+$/) });
    expect(seen).toEqual([
      { stage: "setup", percent: 10, message: "Installing Python" },
      { stage: "download", percent: null, message: "Done" },
    ]);
  });

  it("turns a missing bridge into a rejected install", async () => {
    fakeHost({});
    (window as { __VOSSEL__?: unknown }).__VOSSEL__ = undefined;
    await expect(commands.installModel("spark", () => {})).rejects.toBeInstanceOf(TypeError);
  });
});
