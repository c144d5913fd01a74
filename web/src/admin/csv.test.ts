import { describe, expect, it } from "vitest";
import { cell, CsvSyntaxError, issuedCSV, parseCSV, previewImport, toCSV } from "./csv";

describe("parseCSV", () => {
  it.each([
    ["plain rows", "a,b\nc,d\n", [["a", "b"], ["c", "d"]]],
    ["BOM and CRLF", "\uFEFFa,b\r\nc,d\r\n", [["a", "b"], ["c", "d"]]],
    ["empty lines skipped", "\na,b\n\n\nc,d", [["a", "b"], ["c", "d"]]],
    ["leading blanks dropped, trailing kept", "  a , \tb", [["a ", "b"]]],
    ["quoted field with comma, doubled quote and line break", 'x,"1,2 ""q""\nnext"\n', [["x", '1,2 "q"\nnext']]],
    ["a quoted field after blanks", 'a,  "b"', [["a", "b"]]],
    ["empty fields and a trailing comma", "a,,\n,", [["a", "", ""], ["", ""]]],
    ["a line of blanks is one empty field", "a,b\n   \n", [["a", "b"], [""]]],
    ["any number of fields", "a\nb,c,d,e", [["a"], ["b", "c", "d", "e"]]],
  ])("%s", (_name, text, rows) => {
    expect(parseCSV(text)).toEqual(rows);
  });

  it.each([
    ["a bare quote", 'a,b"c\n', 1],
    ["text after a closing quote", 'a,b\n"c"d,e', 2],
    ["an unterminated quote", 'a,b\nc,"d\n\n', 2],
  ])("%s is a syntax error on its line", (_name, text, line) => {
    try {
      parseCSV(text);
      expect.unreachable();
    } catch (e) {
      expect(e).toBeInstanceOf(CsvSyntaxError);
      expect((e as CsvSyntaxError).line).toBe(line);
    }
  });
});

describe("previewImport", () => {
  const accounts = [
    { login_id: "taro", display_name: "山田 太郎", note: "" },
    { login_id: "hanako", display_name: "佐藤 花子", note: "総務" },
  ];

  it("sorts rows into new, changed and unchanged against the accounts", () => {
    const p = previewImport("login_id,display_name\n Taro ,山田 太郎\nhanako,佐藤 花子\njiro,鈴木 次郎\n", accounts);
    expect(p.error).toBeNull();
    expect(p.rows.map((r) => [r.row, r.loginId, r.status])).toEqual([
      [2, "taro", "unchanged"],
      // Without a note column the import empties the note.
      [3, "hanako", "changed"],
      [4, "jiro", "new"],
    ]);
    expect(p.rows[1].before).toEqual({ displayName: "佐藤 花子", note: "総務" });
    expect(p.counts).toEqual({ new: 1, changed: 1, unchanged: 1 });
  });

  it("reads the note column only under a heading that names it, trimmed and cut to 120", () => {
    const long = "あ".repeat(130);
    const p = previewImport(`ユーザーID,表示名,メモ\nhanako,佐藤 花子, 総務 \ntaro,山田 太郎,${long}\nnew1,新人\n`, accounts);
    expect(p.error).toBeNull();
    expect(p.hasNoteColumn).toBe(true);
    expect(p.rows.map((r) => [r.status, r.note.length])).toEqual([
      ["unchanged", 2],
      ["changed", 120],
      ["new", 0],
    ]);
  });

  it("a login id twice in one file is created once, then changed", () => {
    const p = previewImport("a1,最初\na1,二度目\na1,二度目", []);
    expect(p.rows.map((r) => r.status)).toEqual(["new", "changed", "unchanged"]);
  });

  it.each([
    ["a password column", "login_id,display_name,password\na,b", "CSVからパスワード列を除いてください"],
    ["four heading columns", "LOGIN_ID,name,note,x\na,b", "CSVからパスワード列を除いてください"],
    ["three fields without a note heading", "a,b\nc,d,e", "2行目: ユーザーID,表示名の2列を指定してください"],
    ["one field", "login_id,display_name\nonly", "2行目: ユーザーID,表示名の2列を指定してください"],
    ["a blank in the login id", "login_id,display_name\nta ro,山田", "2行目: ユーザーIDは半角英数字・記号（._@-）1〜64文字で指定してください"],
    ["a 65-character login id", `${"a".repeat(65)},x`, "1行目: ユーザーIDは半角英数字・記号（._@-）1〜64文字で指定してください"],
    ["a 21-character display name", `a,${"名".repeat(21)}`, "1行目: 表示名は1〜20文字で指定してください"],
    ["a blank display name", "a,  ", "1行目: 表示名は1〜20文字で指定してください"],
    ["only a heading", "login_id,display_name\n", "インポート対象の行がありません"],
    ["nothing at all", "\n\n", "インポート対象の行がありません"],
    ["a syntax error", 'a,b\nc,"d', 'CSVの解析に失敗しました: 2行目: 引用符（"）の使い方が正しくありません'],
  ])("%s is refused as the server refuses it", (_name, text, error) => {
    expect(previewImport(text, accounts).error).toBe(error);
  });

  it("keeps the rows before a refused row, so the preview shows where it stopped", () => {
    const p = previewImport("ok1,一\nok2,二\nbad id,三", []);
    expect(p.rows.map((r) => r.loginId)).toEqual(["ok1", "ok2"]);
    expect(p.error).toMatch(/^3行目: /);
  });

  it("20 characters counted as code points pass", () => {
    expect(previewImport(`a,${"𠮷".repeat(20)}`, []).error).toBeNull();
  });
});

describe("cell and CSV writing", () => {
  it.each([
    ["=1+1", "\t=1+1"],
    [" -5", "\t-5"],
    ["＠x", "\t＠x"],
    ["\u0001+x", "\t+x"],
    ["a=b", "a=b"],
    ["田中", "田中"],
    ["", ""],
    ["   ", "   "],
  ])("cell(%j) = %j", (v, out) => {
    expect(cell(v)).toBe(out);
  });

  it("quotes fields with commas, quotes, line breaks and leading blanks", () => {
    expect(toCSV([["a", "b,c", 'd"e'], ["f\ng", "\th", "i"]])).toBe('\uFEFFa,"b,c","d""e"\n"f\ng","\th",i\n');
  });

  it("issued passwords come with a heading and guarded ids, and read back the same", () => {
    const text = issuedCSV([
      { login_id: "taro", initial_password: "ABCDEFGHIJKLMNOPQRSTUVWXY2" },
      { login_id: "-x", initial_password: "Z234567ABCDEFGHIJKLMNOPQRS" },
    ]);
    expect(text.startsWith("\uFEFFlogin_id,initial_password\n")).toBe(true);
    expect(parseCSV(text)).toEqual([
      ["login_id", "initial_password"],
      ["taro", "ABCDEFGHIJKLMNOPQRSTUVWXY2"],
      // Quoted, so the guard's tab stays: a spreadsheet shows the text, not a formula.
      ["\t-x", "Z234567ABCDEFGHIJKLMNOPQRS"],
    ]);
  });
});
