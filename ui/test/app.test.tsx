// @vitest-environment happy-dom
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../src/App";
import type { ModelsOverview } from "../src/types";
import { appInfo } from "./fixture";
import { deferred, fakeHost } from "./host";

let root: HTMLElement;
let urls: string[];

beforeEach(() => {
  root = document.createElement("div");
  document.body.append(root);
  urls = [];
  let n = 0;
  vi.spyOn(URL, "createObjectURL").mockImplementation(() => {
    const url = `blob:vossel/${++n}`;
    urls.push(url);
    return url;
  });
  vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => {});
});

afterEach(() => {
  render(null, root);
  root.remove();
  vi.restoreAllMocks();
});

const overviewCpu: ModelsOverview = {
  device: "cpu",
  gpuName: null,
  models: appInfo.models.map((m) => ({
    modelId: m.id,
    state: m.runtime === "bundled" ? "bundled" : m.runtime === "comingSoon" ? "comingSoon" : "notInstalled",
    detail: null,
  })),
};

const settle = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));

async function mount() {
  await act(() => render(<App />, root));
  await settle();
}

const $ = <T extends Element = HTMLElement>(selector: string) => root.querySelector<T>(selector);
const $$ = (selector: string) => [...root.querySelectorAll<HTMLElement>(selector)];
const text = (selector: string) => $(selector)?.textContent ?? null;

async function change(selector: string, value: string, type: "change" | "input" = "change") {
  const el = $<HTMLInputElement>(selector)!;
  el.value = value;
  await act(() => {
    el.dispatchEvent(new Event(type, { bubbles: true }));
  });
  await settle();
}

async function click(el: HTMLElement) {
  await act(() => el.click());
  await settle();
}

const button = (caption: string) => $$("button").find((b) => b.textContent === caption)!;
const row = (id: string) => $(`li[data-model-id="${id}"]`)!;

function readyHost(extra: Parameters<typeof fakeHost>[0] = {}) {
  return fakeHost({
    app_info: () => ({ ...appInfo, settings: { voice: "bf_emma", speed: 1.25 } }),
    models_overview: () => overviewCpu,
    save_preferences: () => null,
    ...extra,
  });
}

describe("loading view", () => {
  it("shows the loading line until app_info answers", async () => {
    const info = deferred();
    fakeHost({ app_info: () => info.promise, models_overview: () => overviewCpu });
    await mount();
    expect(root.innerHTML).toBe('<div class="loading">Loading Vossel</div>');
    info.resolve(appInfo);
    await settle();
    expect($(".shell")).not.toBeNull();
  });

  it.each([
    ["the shell's text before the host has its commands", undefined, "Command app_info not found"],
    ["a CommandError", { code: "error", message: "Broken." }, "Broken."],
    ["no reason", null, "Something went wrong."],
  ])("shows the rejection alone: %s", async (_, reason, shown) => {
    fakeHost(reason === undefined ? {} : { app_info: () => Promise.reject(reason) });
    await mount();
    expect(root.innerHTML).toBe(`<div class="loading">${shown}</div>`);
  });

  it("asks for the overview without waiting for app_info", async () => {
    const host = fakeHost({ app_info: () => new Promise(() => {}), models_overview: () => overviewCpu });
    await mount();
    expect(host.calls.map((c) => c.cmd)).toEqual(["app_info", "models_overview"]);
  });

  it("takes the first answers the entry asked for before rendering, and asks for nothing more", async () => {
    const host = readyHost();
    const info = deferred<typeof appInfo>();
    const first = { info: info.promise, overview: Promise.resolve(overviewCpu) };
    await act(() => render(<App first={first} />, root));
    await settle();
    expect(text(".loading")).toBe("Loading Vossel");
    info.resolve({ ...appInfo, settings: { voice: "bf_emma", speed: 1.25 } });
    await settle();
    expect($<HTMLSelectElement>("select[name=voice]")!.value).toBe("bf_emma");
    expect(text("section.models > p.muted.small")).not.toBeNull();
    expect(host.calls).toEqual([]);
  });
});

