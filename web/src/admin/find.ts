// Text search in the administration lists. Organisers type names the way they hear them:
// full-width or half-width letters, katakana or hiragana, capitals or not. Both sides are
// folded to one form before comparing, so "ｱｵｲ", "アオイ" and "あおい" find each other.

/** The folded form: NFKC (width), lower case, katakana as hiragana, blanks collapsed. */
export function fold(text: string): string {
  return text
    .normalize("NFKC")
    .toLowerCase()
    .replace(/[\u30a1-\u30f6]/g, (c) => String.fromCharCode(c.charCodeAt(0) - 0x60))
    .replace(/\s+/g, " ")
    .trim();
}

/**
 * A search over several fields: every blank-separated word of the query must occur in
 * one of them. An empty query matches everything.
 */
export function matcher(query: string): (fields: readonly (string | undefined | null)[]) => boolean {
  const words = fold(query).split(" ").filter(Boolean);
  if (!words.length) return () => true;
  return (fields) => {
    const hay = fields.filter((f): f is string => !!f).map(fold);
    return words.every((w) => hay.some((f) => f.includes(w)));
  };
}
