import { describe, expect, it } from "vitest";
import { voiceGroups, voiceLabel } from "../src/logic/voices";
import { appInfo } from "./fixture";
import type { VoiceInfo } from "../src/types";

const v = (id: string, languageName: string): VoiceInfo => ({ id, name: id, languageName, gender: "female" });

describe("voiceGroups", () => {
  it("groups the built-in voices in order of first appearance", () => {
    const groups = voiceGroups(appInfo.voices);
    expect(groups.map((g) => [g.languageName, g.voices.length])).toEqual([
      ["English (US)", 20],
      ["English (UK)", 8],
      ["Spanish", 3],
      ["French", 1],
      ["Hindi", 4],
      ["Italian", 2],
      ["Japanese", 5],
      ["Portuguese (Brazil)", 3],
      ["Chinese", 8],
    ]);
    expect(groups.flatMap((g) => g.voices)).toHaveLength(54);
  });

  it("puts em_santa at the end of the Spanish group, which stands where ef_dora first occurs", () => {
    const groups = voiceGroups(appInfo.voices);
    const spanish = groups.find((g) => g.languageName === "Spanish")!;
    expect(groups.indexOf(spanish)).toBe(2);
    expect(spanish.voices.map((x) => x.id)).toEqual(["ef_dora", "em_alex", "em_santa"]);
    expect(groups.at(-1)!.languageName).toBe("Chinese");
    expect(groups.at(-1)!.voices.at(-1)!.id).toBe("zm_yunyang");
  });

  it.each([
    ["empty list", [], []],
    ["one group", [v("a", "X"), v("b", "X")], [["X", "a", "b"]]],
    ["interleaved", [v("a", "X"), v("b", "Y"), v("c", "X"), v("d", "Z"), v("e", "Y")], [["X", "a", "c"], ["Y", "b", "e"], ["Z", "d"]]],
  ])("%s", (_, voices, expected) => {
    expect(voiceGroups(voices).map((g) => [g.languageName, ...g.voices.map((x) => x.id)])).toEqual(expected);
  });

  it("does not change the list it groups", () => {
    const voices = [...appInfo.voices];
    voiceGroups(voices);
    expect(voices).toEqual(appInfo.voices);
  });
});

describe("voiceLabel", () => {
  it.each([
    ["af_bella", "Bella (female)"],
    ["bm_george", "George (male)"],
    ["em_santa", "Santa (male)"],
  ])("%s", (id, label) => {
    expect(voiceLabel(appInfo.voices.find((x) => x.id === id)!)).toBe(label);
  });
});