describe("shell", () => {
  it("shows every part in order with the saved preferences", async () => {
    readyHost();
    await mount();
    expect($$(".shell > *").map((e) => e.tagName + "." + e.className)).toEqual(["HEADER.topbar", "MAIN.layout"]);
    expect(text(".brand")).toBe("VosselWindows preview");
    expect($(".mark")!.getAttribute("aria-hidden")).toBe("true");
    expect($$(".layout > *").map((e) => e.className)).toEqual(["composer card", "side"]);
    expect($$(".side > *").map((e) => e.className)).toEqual(["card models", "muted tiny version"]);
    expect(text(".version")).toBe("Vossel for Windows 0.1.0 preview");
    expect($$(".controls > label").map((l) => l.firstChild!.textContent)).toEqual(["Model", "Voice", "Speed 1.25x"]);
    expect($<HTMLSelectElement>("select[name=voice]")!.value).toBe("bf_emma");
    expect($$("select[name=voice] optgroup").map((g) => g.getAttribute("label"))).toHaveLength(9);
    expect(text("select[name=voice] option[value=af_bella]")).toBe("Bella (female)");
    const range = $<HTMLInputElement>(".speed input")!;
    expect([range.type, range.min, range.max, range.step, range.value]).toEqual(["range", "0.5", "2", "0.05", "1.25"]);
    expect(text(".count")).toBe("0 characters");
    expect($<HTMLButtonElement>(".primary")!.disabled).toBe(true);
    expect($<HTMLTextAreaElement>("textarea")!.placeholder).toBe("Type or paste what you want Vossel to say.");
    expect($(".notice")).toBeNull();
    expect($(".player")).toBeNull();
    expect(button("Export WAV")).toBeUndefined();
  });

  it("lists the models with the coming-soon entry disabled", async () => {
    readyHost();
    await mount();
    const options = $$("select[name=model] option") as HTMLOptionElement[];
    expect(options.map((o) => [o.value, o.textContent, o.disabled])).toEqual(
      appInfo.models.map((m) => [m.id, m.runtime === "comingSoon" ? `${m.name} (coming soon)` : m.name, m.runtime === "comingSoon"]),
    );
  });

  it("counts code points and enables Generate only for a non-blank text", async () => {
    readyHost();
    await mount();
    await change("textarea", " \n  ", "input");
    expect(text(".count")).toBe("4 characters");
    expect($<HTMLButtonElement>(".primary")!.disabled).toBe(true);
    await change("textarea", "x".repeat(12344) + "😀", "input");
    expect(text(".count")).toBe("12,345 characters");
    expect($<HTMLButtonElement>(".primary")!.disabled).toBe(false);
  });

  it("saves the preferences on every voice and speed change", async () => {
    const host = readyHost();
    await mount();
    await change("select[name=voice]", "em_santa");
    await change(".speed input", "1.5", "input");
    await change(".speed input", "1.55", "input");
    expect(host.callsOf("save_preferences").map((c) => c.args)).toEqual([
      { voice: "em_santa", speed: 1.25 },
      { voice: "em_santa", speed: 1.5 },
      { voice: "em_santa", speed: 1.55 },
    ]);
    expect($(".speed")!.firstChild!.textContent).toBe("Speed 1.55x");
  });

  it("keeps a failed preference save silent", async () => {
    readyHost({ save_preferences: () => Promise.reject({ code: "error", message: "disk full" }) });
    await mount();
    await change("select[name=voice]", "am_adam");
    expect($<HTMLSelectElement>("select[name=voice]")!.value).toBe("am_adam");
    expect($(".notice")).toBeNull();
  });

  it("applies the language rule on model changes", async () => {
    readyHost();
    await mount();
    expect($("select[name=language]")).toBeNull();
    await change("select[name=model]", "chatterbox-turbo");
    expect($("select[name=language]")).toBeNull();
    await change("select[name=model]", "chatterbox");
    expect($$("select[name=language] option")).toHaveLength(23);
    await change("select[name=language]", "Swahili");
    await change("select[name=model]", "qwen3-base");
    expect($<HTMLSelectElement>("select[name=language]")!.value).toBe("English (US)");
    await change("select[name=language]", "Japanese");
    await change("select[name=model]", "qwen3-voice-design");
    expect($<HTMLSelectElement>("select[name=language]")!.value).toBe("Japanese");
  });

  it("shows the inputs each model takes", async () => {
    readyHost();
    await mount();
    const shown = async (id: string) => {
      await change("select[name=model]", id);
      return {
        voice: !!$("select[name=voice]"),
        speed: !!$(".speed"),
        reference: !!$(".file-row"),
        design: $<HTMLInputElement>("input[name=voicePrompt]")?.placeholder,
        style: $<HTMLInputElement>("input[name=style]")?.placeholder,
      };
    };
    expect(await shown("breeze-tts-2")).toEqual({
      voice: false,
      speed: false,
      reference: true,
      design: "Describe the voice, for example: a calm older narrator with a warm low tone",
      style: "Style, for example: cheerful and quick",
    });
    expect(await shown("omnivoice")).toEqual({ voice: false, speed: true, reference: true, design: undefined, style: undefined });
    expect($("input[name=voicePrompt]")).toBeNull();
  });
});

