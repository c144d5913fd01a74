// CSV in the browser: the account import read the way the server reads it, so that the
// administrator sees which rows create, change or leave accounts before anything is sent,
// and the CSV files we write ourselves (issued passwords).

export class CsvSyntaxError extends Error {
  constructor(readonly line: number) {
    super(`${line}行目: 引用符（"）の使い方が正しくありません`);
    this.name = "CsvSyntaxError";
  }
}

const isBlank = (c: string) => c !== "\n" && c !== "\uFEFF" && /\s/.test(c);

/**
 * Comma-separated rows: an optional byte-order mark, fields optionally in double quotes
 * (a quote inside written twice, line breaks allowed inside), leading white space of every
 * field ignored, empty lines skipped, any number of fields per row. A quote inside an
 * unquoted field, or text after a closing quote, is a syntax error.
 */
export function parseCSV(input: string): string[][] {
  const text = input.replace(/^\uFEFF/, "").replace(/\r\n/g, "\n");
  const rows: string[][] = [];
  const lineAt = (pos: number) => text.slice(0, pos).split("\n").length;
  let i = 0;
  while (i < text.length) {
    if (text[i] === "\n") {
      i++;
      continue;
    }
    const row: string[] = [];
    for (;;) {
      while (i < text.length && isBlank(text[i])) i++;
      if (text[i] === '"') {
        const start = i;
        i++;
        let field = "";
        for (;;) {
          const q = text.indexOf('"', i);
          if (q < 0) throw new CsvSyntaxError(lineAt(start));
          field += text.slice(i, q);
          i = q + 1;
          if (text[i] === '"') {
            field += '"';
            i++;
          } else break;
        }
        row.push(field);
        if (i < text.length && text[i] !== "," && text[i] !== "\n") throw new CsvSyntaxError(lineAt(i));
      } else {
        let end = i;
        while (end < text.length && text[end] !== "," && text[end] !== "\n") end++;
        const field = text.slice(i, end);
        if (field.includes('"')) throw new CsvSyntaxError(lineAt(i));
        row.push(field);
        i = end;
      }
      if (text[i] === ",") {
        i++;
        continue;
      }
      if (text[i] === "\n") i++;
      break;
    }
    rows.push(row);
  }
  return rows;
}

export const LOGIN_ID = /^[a-z0-9._@-]{1,64}$/;
const codePoints = (s: string) => [...s].length;

export interface ExistingAccount {
  login_id: string;
  display_name: string;
  note: string;
}

export type RowStatus = "new" | "changed" | "unchanged";

export interface PreviewRow {
  /** Position among the parsed rows, counting from 1 (a heading is row 1). */
  row: number;
  loginId: string;
  displayName: string;
  note: string;
  status: RowStatus;
  /** The account as it stands, for changed and unchanged rows. */
  before?: { displayName: string; note: string };
}

export interface ImportPreview {
  rows: PreviewRow[];
  /** Why the server will refuse the whole file, or null. Nothing is stored when it refuses. */
  error: string | null;
  hasNoteColumn: boolean;
  counts: Record<RowStatus, number>;
}

/**
 * What importing `text` would do to `accounts`: new accounts, changed display names or
 * notes (a file without a note column empties the notes), and unchanged rows. A login id
 * that appears twice is created by its first row and changed by the later ones.
 */
export function previewImport(text: string, accounts: readonly ExistingAccount[]): ImportPreview {
  const result: ImportPreview = { rows: [], error: null, hasNoteColumn: false, counts: { new: 0, changed: 0, unchanged: 0 } };
  let rows: string[][];
  try {
    rows = parseCSV(text);
  } catch (e) {
    result.error = `CSVの解析に失敗しました: ${(e as Error).message}`;
    return result;
  }
  const known = new Map(accounts.map((a) => [a.login_id, { displayName: a.display_name, note: a.note }]));
  let first = 0;
  const head = rows[0];
  if (head && head.length >= 2 && (head[0].toLowerCase() === "login_id" || head[0] === "ユーザーID")) {
    if (head.length === 3 && (head[2].toLowerCase() === "note" || head[2] === "メモ")) result.hasNoteColumn = true;
    else if (head.length !== 2) {
      result.error = "CSVからパスワード列を除いてください";
      return result;
    }
    first = 1;
  }
  for (let r = first; r < rows.length; r++) {
    const fields = rows[r];
    const n = r + 1;
    if (!(fields.length === 2 || (result.hasNoteColumn && fields.length === 3))) {
      result.error = `${n}行目: ユーザーID,表示名の2列を指定してください`;
      return result;
    }
    const loginId = fields[0].trim().toLowerCase();
    if (!LOGIN_ID.test(loginId)) {
      result.error = `${n}行目: ユーザーIDは半角英数字・記号（._@-）1〜64文字で指定してください`;
      return result;
    }
    const displayName = fields[1].trim();
    if (codePoints(displayName) < 1 || codePoints(displayName) > 20) {
      result.error = `${n}行目: 表示名は1〜20文字で指定してください`;
      return result;
    }
    const note = [...(fields[2] ?? "").trim()].slice(0, 120).join("");
    const before = known.get(loginId);
    const status: RowStatus = !before ? "new" : before.displayName === displayName && before.note === note ? "unchanged" : "changed";
    result.rows.push({ row: n, loginId, displayName, note, status, ...(before ? { before } : {}) });
    result.counts[status]++;
    known.set(loginId, { displayName, note });
  }
  if (!result.rows.length) result.error = "インポート対象の行がありません";
  return result;
}

/** Text that a spreadsheet program would take for a formula gets a leading tab. */
export function cell(value: string): string {
  const rest = value.replace(/^[\s\u0000-\u001f\u007f-\u009f\ufeff]+/, "");
  if (!rest) return value;
  return "=+-@＝＋－＠".includes(rest[0]) ? `\t${rest}` : value;
}

/** Rows as CSV with a byte-order mark (spreadsheet programs then read UTF-8). */
export function toCSV(rows: readonly (readonly string[])[]): string {
  const field = (v: string) => (/[",\r\n]|^\s/.test(v) ? `"${v.replace(/"/g, '""')}"` : v);
  return "\uFEFF" + rows.map((r) => r.map(field).join(",")).join("\n") + "\n";
}

/** The issued passwords of an import or a reset, for the administrator to hand out. */
export function issuedCSV(issued: readonly { login_id: string; initial_password: string }[]): string {
  return toCSV([["login_id", "initial_password"], ...issued.map((i) => [cell(i.login_id), i.initial_password])]);
}
