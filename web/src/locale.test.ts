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
