// The sign-in screen, styled from the server's login screen settings.
import { append, clear, h, safeColor } from "./dom";
import type { Locale, Texts } from "./locale";

export interface TitleStyle {
  start: number;
  end: number;
  color?: string;
  size?: number;
}

export interface LoginScreen {
  title?: string;
  description?: string;
  button?: string;
  background?: string;
  title_background?: string | null;
  title_size?: number;
  title_color?: string;
  title_styles?: TitleStyle[];
  english_title?: { title?: string; title_size?: number; title_color?: string; title_styles?: TitleStyle[] };
  panel_color?: string;
  background_image?: string;
  logo_image?: string;
  hide_logo?: boolean;
}

export interface PublicConfig {
  login_screen?: LoginScreen;
  auth_mode: "shared" | "account";
}

const LOGIN_ART = /^login-art-[0-9]+\.(jpg|png|webp)$/;

export function parseConfig(v: unknown): PublicConfig {
  const o = (typeof v === "object" && v !== null ? v : {}) as Record<string, unknown>;
  const mode = o.auth_mode === "account" ? "account" : "shared";
  const ls = typeof o.login_screen === "object" && o.login_screen !== null ? (o.login_screen as LoginScreen) : undefined;
  return { auth_mode: mode, login_screen: ls };
}

const size = (v: unknown): number | null => (typeof v === "number" && Number.isInteger(v) && v >= 12 && v <= 96 ? v : null);

/**
 * The title as text runs: each formatted part becomes its own span with a colour and size;
 * parts count Unicode code points, as the settings do.
 */
export function titleRuns(title: string, styles: readonly TitleStyle[] | undefined): Array<{ text: string; color: string | null; size: number | null }> {
  const chars = [...title];
  const runs: Array<{ text: string; color: string | null; size: number | null }> = [];
  let at = 0;
  const sorted = [...(styles ?? [])].filter((s) => Number.isInteger(s.start) && Number.isInteger(s.end) && s.start < s.end).sort((a, b) => a.start - b.start);
  for (const s of sorted) {
    const start = Math.max(at, Math.min(chars.length, s.start));
    const end = Math.min(chars.length, s.end);
    if (start >= end) continue;
    if (start > at) runs.push({ text: chars.slice(at, start).join(""), color: null, size: null });
    runs.push({ text: chars.slice(start, end).join(""), color: safeColor(s.color), size: size(s.size) });
    at = end;
  }
  if (at < chars.length) runs.push({ text: chars.slice(at).join(""), color: null, size: null });
  return runs;
}

/** Relative luminance below the middle grey: light text reads better on it. */
export function isDark(hex: string): boolean {
  const n = parseInt(hex.slice(1), 16);
  const lin = (c: number) => {
    const v = c / 255;
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  };
  const l = 0.2126 * lin((n >> 16) & 255) + 0.7152 * lin((n >> 8) & 255) + 0.0722 * lin(n & 255);
  return l < 0.18;
}

export interface LoginView {
  el: HTMLElement;
  form: HTMLFormElement;
  message: HTMLElement;
  status: HTMLElement;
  fields: Record<string, HTMLInputElement>;
  button: HTMLButtonElement;
  card: HTMLElement;
}

/** Applies the page-wide parts of the settings (background colour and picture). */
export function styleLoginPage(root: HTMLElement, ls: LoginScreen | undefined): void {
  root.style.removeProperty("--login-bg");
  root.style.removeProperty("background-image");
  root.classList.toggle("scene", !ls || !safeColor(ls.background) && !ls.background_image);
  if (!ls) return;
  const bg = safeColor(ls.background);
  if (bg) root.style.setProperty("--login-bg", bg);
  if (ls.background_image && LOGIN_ART.test(ls.background_image)) {
    root.style.backgroundImage = `url("/login-art/${ls.background_image}")`;
  }
}

