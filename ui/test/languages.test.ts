import { describe, expect, it } from "vitest";
import { languageAfterModelChange, languagesFor } from "../src/logic/languages";
import { appInfo } from "./fixture";

describe("languagesFor", () => {
  it.each([
    ["kokoro", 0, undefined],
    ["fish-s2-pro", 0, undefined],
    ["chatterbox-turbo", 1, "English (US)"],
    ["chatterbox", 23, "English (US)"],
    ["qwen3-base", 4, "English (US)"],
    ["qwen3-voice-design", 10, "English (US)"],
    ["spark", 2, "English (US)"],
    ["breeze-tts-2", 2, "English (US)"],
    ["omnivoice", 16, "English (US)"],
    ["unknown", 0, undefined],
    ["constructor", 0, undefined],
    ["toString", 0, undefined],
  ])("%s", (id, length, first) => {
    expect(languagesFor(id)).toHaveLength(length);
    expect(languagesFor(id)[0]).toBe(first);
  });

  it("has a row for every catalogue entry except kokoro and fish-s2-pro", () => {
    const withRow = appInfo.models.filter((m) => languagesFor(m.id).length > 0).map((m) => m.id);
    expect(withRow).toEqual(["chatterbox-turbo", "chatterbox", "qwen3-base", "qwen3-voice-design", "spark", "breeze-tts-2", "omnivoice"]);
  });

  it("keeps the names unique within a model", () => {
    for (const model of appInfo.models) {
      const list = languagesFor(model.id);
      expect(new Set(list).size).toBe(list.length);
    }
  });
});

describe("languageAfterModelChange", () => {
  it.each([
    ["start: kokoro keeps the empty language", "kokoro", "", ""],
    ["first model with a list takes its first entry", "chatterbox", "", "English (US)"],
    ["Swahili is not offered by qwen3-base", "qwen3-base", "Swahili", "English (US)"],
    ["Japanese survives the move to qwen3-voice-design", "qwen3-voice-design", "Japanese", "Japanese"],
    ["a model without a list leaves the language", "kokoro", "Swahili", "Swahili"],
    ["fish-s2-pro leaves the language", "fish-s2-pro", "Chinese", "Chinese"],
    ["chatterbox-turbo has one entry and takes it", "chatterbox-turbo", "Korean", "English (US)"],
    ["English (UK) survives only on omnivoice", "omnivoice", "English (UK)", "English (UK)"],
    ["names are matched exactly", "spark", "chinese", "English (US)"],
  ])("%s", (_, modelId, language, expected) => {
    expect(languageAfterModelChange(modelId, language)).toBe(expected);
  });

  it("follows a sequence of model changes", () => {
    let language = "";
    const seen = ["kokoro", "chatterbox", "kokoro", "omnivoice", "spark"].map((id) => (language = languageAfterModelChange(id, language)));
    expect(seen).toEqual(["", "English (US)", "English (US)", "English (US)", "English (US)"]);
  });
});
