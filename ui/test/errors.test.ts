import { describe, expect, it } from "vitest";
import { errorText } from "../src/logic/errors";

describe("errorText", () => {
  it.each([
    ["a plain shell text", "Command app_info not found", "Command app_info not found"],
    ["an empty text", "", ""],
    ["a CommandError", { code: "error", message: "Generate audio first." }, "Generate audio first."],
    ["a message that is not a text", { message: 42 }, "42"],
    ["an Error", new Error("boom"), "boom"],
    ["no reason", undefined, "Something went wrong."],
    ["null", null, "Something went wrong."],
    ["a number", 7, "Something went wrong."],
    ["an object without message", { code: "error" }, "Something went wrong."],
    ["an array", ["x"], "Something went wrong."],
  ])("%s", (_, reason, expected) => {
    expect(errorText(reason)).toBe(expected);
  });
});