export function buildLogin(t: Texts, locale: Locale, cfg: PublicConfig, preview: boolean): LoginView {
  const ls = cfg.login_screen;
  const en = locale === "en";
  const titleSrc = en && ls?.english_title?.title ? ls.english_title : ls;
  const titleText = (en && ls?.english_title?.title) || ls?.title || t.title;
  const titleEl = h("h1", { class: "login-title", id: "login-title" });
  for (const run of titleRuns(titleText, titleSrc?.title_styles)) {
    const span = h("span", {}, run.text);
    if (run.color) span.style.color = run.color;
    if (run.size) span.style.fontSize = `${run.size}px`;
    titleEl.append(span);
  }
  const tsize = size(titleSrc?.title_size);
  if (tsize) titleEl.style.fontSize = `${tsize}px`;
  const tcolor = safeColor(titleSrc?.title_color);
  if (tcolor) titleEl.style.color = tcolor;

  const scene = h("div", { class: "title-scene" });
  if (ls) {
    // Absent: the page colour; present and empty: no colour of its own.
    const tb = ls.title_background === undefined || ls.title_background === null ? safeColor(ls.background) : safeColor(ls.title_background);
    if (tb) {
      scene.style.background = tb;
      // Default texts stay readable on whatever colour the administrator picked.
      scene.classList.add(isDark(tb) ? "on-dark" : "on-light");
    }
  }
  if (!ls?.hide_logo) {
    const logo = ls?.logo_image && LOGIN_ART.test(ls.logo_image) ? `/login-art/${ls.logo_image}` : "/icon-192.png";
    scene.append(h("img", { class: "logo", src: logo, alt: "", width: 72, height: 72 }));
  }
  scene.append(titleEl);
  const description = ls ? ls.description ?? "" : t.lead;
  if (description) scene.append(h("p", { class: "login-lead" }, description));

  const fields: Record<string, HTMLInputElement> = {};
  const field = (name: string, label: string, attrs: Record<string, string | number | boolean>, hint?: string) => {
    const id = `f-${name}`;
    const input = h("input", { id, name, ...attrs, ...(hint ? { "aria-describedby": `${id}-hint` } : {}) });
    fields[name] = input;
    return h("div", { class: "field" }, h("label", { for: id }, label), input, hint ? h("p", { class: "hint", id: `${id}-hint` }, hint) : null);
  };
  const form = h("form", { class: "login-form", novalidate: true, "aria-labelledby": "login-title" });
  if (cfg.auth_mode === "account") {
    append(
      form,
      field("login_id", t.loginId, { type: "text", autocomplete: "username", required: true, autocapitalize: "off", spellcheck: "false" }),
      field("password", t.password, { type: "password", autocomplete: "current-password", required: true }),
    );
  } else {
    append(
      form,
      field("name", t.nickname, { type: "text", autocomplete: "nickname", required: true, maxlength: 40 }, t.nicknameHint),
      field("password", t.roomPassword, { type: "password", autocomplete: "current-password", required: true }),
    );
  }
  const show = h("input", { type: "checkbox", id: "f-show" });
  show.addEventListener("change", () => (fields.password.type = show.checked ? "text" : "password"));
  form.append(h("div", { class: "check" }, show, h("label", { for: "f-show" }, t.showPassword)));
  const message = h("p", { class: "error", role: "alert", id: "login-error" });
  const status = h("p", { class: "status", role: "status" });
  const button = h("button", { type: "submit", class: "btn primary wide" }, ls?.button || t.enter);
  append(form, message, button, status);
  if (preview) {
    for (const f of Object.values(fields)) f.disabled = true;
    button.disabled = true;
    show.disabled = true;
    form.append(h("p", { class: "hint center" }, t.previewNote));
  }
  const card = h("section", { class: "login-card" }, scene, form);
  const panel = safeColor(ls?.panel_color);
  if (panel) card.style.setProperty("--panel", panel);
  const el = h("main", { class: "login" }, card);
  return { el, form, message, status, fields, button, card };
}

export function setBusy(v: LoginView, busy: boolean, text = ""): void {
  v.button.disabled = busy;
  v.status.textContent = text;
  v.form.setAttribute("aria-busy", busy ? "true" : "false");
}

export function showError(v: LoginView, text: string): void {
  v.message.textContent = text;
  if (text) v.message.scrollIntoView({ block: "nearest" });
}

export function clearChildren(el: HTMLElement): void {
  clear(el);
}
