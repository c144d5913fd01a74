// Picks the interface language: English only when the browser prefers English over
// Japanese; Japanese in every other case.
export type Locale = "ja" | "en";

export function pickLocale(languages: readonly string[]): Locale {
  for (const tag of languages) {
    const primary = tag.trim().toLowerCase().split(/[-_]/)[0];
    if (primary === "ja") return "ja";
    if (primary === "en") return "en";
  }
  return "ja";
}

export const texts = {
  ja: {
    title: "べるもらルーム",
    lead: "ブラウザで集まる、ちいさな2Dの会議室。",
    preparing: "入室画面を準備しています…",
  },
  en: {
    title: "Velmora Room",
    lead: "A small 2D meeting room in your browser.",
    preparing: "Preparing the entrance…",
  },
} as const;