describe("reference clip", () => {
  it("keeps the former path when the dialog is cancelled or fails", async () => {
    const answers = [() => "/home/u/a very long path/ref.wav", () => null, () => Promise.reject("dialog broke")];
    const host = readyHost({ "plugin:dialog|open": () => answers.shift()!() });
    await mount();
    await change("select[name=model]", "qwen3-base");
    expect(text(".file-row .muted.ellipsis")).toBe("Optional: clone a voice from a short clip");
    expect($("input[name=referenceText]")).toBeNull();
    await click(button("Choose reference audio"));
    expect(host.callsOf("plugin:dialog|open")[0].args).toEqual({
      options: { multiple: false, filters: [{ name: "Audio", extensions: ["wav", "mp3", "m4a", "flac"] }] },
    });
    expect(text(".file-row .ellipsis")).toBe("/home/u/a very long path/ref.wav");
    expect($<HTMLInputElement>("input[name=referenceText]")!.placeholder).toBe("What the reference clip says");
    await click(button("Change reference audio"));
    await click(button("Change reference audio"));
    expect(text(".file-row .ellipsis")).toBe("/home/u/a very long path/ref.wav");
    expect($(".notice")).toBeNull();
  });
});

describe("generate and export", () => {
  it("sends the request of the moment, plays the clip and revokes the replaced URL", async () => {
    const replies = [deferred<ArrayBuffer>(), deferred<ArrayBuffer>(), deferred<ArrayBuffer>()];
    let i = 0;
    const play = vi.fn(() => Promise.reject(new Error("NotAllowedError")));
    vi.spyOn(HTMLMediaElement.prototype, "play").mockImplementation(play);
    const host = readyHost({ generate: () => replies[i++].promise });
    await mount();
    await change("select[name=model]", "spark");
    await change("textarea", "  Hello  ", "input");
    await click(button("Generate"));
    expect(text(".primary")).toBe("Generating");
    expect($<HTMLButtonElement>(".primary")!.disabled).toBe(true);
    await change("textarea", "changed while busy", "input");
    expect(host.callsOf("generate")[0].args).toEqual({
      request: { modelId: "spark", text: "  Hello  ", voice: "bf_emma", speed: 1.25, language: "English (US)", referenceText: "" },
    });

    replies[0].resolve(new ArrayBuffer(44));
    await settle();
    await act(() => new Promise<void>((resolve) => requestAnimationFrame(() => resolve())));
    expect($<HTMLAudioElement>("audio.player")!.getAttribute("src")).toBe("blob:vossel/1");
    expect($<HTMLAudioElement>("audio.player")!.controls).toBe(true);
    expect(play).toHaveBeenCalledTimes(1);
    expect(text(".primary")).toBe("Generate");
    expect(button("Export WAV")).toBeDefined();

    await act(() => {
      $("audio.player")!.dispatchEvent(new Event("loadedmetadata"));
    });
    await click(button("Generate"));
    replies[1].resolve(new ArrayBuffer(44));
    await settle();
    expect($("audio.player")!.getAttribute("src")).toBe("blob:vossel/2");
    expect(URL.revokeObjectURL).toHaveBeenCalledWith("blob:vossel/1");
    expect(URL.revokeObjectURL).not.toHaveBeenCalledWith("blob:vossel/2");

    await click(button("Generate"));
    replies[2].reject({ code: "error", message: "SparkTTS failed: out of memory" });
    await settle();
    expect(text(".notice.error")).toBe("SparkTTS failed: out of memory");
    expect($("audio.player")!.getAttribute("src")).toBe("blob:vossel/2");
    expect(button("Export WAV")).toBeDefined();

    window.dispatchEvent(new Event("pagehide"));
    expect(URL.revokeObjectURL).toHaveBeenCalledWith("blob:vossel/2");
  });

  it("hands a clip to the player only once the player's clip has loaded its metadata", async () => {
    const replies: ReturnType<typeof deferred<ArrayBuffer>>[] = [];
    vi.spyOn(HTMLMediaElement.prototype, "play").mockImplementation(() => Promise.resolve());
    readyHost({
      generate: () => {
        replies.push(deferred<ArrayBuffer>());
        return replies[replies.length - 1].promise;
      },
    });
    await mount();
    await change("textarea", "Hi", "input");
    const generateOnce = async () => {
      await click(button("Generate"));
      replies[replies.length - 1].resolve(new ArrayBuffer(44));
      await settle();
    };
    const src = () => $("audio.player")!.getAttribute("src");
    const player = () => $<HTMLAudioElement>("audio.player")!;

    await generateOnce();
    expect(src()).toBe("blob:vossel/1");
    await generateOnce(); // clip 1 still loading: clip 2 waits
    await generateOnce(); // clip 3 replaces clip 2, which never reaches the player
    expect(src()).toBe("blob:vossel/1");
    expect(URL.revokeObjectURL).toHaveBeenCalledWith("blob:vossel/2");
    expect(URL.revokeObjectURL).not.toHaveBeenCalledWith("blob:vossel/1");

    const loaded = (kind: string) =>
      act(() => {
        player().dispatchEvent(new Event(kind));
      });
    await loaded("loadedmetadata");
    expect(src()).toBe("blob:vossel/3");
    expect(URL.revokeObjectURL).toHaveBeenCalledWith("blob:vossel/1");

    await generateOnce(); // a clip that fails to load settles the player as well
    expect(src()).toBe("blob:vossel/3");
    await loaded("error");
    expect(src()).toBe("blob:vossel/4");

    await loaded("loadedmetadata");
    await generateOnce(); // a settled player takes the next clip at once
    expect(src()).toBe("blob:vossel/5");
    await generateOnce();
    window.dispatchEvent(new Event("pagehide")); // the waiting clip goes with the page
    expect(URL.revokeObjectURL).toHaveBeenCalledWith("blob:vossel/6");
    expect(URL.revokeObjectURL).toHaveBeenCalledWith("blob:vossel/5");
  });

  it("gives the focus back to Generate once a clip pressed from the keyboard has arrived", async () => {
    const replies = [deferred<ArrayBuffer>(), deferred<ArrayBuffer>()];
    let i = 0;
    readyHost({ generate: () => replies[i++].promise });
    await mount();
    await change("textarea", "Hi", "input");
    const generate = $<HTMLButtonElement>(".primary")!;

    generate.focus();
    await click(generate);
    // The web view drops the focus of a button that becomes disabled; happy-dom keeps it.
    generate.disabled = false;
    generate.blur();
    generate.disabled = true;
    expect(document.activeElement).toBe(document.body);
    replies[0].resolve(new ArrayBuffer(44));
    await settle();
    expect(document.activeElement).toBe(generate);

    // Focus that the user has put elsewhere meanwhile stays there.
    await click(generate);
    $<HTMLTextAreaElement>("textarea")!.focus();
    replies[1].reject("failed");
    await settle();
    expect(document.activeElement).toBe($("textarea"));
  });

  it("shows notices in a live region that is there before the first one", async () => {
    readyHost({
      generate: () => new ArrayBuffer(44),
      "plugin:dialog|save": () => "/tmp/clip.wav",
      export_wav: () => null,
    });
    await mount();
    const region = $(".notice-area")!;
    expect([region.getAttribute("role"), region.getAttribute("aria-live"), region.children.length]).toEqual([
      "status",
      "polite",
      0,
    ]);
    await change("textarea", "Hi", "input");
    await click(button("Generate"));
    await click(button("Export WAV"));
    const first = $(".notice-area > .notice.info")!;
    expect(first.textContent).toBe("Saved.");
    // A second "Saved." is a new node, so that it is announced again.
    await click(button("Export WAV"));
    expect($(".notice-area")).toBe(region);
    expect($(".notice-area > .notice.info")!.textContent).toBe("Saved.");
    expect($(".notice-area > .notice.info")).not.toBe(first);
  });

  it("wraps the reply bytes as audio/wav", async () => {
    const blobs: Blob[] = [];
    vi.mocked(URL.createObjectURL).mockImplementation((blob) => {
      blobs.push(blob as Blob);
      return "blob:vossel/x";
    });
    const bytes = new Uint8Array([82, 73, 70, 70]).buffer;
    readyHost({ generate: () => bytes });
    await mount();
    await change("textarea", "Hi", "input");
    await click(button("Generate"));
    expect(blobs).toHaveLength(1);
    expect(blobs[0].type).toBe("audio/wav");
    expect(new Uint8Array(await blobs[0].arrayBuffer())).toEqual(new Uint8Array([82, 73, 70, 70]));
  });

  it("clears the notice when Generate starts", async () => {
    const reply = deferred<ArrayBuffer>();
    const replies = [() => Promise.reject("first failed"), () => reply.promise];
    readyHost({ generate: () => replies.shift()!() });
    await mount();
    await change("textarea", "Hi", "input");
    await click(button("Generate"));
    expect(text(".notice.error")).toBe("first failed");
    await click(button("Generate"));
    expect($(".notice")).toBeNull();
  });

  it.each([
    ["a path without extension", "/tmp/clip", "/tmp/clip.wav", "info", "Saved."],
    ["an upper-case .WAV", "/tmp/clip.WAV", "/tmp/clip.WAV", "info", "Saved."],
    ["an .mp3 path", "/tmp/clip.mp3", "/tmp/clip.mp3.wav", "info", "Saved."],
    ["a failing export", "/tmp/ro/clip.wav", "/tmp/ro/clip.wav", "error", "Could not save the WAV: Permission denied (os error 13)"],
  ])("exports %s", async (_, answer, sent, kind, shown) => {
    const host = readyHost({
      generate: () => new ArrayBuffer(44),
      "plugin:dialog|save": () => answer,
      export_wav: () => (kind === "error" ? Promise.reject({ code: "error", message: shown }) : null),
    });
    await mount();
    await change("textarea", "Hi", "input");
    await click(button("Generate"));
    await click(button("Export WAV"));
    expect(host.callsOf("plugin:dialog|save")[0].args).toEqual({
      options: { defaultPath: "Vossel.wav", filters: [{ name: "WAV audio", extensions: ["wav"] }] },
    });
    expect(host.callsOf("export_wav").map((c) => c.args)).toEqual([{ path: sent }]);
    expect(text(`.notice.${kind}`)).toBe(shown);
  });

  it("does nothing when the save dialog is cancelled or fails", async () => {
    const answers = [() => null, () => Promise.reject("dialog.save not allowed")];
    const host = readyHost({ generate: () => new ArrayBuffer(44), "plugin:dialog|save": () => answers.shift()!() });
    await mount();
    await change("textarea", "Hi", "input");
    await click(button("Generate"));
    await click(button("Export WAV"));
    await click(button("Export WAV"));
    expect(host.callsOf("export_wav")).toHaveLength(0);
    expect($(".notice")).toBeNull();
  });
});

