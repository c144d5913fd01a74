// The administration route. Loaded only on /admin, as its own chunk with its own style
// sheet, so that the participant page does not carry it. Sign-in, then one screen at a
// time chosen by the address's fragment (#live, #accounts, ...), so that the browser's
// back button and bookmarks work.

import "./admin/admin.css";
import { h } from "./dom";
import type { Locale } from "./locale";
import { accountsScreen } from "./admin/accounts";
import { Api, ApiError } from "./admin/api";
import type { Ctx, Screen } from "./admin/context";
import { liveScreen } from "./admin/live";
import { logsScreen } from "./admin/logs";
import { announceScreen, authScreen, capacityScreen, turnScreen } from "./admin/settings";
import { adminTexts, type AdminTexts } from "./admin/texts";
import { failText, fill, passwordField, uid } from "./admin/ui";

type Route = keyof AdminTexts["sections"];
const ROUTES: Record<Route, (ctx: Ctx) => Screen> = {
  live: liveScreen,
  announce: announceScreen,
  capacity: capacityScreen,
  auth: authScreen,
  accounts: accountsScreen,
  logs: logsScreen,
  turn: turnScreen,
};

const routeOf = (hash: string): Route => {
  const r = hash.replace(/^#/, "");
  return r in ROUTES ? (r as Route) : "live";
};

export function mountAdmin(locale: Locale, siteTitle: string): HTMLElement {
  const t = adminTexts[locale];
  const api = new Api();
  const root = h("div", { class: "admin-page" });
  const toasts = h("div", { class: "toasts admin-toasts", role: "status", "aria-live": "polite" });
  const ctx: Ctx = {
    api,
    t,
    locale,
    toast(text, kind = "ok") {
      const el = h("div", { class: `toast ${kind}` }, text);
      toasts.append(el);
      setTimeout(() => el.remove(), kind === "error" ? 8000 : 4000);
    },
  };
  let screen: Screen | null = null;
  let onHash: (() => void) | null = null;

  const leaveScreen = () => {
    screen?.leave?.();
    screen = null;
    if (onHash) window.removeEventListener("hashchange", onHash);
    onHash = null;
  };

  const card = (title: string, lead: string, ...body: (Node | null)[]) => {
    document.title = `${t.title} · ${siteTitle}`;
    return h(
      "main",
      { class: "login admin-login" },
      h(
        "section",
        { class: "login-card", "aria-labelledby": "admin-login-title" },
        h("div", { class: "title-scene" }, h("p", { class: "admin-site" }, siteTitle), h("h1", { class: "login-title small", id: "admin-login-title" }, title), h("p", { class: "login-lead" }, lead)),
        ...body,
      ),
    );
  };

  function showSignIn(message = "", kind: "error" | "ok" = "error"): void {
    leaveScreen();
    const input = h("input", { id: "admin-password", autocomplete: "current-password", required: true });
    const error = h("p", { class: "error", id: "admin-login-error", role: "alert" });
    const info = h("p", { class: "notice", hidden: true, role: "status" });
    const button = h("button", { type: "submit", class: "btn primary wide" }, t.login);
    const form = h("form", { class: "login-form", novalidate: true }, passwordField(t, t.password, input), error, info, button, h("a", { class: "btn ghost wide", href: "/" }, t.backToEntrance));
    input.setAttribute("aria-describedby", "admin-login-error");
    if (message && kind === "error") error.textContent = message;
    if (message && kind === "ok") {
      info.hidden = false;
      info.textContent = message;
    }
    let wait = 0;
    form.addEventListener("submit", async (e) => {
      e.preventDefault();
      if (wait) return;
      error.textContent = "";
      info.hidden = true;
      button.disabled = true;
      button.textContent = t.checking;
      try {
        await api.login(input.value);
        input.value = "";
        showDashboard(true);
        return;
      } catch (err) {
        error.textContent = failText(t, err);
        if (err instanceof ApiError && err.status === 429) {
          // The server blocks this address for 60 s after repeated failures: say so, and
          // keep the button off until then.
          let left = 60;
          info.hidden = false;
          info.textContent = t.tooMany(left);
          wait = window.setInterval(() => {
            left--;
            if (left > 0) return void (info.textContent = t.tooMany(left));
            clearInterval(wait);
            wait = 0;
            info.textContent = t.tooManyDone;
            button.disabled = false;
          }, 1000);
        } else input.select();
      }
      button.textContent = t.login;
      button.disabled = wait !== 0;
    });
    fill(root, card(t.title, t.lead, form));
    root.classList.add("login-page", "scene");
    input.focus();
  }

  function showDisabled(): void {
    leaveScreen();
    fill(root, card(t.disabledTitle, t.disabledLead, h("div", { class: "login-form" }, h("a", { class: "btn primary wide", href: "/" }, t.backToEntrance))));
    root.classList.add("login-page", "scene");
  }

  /** `focus`: put the keyboard at the first screen's title (after signing in, not on a reload). */
  function showDashboard(focus = false): void {
    leaveScreen();
    root.classList.remove("login-page", "scene");
    const heading = h("h1", { id: uid("h"), tabindex: -1 });
    const holder = h("div", { class: "admin-screen" });
    const main = h("main", { class: "admin-main", "aria-labelledby": heading.id, tabindex: -1 }, heading, holder);
    const links = (Object.keys(ROUTES) as Route[]).map((r) => h("a", { href: `#${r}`, class: "nav-link", "data-route": r }, t.sections[r]));
    const logout = h("button", { type: "button", class: "btn ghost" }, t.logout);
    logout.addEventListener("click", async () => {
      try {
        await api.logout();
      } catch (e) {
        ctx.toast(failText(t, e), "error");
        return;
      }
      history.replaceState(null, "", location.pathname);
      showSignIn(t.loggedOut, "ok");
    });
    const header = h(
      "header",
      { class: "admin-top" },
      h("div", { class: "admin-brand" }, h("span", { class: "admin-site" }, siteTitle), h("span", { class: "admin-name" }, t.title)),
      h("nav", { class: "admin-nav", "aria-label": t.nav }, h("ul", {}, ...links.map((a) => h("li", {}, a)))),
      h("div", { class: "admin-top-actions" }, h("a", { class: "btn ghost", href: "/" }, t.backToEntrance), logout),
    );
    fill(root, header, main, toasts);

    const open = (focus: boolean) => {
      screen?.leave?.();
      const route = routeOf(location.hash);
      for (const a of links) {
        if (a.dataset.route === route) a.setAttribute("aria-current", "page");
        else a.removeAttribute("aria-current");
      }
      heading.textContent = t.sections[route];
      document.title = `${t.sections[route]} · ${t.title} · ${siteTitle}`;
      screen = ROUTES[route](ctx);
      fill(holder, screen.el);
      root.scrollTop = 0;
      // After a menu choice the reading goes on at the new screen's title.
      if (focus) heading.focus({ preventScroll: true });
    };
    onHash = () => open(true);
    window.addEventListener("hashchange", onHash);
    open(focus);
  }

  api.onSessionLost = (message) => showSignIn(message ? `${t.sessionLost}（${message}）` : t.sessionLost);
  document.title = `${t.title} · ${siteTitle}`;
  api
    .session()
    .then((s) => (!s.enabled ? showDisabled() : s.authenticated ? showDashboard() : showSignIn()))
    .catch((e) => showSignIn(failText(t, e)));
  return root;
}
