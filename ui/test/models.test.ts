import { describe, expect, it } from "vitest";
import { barWidth, deviceNote, modelAction, modelNote, percentText, progressText, sizeText, statusFor } from "../src/logic/models";
import type { ModelState, ModelStatus, ModelsOverview } from "../src/types";
import { appInfo, entry } from "./fixture";

const status = (modelId: string, state: ModelState, detail: string | null = null): ModelStatus => ({ modelId, state, detail });

describe("percentText and barWidth", () => {
  it.each([
    [null, "", "4%"],
    [undefined, "", "4%"],
    [Number.NaN, "", "4%"],
    [0, "0%", "0%"],
    [12.5, "13%", "13%"],
    [57.5, "58%", "58%"],
    [0.5, "1%", "1%"],
    [99.4, "99%", "99%"],
    [99.6, "100%", "100%"],
    [100.4, "100%", "100%"],
    [140, "100%", "100%"],
    [250, "100%", "100%"],
    [-3, "0%", "0%"],
    [-0.5, "0%", "0%"],
    [Number.POSITIVE_INFINITY, "100%", "100%"],
  ])("%s", (percent, text, width) => {
    expect(percentText(percent)).toBe(text);
    expect(barWidth(percent)).toBe(width);
  });

  it.each([
    ["Starting", 0, "Starting 0%"],
    ["Starting Python bridge", null, "Starting Python bridge "],
    ["Downloading model.safetensors", 57.5, "Downloading model.safetensors 58%"],
  ])("progress text %s", (message, percent, text) => {
    expect(progressText(message, percent)).toBe(text);
  });
});

describe("modelAction", () => {
  it.each([
    ["kokoro", undefined, "use"],
    ["kokoro", status("kokoro", "bundled"), "use"],
    ["chatterbox", undefined, "install"],
    ["chatterbox", status("chatterbox", "notInstalled"), "install"],
    ["chatterbox", status("chatterbox", "ready"), "use"],
    ["chatterbox", status("chatterbox", "bundled"), "use"],
    ["chatterbox", status("chatterbox", "comingSoon", "runner missing"), "unavailable"],
    ["fish-s2-pro", undefined, "unavailable"],
    ["fish-s2-pro", status("fish-s2-pro", "ready"), "unavailable"],
    ["kokoro", status("kokoro", "comingSoon"), "unavailable"],
  ] as const)("%s with %j", (id, s, action) => {
    expect(modelAction(entry(id), s)).toBe(action);
  });

  it("gives every entry its action when there is no overview", () => {
    const actions = appInfo.models.map((m) => modelAction(m, statusFor(null, m.id)));
    expect(actions).toEqual(["use", "install", "install", "install", "install", "install", "install", "install", "unavailable"]);
  });
});

describe("modelNote", () => {
  it.each([
    ["no status, installable", "chatterbox", undefined, null],
    ["no status, unavailable", "fish-s2-pro", undefined, entry("fish-s2-pro").windowsNote],
    ["status detail wins", "chatterbox", status("chatterbox", "ready", "Installed 2 days ago"), "Installed 2 days ago"],
    ["comingSoon bridge with detail", "spark", status("spark", "comingSoon", "Runner missing"), "Runner missing"],
    ["comingSoon bridge without detail", "spark", status("spark", "comingSoon"), entry("spark").windowsNote],
    ["bundled without detail", "kokoro", status("kokoro", "bundled"), null],
    ["empty detail counts as none", "chatterbox", status("chatterbox", "notInstalled", ""), null],
  ] as const)("%s", (_, id, s, note) => {
    const e = entry(id);
    expect(modelNote(e, s, modelAction(e, s))).toBe(note);
  });
});

describe("statusFor", () => {
  const overview: ModelsOverview = { device: "cpu", gpuName: null, models: [status("kokoro", "bundled"), status("spark", "ready")] };
  it.each([
    ["spark", "ready"],
    ["kokoro", "bundled"],
    ["omnivoice", undefined],
  ])("%s", (id, state) => {
    expect(statusFor(overview, id)?.state).toBe(state);
    expect(statusFor(null, id)).toBeUndefined();
  });
});

describe("sizeText", () => {
  it.each([
    ["kokoro", null],
    ["chatterbox-turbo", "1.5 GB"],
    ["breeze-tts-2", "7.63 GB"],
    ["fish-s2-pro", "11 GB"],
  ])("%s", (id, text) => {
    expect(sizeText(entry(id).downloadGb)).toBe(text);
  });
  it("shows no size of 0", () => expect(sizeText(0)).toBeNull());
});

describe("deviceNote", () => {
  it.each([
    ["cuda", "NVIDIA GeForce RTX 4070", "Downloadable models run on your NVIDIA GPU (NVIDIA GeForce RTX 4070)."],
    ["cuda", null, "Downloadable models run on your NVIDIA GPU."],
    ["cuda", "", "Downloadable models run on your NVIDIA GPU."],
    ["cpu", null, "No NVIDIA GPU found. Downloadable models run on the CPU, which is slower."],
    ["cpu", "NVIDIA T4", "No NVIDIA GPU found. Downloadable models run on the CPU, which is slower."],
  ])("%s %j", (device, gpuName, note) => {
    expect(deviceNote({ device, gpuName, models: [] })).toBe(note);
  });
});