describe("models card", () => {
  it("shows rows by overview, the device note, sizes and notes", async () => {
    readyHost({
      models_overview: () => ({
        device: "cuda",
        gpuName: "NVIDIA GeForce RTX 4070",
        models: overviewCpu.models.map((s) =>
          s.modelId === "spark" ? { ...s, state: "ready" } : s.modelId === "omnivoice" ? { ...s, state: "comingSoon", detail: "Runner missing." } : s,
        ),
      }),
    });
    await mount();
    expect($$(".models > *").map((e) => e.tagName)).toEqual(["H2", "P", "UL"]);
    expect(text(".models h2")).toBe("Models");
    expect(text(".models > p.muted.small")).toBe("Downloadable models run on your NVIDIA GPU (NVIDIA GeForce RTX 4070).");
    expect($$(".models li").map((li) => li.dataset.modelId)).toEqual(appInfo.models.map((m) => m.id));
    expect(row("kokoro").className).toBe("selected");
    expect(text('li[data-model-id="kokoro"] .model-head')).toBe("Kokoro");
    expect(text('li[data-model-id="breeze-tts-2"] .model-head span.muted.small')).toBe("7.63 GB");
    expect(text('li[data-model-id="fish-s2-pro"] .model-head span')).toBe("11 GB");
    expect(text('li[data-model-id="kokoro"] .model-actions')).toBe("In use");
    expect(text('li[data-model-id="spark"] .model-actions')).toBe("Use");
    expect(text('li[data-model-id="chatterbox"] .model-actions')).toBe("Download");
    expect(text('li[data-model-id="omnivoice"] .model-actions span.soon')).toBe("Coming soon on Windows");
    expect(text('li[data-model-id="omnivoice"] p.muted.tiny')).toBe("Runner missing.");
    expect(text('li[data-model-id="fish-s2-pro"] p.muted.tiny')).toBe(appInfo.models[8].windowsNote);
    expect($('li[data-model-id="chatterbox"] p.tiny')).toBeNull();

    await click(row("spark").querySelector("button")!);
    expect($<HTMLSelectElement>("select[name=model]")!.value).toBe("spark");
    expect(row("spark").className).toBe("selected");
    expect(text('li[data-model-id="spark"] .model-actions')).toBe("In use");
    expect(text('li[data-model-id="kokoro"] .model-actions')).toBe("Use");
    expect($<HTMLSelectElement>("select[name=language]")!.value).toBe("English (US)");
  });

  it("shows rows without states when the overview fails", async () => {
    readyHost({ models_overview: () => Promise.reject("boom") });
    await mount();
    expect($$(".models > *").map((e) => e.tagName)).toEqual(["H2", "UL"]);
    expect(text('li[data-model-id="kokoro"] .model-actions')).toBe("In use");
    expect(text('li[data-model-id="omnivoice"] .model-actions')).toBe("Download");
    expect(text('li[data-model-id="fish-s2-pro"] .soon')).toBe("Coming soon on Windows");
  });

  it("runs a download with its progress row, notice and overview refresh", async () => {
    const install = deferred<null>();
    let ready = false;
    let channel: unknown;
    const host = readyHost({
      models_overview: () => ({
        ...overviewCpu,
        models: overviewCpu.models.map((s) => (s.modelId === "chatterbox" && ready ? { ...s, state: "ready" } : s)),
      }),
      install_model: (args) => {
        channel = args.onProgress;
        return install.promise;
      },
    });
    await mount();
    expect(text(".models > p")).toBe("No NVIDIA GPU found. Downloadable models run on the CPU, which is slower.");
    await click(row("chatterbox").querySelector("button")!);
    expect(host.callsOf("install_model")[0].args).toEqual({ modelId: "chatterbox", onProgress: channel });
    const bar = () => row("chatterbox").querySelector<HTMLElement>(".progress .bar")!;
    const label = () => row("chatterbox").querySelector(".progress span.small")!.textContent;
    expect(row("chatterbox").querySelector(".model-actions")).toBeNull();
    expect([bar().style.width, label()]).toEqual(["0%", "Starting 0%"]);
    expect($<HTMLSelectElement>("select[name=model]")!.value).toBe("kokoro");

    await act(() => host.send(channel, { stage: "starting", percent: null, message: "Starting the chatterbox bridge" }));
    expect([bar().style.width, label()]).toEqual(["4%", "Starting the chatterbox bridge "]);
    await act(() => host.send(channel, { stage: "download", percent: 250, message: "Downloading" }));
    expect([bar().style.width, label()]).toEqual(["100%", "Downloading 100%"]);
    // The style sheet cuts the message, never the percent: each has an element of its own.
    const part = (css: string) => row("chatterbox").querySelector(`.progress span.small > ${css}`)!.textContent;
    expect([part(".progress-message"), part(".progress-percent")]).toEqual(["Downloading", "100%"]);
    expect(row("chatterbox").querySelector(".progress span.small")!.getAttribute("title")).toBe("Downloading 100%");

    ready = true;
    install.resolve(null);
    await settle();
    expect(text(".notice.info")).toBe("Chatterbox Multilingual is ready.");
    expect(row("chatterbox").querySelector(".progress")).toBeNull();
    expect(host.callsOf("models_overview")).toHaveLength(2);
    expect(text('li[data-model-id="chatterbox"] .model-actions')).toBe("Use");

    await act(() => host.send(channel, { stage: "download", percent: 5, message: "late" }));
    expect(row("chatterbox").querySelector(".progress")).toBeNull();
  });

  it("runs two downloads side by side and reports a failure", async () => {
    const installs: Record<string, ReturnType<typeof deferred>> = { spark: deferred(), omnivoice: deferred() };
    const host = readyHost({ install_model: (args) => installs[args.modelId as string].promise });
    await mount();
    await click(row("spark").querySelector("button")!);
    await click(row("omnivoice").querySelector("button")!);
    expect($$(".progress")).toHaveLength(2);
    installs.omnivoice.reject({ code: "error", message: "Downloading OmniVoice failed: disk full" });
    await settle();
    expect(text(".notice.error")).toBe("Downloading OmniVoice failed: disk full");
    expect(text('li[data-model-id="omnivoice"] .model-actions')).toBe("Download");
    expect(row("spark").querySelector(".progress")).not.toBeNull();
    installs.spark.resolve(null);
    await settle();
    expect(text(".notice.info")).toBe("SparkTTS is ready.");
    expect(host.callsOf("models_overview")).toHaveLength(3);
  });
});
