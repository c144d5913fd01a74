// What every administration screen is given, and what it gives back.

import type { Locale } from "../locale";
import type { Api } from "./api";
import type { AdminTexts } from "./texts";

export interface Ctx {
  api: Api;
  t: AdminTexts;
  locale: Locale;
  /** A short note that fades (successes, and failures that have no form to sit under). */
  toast(text: string, kind?: "ok" | "error"): void;
}

export interface Screen {
  el: HTMLElement;
  /** Called when the administrator goes to another screen: stop timers, close what is open. */
  leave?(): void;
}
