import { describe, expect, it } from "vitest";
import { pickLocale } from "./locale";

describe("pickLocale", () => {
  it.each([
    [["ja-JP", "en-US"], "ja"],
    [["en-US", "ja"], "en"],
    [["EN_gb"], "en"],
    [["fr-FR", "de"], "ja"],
    [["fr-FR", "en"], "en"],
    [[], "ja"],
    [[" ja "], "ja"],
  ] as const)("%j -> %s", (languages, expected) => {
    expect(pickLocale(languages)).toBe(expected);
  });
});

import { titleRuns, isDark } from "./login";

describe("titleRuns", () => {
  it("cuts the title by code points and keeps only safe colours and sizes", () => {
    expect(titleRuns("🌸春の会", [{ start: 0, end: 1, color: "#ff0000" }, { start: 2, end: 3, size: 40, color: "red;x" }])).toEqual([
      { text: "🌸", color: "#ff0000", size: null },
      { text: "春", color: null, size: null },
      { text: "の", color: null, size: 40 },
      { text: "会", color: null, size: null },
    ]);
  });

  it.each([
    ["overlapping parts keep the first", [{ start: 0, end: 3, color: "#000000" }, { start: 2, end: 5, color: "#ffffff" }], ["abc", "de"]],
    ["a part past the end is cut", [{ start: 3, end: 9, size: 20 }], ["abc", "de"]],
    ["an empty part is dropped", [{ start: 2, end: 2, size: 20 }], ["abcde"]],
    ["no styles", undefined, ["abcde"]],
  ])("%s", (_n, styles, texts) => {
    expect(titleRuns("abcde", styles).map((r) => r.text)).toEqual(texts);
  });
});

describe("isDark", () => {
  it.each([
    ["#203040", true],
    ["#000000", true],
    ["#ffffff", false],
    ["#f4efe6", false],
    ["#4f8f7a", false],
  ])("%s -> %s", (hex, dark) => {
    expect(isDark(hex)).toBe(dark);
  });
});
