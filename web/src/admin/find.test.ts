import { describe, expect, it } from "vitest";
import { fold, matcher } from "./find";

describe("fold", () => {
  it.each([
    ["ｱｵｲ", "あおい"],
    ["アオイ", "あおい"],
    ["ヴェン", "ゔぇん"],
    ["ＴＡＲＯ　Yamada", "taro yamada"],
    ["  u-1a2B  ", "u-1a2b"],
    ["長音ー", "長音ー"],
  ])("%s → %s", (input, folded) => {
    expect(fold(input)).toBe(folded);
  });
});

describe("matcher", () => {
  const person = ["アオイ", "aoi.s@example.jp", "u-0a1b2c3d4e5f", "127.0.0.1"];

  it("matches any field, across widths and kana", () => {
    expect(matcher("あおい")(person)).toBe(true);
    expect(matcher("ｱｵ")(person)).toBe(true);
    expect(matcher("AOI.S")(person)).toBe(true);
    expect(matcher("0a1b")(person)).toBe(true);
  });

  it("needs every word of the query, each in some field", () => {
    expect(matcher("あおい 127.0")(person)).toBe(true);
    expect(matcher("あおい 10.0")(person)).toBe(false);
  });

  it("matches everything when the query is blank, nothing it does not contain", () => {
    expect(matcher("   ")([])).toBe(true);
    expect(matcher("ベン")(person)).toBe(false);
    expect(matcher("x")([undefined, null, ""])).toBe(false);
  });
});
