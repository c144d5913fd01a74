// Small building blocks shared by the administration screens: labelled fields, message
// lines, confirmation and information dialogs, downloads, copying, times.

import { clear, h } from "../dom";
import { ApiError } from "./api";
import type { AdminTexts } from "./texts";

let seq = 0;
/** A fresh element id for label/description pairs. */
export const uid = (p: string) => `${p}-${++seq}`;

type Control = HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement;

/** A labelled control with an optional hint, tied together for screen readers. */
export function field(label: string, control: Control, hint?: string | HTMLElement): HTMLElement {
  if (!control.id) control.id = uid("f");
  const hintEl = hint ? (typeof hint === "string" ? h("p", { class: "hint" }, hint) : hint) : null;
  if (hintEl) {
    hintEl.id ||= uid("hint");
    control.setAttribute("aria-describedby", [control.getAttribute("aria-describedby"), hintEl.id].filter(Boolean).join(" "));
  }
  return h("div", { class: "field" }, h("label", { for: control.id }, label), control, hintEl);
}

/** One "show" switch for a group of password inputs. */
export function showSwitch(text: string, inputs: HTMLInputElement[]): HTMLElement {
  const show = h("input", { type: "checkbox" });
  show.addEventListener("change", () => {
    for (const i of inputs) i.type = show.checked ? "text" : "password";
  });
  return h("label", { class: "check" }, show, text);
}

/** A password input with a "show" switch beside it. */
export function passwordField(t: AdminTexts, label: string, input: HTMLInputElement, hint?: string): HTMLElement {
  input.type = "password";
  const f = field(label, input, hint);
  f.append(showSwitch(t.showPassword, [input]));
  return f;
}

/**
 * The line under a form that tells how a request went: errors as alerts (the server's
 * text as it came), successes as polite status.
 */
export class Message {
  readonly el = h("p", { class: "form-msg", role: "status", "aria-live": "polite" });
  ok(text: string): void {
    this.el.className = "form-msg ok";
    this.el.setAttribute("role", "status");
    this.el.textContent = text;
  }
  error(text: string): void {
    this.el.className = "form-msg error";
    this.el.setAttribute("role", "alert");
    this.el.textContent = text;
  }
  clear(): void {
    this.el.textContent = "";
  }
}

/** What to show for a failed request: the server's message, or ours when it was not reached. */
export function failText(t: AdminTexts, e: unknown): string {
  if (e instanceof ApiError) return e.status === 0 || !e.message ? t.network : e.message;
  console.warn("[velmora] admin:", e);
  return t.network;
}

/** Runs `work` with `button` disabled, so a request is never sent twice by a double click. */
export async function busy<T>(button: HTMLButtonElement, work: () => Promise<T>): Promise<T> {
  // A disabled button loses the keyboard focus; it gets it back when the work is done,
  // unless the focus has gone somewhere else meanwhile.
  const focused = document.activeElement === button;
  button.disabled = true;
  button.setAttribute("aria-busy", "true");
  try {
    return await work();
  } finally {
    button.disabled = false;
    button.removeAttribute("aria-busy");
    if (focused && button.isConnected && (document.activeElement === document.body || !document.activeElement)) button.focus();
  }
}

/**
 * A modal dialog. Escape and the close button end it; focus returns to where it was.
 * Resolves with the value given to `done`, or null when dismissed.
 */
export function dialog<T>(title: string, build: (done: (v: T | null) => void) => { body: (Node | string)[]; actions: HTMLElement[] }, wide = false): Promise<T | null> {
  const back = document.activeElement as HTMLElement | null;
  const titleId = uid("dlg");
  const el = h("dialog", { class: wide ? "dialog admin-dialog wide" : "dialog admin-dialog", "aria-labelledby": titleId });
  return new Promise((resolve) => {
    let result: T | null = null;
    const done = (v: T | null) => {
      result = v;
      el.close();
    };
    const { body, actions } = build(done);
    el.append(h("h2", { id: titleId }, title), ...body, h("div", { class: "dialog-actions" }, h("span", { class: "spacer" }), ...actions));
    el.addEventListener("close", () => {
      el.remove();
      if (back?.isConnected) back.focus();
      resolve(result);
    });
    document.body.append(el);
    el.showModal();
  });
}

/** Asks before something that cannot be undone. */
export async function confirmAction(t: AdminTexts, title: string, text: string, confirm: string, danger = true): Promise<boolean> {
  const ok = await dialog<boolean>(title, (done) => {
    const no = h("button", { type: "button", class: "btn", onclick: () => done(false) }, t.cancel);
    const yes = h("button", { type: "button", class: danger ? "btn danger" : "btn primary", onclick: () => done(true) }, confirm);
    queueMicrotask(() => no.focus());
    return { body: [h("p", {}, text)], actions: [no, yes] };
  });
  return ok === true;
}

/** Offers bytes as a download under `name`. */
export function saveBlob(blob: Blob, name: string): void {
  const url = URL.createObjectURL(blob);
  const a = h("a", { href: url, download: name, hidden: true });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

/** Copies text; false when the browser refused (the caller then asks to copy by hand). */
export async function copyText(text: string, fallbackFrom?: HTMLInputElement): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    if (!fallbackFrom) return false;
    fallbackFrom.select();
    try {
      return document.execCommand("copy");
    } catch {
      return false;
    }
  }
}

// Formatters are made once: making one costs far more than using it, and the live screen
// formats a time for every person at every poll.
const clockFormats = new Map<string, Intl.DateTimeFormat>();

/** Hours and minutes (and seconds) of a time stamp in this browser's time. */
export function clock(iso: string | number, locale: string, seconds = false): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return typeof iso === "string" ? iso : "";
  const key = `${locale} ${seconds}`;
  let f = clockFormats.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(locale === "ja" ? "ja-JP" : "en-GB", { hour: "2-digit", minute: "2-digit", ...(seconds ? { second: "2-digit" } : {}) });
    clockFormats.set(key, f);
  }
  return f.format(d);
}

/** Date and time of a time stamp in this browser's time. */
export function dateTime(iso: string, locale: string): string {
  const d = new Date(iso);
  if (!iso || Number.isNaN(d.getTime())) return iso;
  let f = clockFormats.get(`${locale} date`);
  if (!f) {
    f = new Intl.DateTimeFormat(locale === "ja" ? "ja-JP" : "en-GB", { year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit" });
    clockFormats.set(`${locale} date`, f);
  }
  return f.format(d);
}

/** The time of a log record as written (Japan time): "HH:MM:SS". */
export function logClock(ts: string): string {
  const m = /T(\d\d:\d\d:\d\d)/.exec(ts);
  return m ? m[1] : ts;
}

/** Replaces a container's content. */
export function fill(el: HTMLElement, ...children: (Node | string | null | false)[]): void {
  clear(el);
  for (const c of children) if (c) el.append(c);
}

/** A small label chip. */
export function badge(text: string, kind = ""): HTMLElement {
  return h("span", { class: kind ? `tag ${kind}` : "tag" }, text);
}

/** A screen section with its heading (h2) and an optional lead. */
export function section(title: string, lead?: string, ...children: (Node | null | false)[]): HTMLElement {
  const id = uid("sec");
  return h("section", { class: "admin-card", "aria-labelledby": id }, h("h2", { id }, title), lead ? h("p", { class: "hint lead" }, lead) : null, ...children);
}
