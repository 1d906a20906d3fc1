import { describe, expect, it } from "vitest";
import { buildGenerateRequest, type ComposerValues } from "../src/logic/request";
import { languageAfterModelChange } from "../src/logic/languages";
import { entry } from "./fixture";

const base = {
  text: "  Hello there  ",
  voice: "bf_emma",
  speed: 1.25,
  referencePath: "",
  referenceText: "",
  voicePrompt: "",
  style: "",
};

// The composer as it stands after selecting the model, so the language follows the page's rule.
function values(modelId: string, extra: Partial<ComposerValues> = {}): ComposerValues {
  return { ...base, modelId, language: languageAfterModelChange(modelId, ""), ...extra };
}

const always = { text: "  Hello there  ", voice: "bf_emma", speed: 1.25 };

describe("buildGenerateRequest for each catalogue entry, nothing chosen", () => {
  it.each([
    ["kokoro", {}],
    ["chatterbox-turbo", { language: "English (US)" }],
    ["chatterbox", { language: "English (US)" }],
    ["qwen3-base", { language: "English (US)", referenceText: "" }],
    ["qwen3-voice-design", { language: "English (US)", voiceDesignPrompt: "" }],
    ["spark", { language: "English (US)", referenceText: "" }],
    ["breeze-tts-2", { language: "English (US)", referenceText: "", voiceDesignPrompt: "", styleInstruction: "" }],
    ["omnivoice", { language: "English (US)", referenceText: "" }],
    ["fish-s2-pro", {}],
  ])("%s", (modelId, optional) => {
    const request = buildGenerateRequest(values(modelId), entry(modelId).features);
    expect(request).toStrictEqual({ modelId, ...always, ...optional });
    expect(JSON.stringify(request)).not.toContain("null");
  });
});

describe("buildGenerateRequest for each catalogue entry, everything filled in", () => {
  const filled = {
    language: "Chinese",
    referencePath: "/home/u/ref.wav",
    referenceText: "Reference words",
    voicePrompt: "A calm narrator",
    style: "cheerful",
  };
  it.each([
    ["kokoro", {}],
    ["chatterbox-turbo", { language: "Chinese", referenceAudioPath: "/home/u/ref.wav" }],
    ["chatterbox", { language: "Chinese", referenceAudioPath: "/home/u/ref.wav" }],
    ["qwen3-base", { language: "Chinese", referenceAudioPath: "/home/u/ref.wav", referenceText: "Reference words" }],
    ["qwen3-voice-design", { language: "Chinese", voiceDesignPrompt: "A calm narrator" }],
    ["spark", { language: "Chinese", referenceAudioPath: "/home/u/ref.wav", referenceText: "Reference words" }],
    [
      "breeze-tts-2",
      {
        language: "Chinese",
        referenceAudioPath: "/home/u/ref.wav",
        referenceText: "Reference words",
        voiceDesignPrompt: "A calm narrator",
        styleInstruction: "cheerful",
      },
    ],
    ["omnivoice", { language: "Chinese", referenceAudioPath: "/home/u/ref.wav", referenceText: "Reference words" }],
    ["fish-s2-pro", { referenceAudioPath: "/home/u/ref.wav" }],
  ])("%s", (modelId, optional) => {
    const request = buildGenerateRequest(values(modelId, filled), entry(modelId).features);
    expect(request).toStrictEqual({ modelId, ...always, ...optional });
  });
});

describe("buildGenerateRequest keys", () => {
  it("keeps the key order of the request record", () => {
    const request = buildGenerateRequest(
      values("breeze-tts-2", { referencePath: "/r.wav", language: "Chinese" }),
      entry("breeze-tts-2").features,
    );
    expect(Object.keys(request)).toEqual([
      "modelId", "text", "voice", "speed", "language", "referenceAudioPath", "referenceText", "voiceDesignPrompt", "styleInstruction",
    ]);
  });

  it("sends the transcript but no path when a transcript model has no clip", () => {
    const request = buildGenerateRequest(values("qwen3-base", { referenceText: "typed anyway" }), entry("qwen3-base").features);
    expect(request).not.toHaveProperty("referenceAudioPath");
    expect(request.referenceText).toBe("typed anyway");
  });

  it("follows the features, not the model id", () => {
    const features = { ...entry("kokoro").features, styleInstruction: true };
    expect(buildGenerateRequest(values("kokoro", { style: "slow" }), features)).toStrictEqual({
      modelId: "kokoro", ...always, styleInstruction: "slow",
    });
  });
});
