import { describe, expect, it } from "vitest";
import { characterCount, counterText, isBlank, speedCaption, withWavExtension } from "../src/logic/text";

describe("characterCount and counterText", () => {
  it.each([
    ["empty", "", 0, "0 characters"],
    ["one character", "a", 1, "1 characters"],
    ["spaces and line breaks", " a\n\r\tb ", 7, "7 characters"],
    ["an emoji outside the BMP", "😀", 1, "1 characters"],
    ["a flag of two regional indicators", "🇩🇪", 2, "2 characters"],
    ["a family joined by ZWJ", "👨‍👩‍👧", 5, "5 characters"],
    ["an accent as a combining mark", "e\u0301", 2, "2 characters"],
    ["a lone high surrogate", "\ud83d", 1, "1 characters"],
    ["a lone low surrogate before a pair", "\ude00😀", 2, "2 characters"],
    ["a high surrogate at the end", "ab\ud83d", 3, "3 characters"],
    ["12,345 code points", "x".repeat(12345), 12345, "12,345 characters"],
    ["100,000 astral code points", "😀".repeat(100_000), 100_000, "100,000 characters"],
  ])("%s", (_, text, count, caption) => {
    expect(characterCount(text)).toBe(count);
    expect(characterCount(text)).toBe([...text].length);
    expect(counterText(text)).toBe(caption);
  });
});

describe("withWavExtension", () => {
  it.each([
    ["/home/u/clip", "/home/u/clip.wav"],
    ["/home/u/clip.wav", "/home/u/clip.wav"],
    ["/home/u/clip.WAV", "/home/u/clip.WAV"],
    ["/home/u/clip.Wav", "/home/u/clip.Wav"],
    ["/home/u/clip.mp3", "/home/u/clip.mp3.wav"],
    ["/home/u/clip.wav.txt", "/home/u/clip.wav.txt.wav"],
    ["/home/u/clipwav", "/home/u/clipwav.wav"],
    ["C:\\Users\\u\\Vossel.wav", "C:\\Users\\u\\Vossel.wav"],
  ])("%s", (path, expected) => {
    expect(withWavExtension(path)).toBe(expected);
  });
});

describe("isBlank", () => {
  it.each([
    ["", true],
    ["   ", true],
    [" \n\r\n\t ", true],
    ["  word  ", false],
    ["\nx", false],
  ])("%j", (text, blank) => {
    expect(isBlank(text)).toBe(blank);
  });
});

describe("speedCaption", () => {
  it.each([
    [1, "Speed 1.00x"],
    [1.25, "Speed 1.25x"],
    [0.5, "Speed 0.50x"],
    [2, "Speed 2.00x"],
    [1.3, "Speed 1.30x"],
  ])("%d", (speed, caption) => {
    expect(speedCaption(speed)).toBe(caption);
  });
});
