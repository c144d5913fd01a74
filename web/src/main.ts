import "./styles.css";
import { changePassword, Refusal, requestMaps, type SignIn } from "./connection";
import { append, clear, h, icon } from "./dom";
import { errorText, pickLocale, texts } from "./locale";
import { buildLogin, parseConfig, setBusy, showError, styleLoginPage, type LoginView, type PublicConfig } from "./login";
import type { RoomInfo } from "./protocol";
import type { Room } from "./room";

// The room (renderer, geometry, panels) is its own chunk: the sign-in screen does not wait
// for it, and it is fetched while the user types.
const roomModule = () => import("./room");

const locale = pickLocale(navigator.languages ?? [navigator.language]);
const t = texts[locale];
document.documentElement.lang = locale;
document.title = t.title;

const root = document.getElementById("app")!;
const ROOM_SWITCH_DEFAULTS = new Set(["courtyard", "library", "terrace"]);
const ROOM_SWITCH_UPLOAD = /^switch-art-[0-9]+\.(jpg|png|webp)$/;

interface Session {
  grant: string;
  maps: RoomInfo[];
}

let config: PublicConfig = { auth_mode: "shared" };
let session: Session | null = null;
let room: Room | null = null;
let switchPictures: string[] | null = null;

const store = {
  get avatar(): string {
    return localStorage.getItem("velmora.avatar") ?? "";
  },
  set avatar(v: string) {
    if (v) localStorage.setItem("velmora.avatar", v);
    else localStorage.removeItem("velmora.avatar");
  },
  get name(): string {
    return localStorage.getItem("velmora.name") ?? "";
  },
  set name(v: string) {
    localStorage.setItem("velmora.name", v);
  },
  /** Where this tab was, so that a reload goes straight back in. */
  get place(): { grant: string; map: string; id: string; maps: RoomInfo[] } | null {
    try {
      const v = JSON.parse(sessionStorage.getItem("velmora.place") ?? "null");
      return v && typeof v.grant === "string" && typeof v.map === "string" && Array.isArray(v.maps) ? v : null;
    } catch {
      return null;
    }
  },
  set place(v: { grant: string; map: string; id: string; maps: RoomInfo[] } | null) {
    if (v) sessionStorage.setItem("velmora.place", JSON.stringify(v));
    else sessionStorage.removeItem("velmora.place");
  },
};

function show(el: HTMLElement): void {
  room?.dispose();
  room = null;
  (window as unknown as { velmora?: unknown }).velmora = undefined;
  clear(root);
  document.title = t.title;
  root.className = "";
  root.removeAttribute("style");
  root.append(el);
}

async function loadConfig(): Promise<PublicConfig> {
  // index.html starts this request before the script arrives.
  const early = (window as unknown as { velmoraConfig?: Promise<unknown> }).velmoraConfig;
  const v = early ? await early : null;
  if (v) return parseConfig(v);
  const r = await fetch("/api/config", { credentials: "same-origin", cache: "no-store" });
  if (!r.ok) throw new Error(`config ${r.status}`);
  return parseConfig(await r.json());
}

// Sign-in.

function showLogin(message = "", preview = false): void {
  session = null;
  store.place = null;
  const v = buildLogin(t, locale, config, preview);
  show(v.el);
  styleLoginPage(root, config.login_screen);
  root.classList.add("login-page");
  if (message) showError(v, message);
  performance.mark("velmora:login");
  if (preview) return;
  requestAnimationFrame(() => setTimeout(() => void roomModule(), 0));
  if (v.fields.name) v.fields.name.value = store.name;
  (v.fields.name?.value ? v.fields.password : (v.fields.name ?? v.fields.login_id)).focus();
  v.form.addEventListener("submit", (e) => {
    e.preventDefault();
    void signIn(v);
  });
}

async function signIn(v: LoginView): Promise<void> {
  showError(v, "");
  const f = v.fields;
  let sign: SignIn;
  if (config.auth_mode === "account") {
    const id = f.login_id.value.trim();
    if (!id || !f.password.value) return showError(v, t.errors.bad_password);
    sign = { login_id: id, password: f.password.value };
  } else {
    const name = f.name.value.trim();
    if (!name) {
      f.name.focus();
      return showError(v, locale === "ja" ? "ニックネームは1〜20文字で入力してください" : "Please enter a nickname of 1 to 20 characters");
    }
    if (!f.password.value) {
      f.password.focus();
      return showError(v, t.errors.bad_password);
    }
    store.name = name;
    sign = { name, password: f.password.value };
  }
  setBusy(v, true, t.checking);
  try {
    const res = await requestMaps(sign, (pos, full) => setBusy(v, true, full ? t.waitingFull : `${t.waitingTitle}: ${t.waitingPosition(pos)}`));
    session = { grant: res.grant, maps: res.maps };
    showMaps(null);
  } catch (e) {
    setBusy(v, false);
    const r = e instanceof Refusal ? e : new Refusal("network", "");
    if (r.code === "password_change_required" && "login_id" in sign) return showPasswordChange(sign.login_id, sign.password, errorText(t, locale, r.code, r.serverMessage));
    showError(v, errorText(t, locale, r.code, r.serverMessage));
    f.password.select();
  }
}

function showPasswordChange(loginId: string, oldPassword: string, note: string): void {
  const p1 = h("input", { id: "f-new", type: "password", autocomplete: "new-password", required: true, "aria-describedby": "f-new-hint" });
  const p2 = h("input", { id: "f-new2", type: "password", autocomplete: "new-password", required: true });
  const message = h("p", { class: "error", role: "alert" });
  const status = h("p", { class: "status", role: "status" });
  const button = h("button", { type: "submit", class: "btn primary wide" }, t.changePasswordButton);
  const form = h(
    "form",
    { class: "login-form", novalidate: true, "aria-labelledby": "pw-title" },
    h("p", { class: "notice" }, note),
    h("div", { class: "field" }, h("label", { for: "f-new" }, t.newPassword), p1, h("p", { class: "hint", id: "f-new-hint" }, t.newPasswordHint)),
    h("div", { class: "field" }, h("label", { for: "f-new2" }, t.newPasswordAgain), p2),
    message,
    button,
    status,
    h("button", { type: "button", class: "btn ghost wide", onclick: () => showLogin() }, t.back),
  );
  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    message.textContent = "";
    if (!p1.value) return void (message.textContent = t.errors.password_change_failed);
    // The server's own rule, checked here first so that a too short password costs no round trip.
    if ([...p1.value].length < 12 || new TextEncoder().encode(p1.value).length > 72) return void (message.textContent = t.newPasswordRule);
    if (p1.value !== p2.value) return void (message.textContent = t.passwordsDiffer);
    button.disabled = true;
    status.textContent = t.checking;
    try {
      await changePassword(loginId, oldPassword, p1.value, (pos) => (status.textContent = t.waitingPosition(pos)));
      status.textContent = t.passwordChanged;
      const res = await requestMaps({ login_id: loginId, password: p1.value }, (pos) => (status.textContent = t.waitingPosition(pos)));
      session = { grant: res.grant, maps: res.maps };
      showMaps(null);
    } catch (err) {
      button.disabled = false;
      status.textContent = "";
      const r = err instanceof Refusal ? err : new Refusal("network", "");
      message.textContent = errorText(t, locale, r.code, r.serverMessage);
    }
  });
  const card = h("section", { class: "login-card" }, h("div", { class: "title-scene" }, h("h1", { class: "login-title small", id: "pw-title" }, t.changePasswordTitle), h("p", { class: "login-lead" }, t.changePasswordLead)), form);
  show(h("main", { class: "login" }, card));
  styleLoginPage(root, config.login_screen);
  root.classList.add("login-page");
  p1.focus();
}

// Map choice.

async function roomSwitchPictures(): Promise<string[]> {
  if (switchPictures) return switchPictures;
  try {
    const r = await fetch("/api/room-switch", { cache: "no-store" });
    const v = (await r.json()) as { images?: unknown };
    const names = Array.isArray(v.images) ? v.images.filter((n): n is string => typeof n === "string") : [];
    switchPictures = names.flatMap((n) => (ROOM_SWITCH_DEFAULTS.has(n) ? [`/assets/${n}.webp`] : ROOM_SWITCH_UPLOAD.test(n) ? [`/room-switch-art/${n}`] : []));
  } catch (e) {
    console.warn("[velmora] room-switch pictures unavailable:", e);
    switchPictures = [];
  }
  return switchPictures;
}

/**
 * The picture of a map card: stock previews travel with the client; a map's own picture is
 * served only to people inside that map, so other maps get a drawn placeholder.
 */
function previewURL(m: RoomInfo, inside: boolean): string | null {
  if (!m.preview) return null;
  if (m.preview.startsWith("stock-") && !m.preview.includes("/")) return `/assets/${encodeURIComponent(m.preview)}`;
  if (!inside || /\.pdf$/i.test(m.preview)) return null;
  return `/maps/${m.preview.split("/").map(encodeURIComponent).join("/")}?map=${encodeURIComponent(m.id)}`;
}

function mapCard(m: RoomInfo, current: boolean, choose: (id: string) => void): HTMLElement {
  const url = previewURL(m, current);
  const pic = h("div", { class: "map-pic", "data-initial": [...m.name][0] ?? "?" });
  if (url) {
    const img = h("img", { src: url, alt: "", loading: "lazy", decoding: "async" });
    img.addEventListener("error", () => img.remove());
    pic.append(img);
  }
  const size = m.width && m.height ? `${Math.round(m.width)} × ${Math.round(m.height)}` : "";
  return h(
    "li",
    {},
    h(
      "button",
      { type: "button", class: current ? "map-card current" : "map-card", onclick: () => choose(m.id), "aria-current": current ? "true" : null },
      pic,
      h("span", { class: "map-name" }, m.name),
      h("span", { class: "map-meta" }, current ? t.current : size),
    ),
  );
}

/** The room-switch screen: pictures first, then the maps. `from` is the room we are in. */
function showMaps(from: Room | null): void {
  if (!session) return showLogin();
  const s = session;
  const grid = h("ul", { class: "map-grid" });
  const strip = h("div", { class: "switch-strip", "aria-hidden": "true" });
  const close = from ? h("button", { type: "button", class: "btn ghost", onclick: () => overlay.remove() }, icon("close"), t.close) : null;
  const head = h("header", { class: "maps-head" }, h("div", {}, h("h1", { id: "maps-title" }, t.chooseMap), h("p", { class: "hint" }, t.chooseMapLead)), close ?? h("button", { type: "button", class: "btn ghost", onclick: () => showLogin() }, icon("leave"), t.signOut));
  const status = h("p", { class: "status", role: "status" });
  const body = h("main", { class: "maps", "aria-labelledby": "maps-title" }, strip, head, status, grid);
  const overlay = h("div", { class: "maps-overlay", role: "dialog", "aria-modal": "true", "aria-labelledby": "maps-title" }, body);
  const fill = (maps: RoomInfo[]) => {
    clear(grid);
    if (!maps.length) grid.append(h("li", { class: "empty" }, t.noMaps));
    for (const m of maps) grid.append(mapCard(m, m.id === from?.mapId, (id) => (id === from?.mapId ? overlay.remove() : enterMap(id, from))));
    (grid.querySelector(".map-card:not(.current)") as HTMLElement | null)?.focus();
  };
  void roomSwitchPictures().then((pics) => {
    for (const p of pics.slice(0, 6)) {
      const img = h("img", { src: p, alt: "", decoding: "async" });
      img.addEventListener("error", () => img.remove());
      strip.append(img);
    }
    strip.hidden = pics.length === 0;
  });
  if (from) {
    overlay.addEventListener("keydown", (e) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        overlay.remove();
      }
    });
    document.body.append(overlay);
    fill(s.maps);
    // A fresh list (maps change) and a fresh grant, bought with the grant we have.
    requestMaps({ grant: s.grant }, () => {})
      .then((res) => {
        s.grant = res.grant;
        s.maps = res.maps;
        if (overlay.isConnected) fill(res.maps);
      })
      .catch((e: unknown) => {
        const r = e instanceof Refusal ? e : new Refusal("network", "");
        if (r.code === "expired" || r.code === "auth_changed") {
          overlay.remove();
          showLogin(errorText(t, locale, r.code, r.serverMessage));
        } else if (r.code !== "network") status.textContent = errorText(t, locale, r.code, r.serverMessage);
      });
    return;
  }
  show(h("div", { class: "maps-page" }, body));
  fill(s.maps);
}

function mapName(id: string): string {
  return session?.maps.find((m) => m.id === id)?.name ?? id;
}

function enterMap(mapId: string, from: Room | null): void {
  if (!session) return showLogin();
  document.querySelector(".maps-overlay")?.remove();
  const resume = from?.userId ?? "";
  void startRoom(mapId, resume);
}

async function startRoom(mapId: string, resumeId: string): Promise<void> {
  const s = session!;
  const { Room, exposeStats } = await roomModule();
  const r = new Room(
    {
      t,
      locale,
      get grant() {
        return s.grant;
      },
      mapName,
      get avatar() {
        return store.avatar;
      },
      setAvatar: (a) => (store.avatar = a),
      signIn: (message) => {
        document.querySelector(".maps-overlay")?.remove();
        showLogin(message);
      },
      ended: (title, message) => showEnded(title, message),
      chooseMap: () => {
        if (!document.querySelector(".maps-overlay")) showMaps(r);
      },
      refused: (code, message) => {
        if (code === "invalid_avatar") store.avatar = "";
        showMaps(null);
        const status = document.querySelector(".maps .status");
        if (status) status.textContent = errorText(t, locale, code, message);
      },
    },
    mapId,
  );
  show(r.el);
  root.className = "room-page";
  room = r;
  exposeStats(r);
  r.start(resumeId);
  const remember = () => (store.place = { grant: s.grant, map: mapId, id: r.userId, maps: s.maps });
  remember();
  window.addEventListener("pagehide", remember, { once: true });
}

function showEnded(title: string, message: string): void {
  store.place = null;
  session = null;
  const button = h("button", { type: "button", class: "btn primary wide", onclick: () => showLogin() }, t.signInAgain);
  show(h("main", { class: "login" }, h("section", { class: "login-card ended", role: "alert" }, h("div", { class: "title-scene" }, h("h1", { class: "login-title small" }, title), h("p", { class: "login-lead" }, message)), h("div", { class: "login-form" }, button))));
  root.classList.add("login-page", "scene");
  button.focus();
}

async function showAdmin(): Promise<void> {
  const { mountAdmin } = await import("./admin");
  show(mountAdmin(locale, t.title));
}

async function boot(): Promise<void> {
  const params = new URLSearchParams(location.search);
  if (location.pathname.startsWith("/admin")) return showAdmin();
  const preview = location.pathname === "/" && params.get("preview") === "login";
  try {
    config = await loadConfig();
  } catch (e) {
    console.warn("[velmora] /api/config failed:", e);
    const retry = h("button", { type: "button", class: "btn primary", onclick: () => location.reload() }, t.retryNow);
    show(h("main", { class: "login" }, h("section", { class: "login-card" }, h("div", { class: "title-scene" }, h("h1", { class: "login-title" }, t.title), h("p", { class: "error" }, t.errors.network)), h("div", { class: "login-form" }, retry))));
    root.classList.add("login-page", "scene");
    return;
  }
  if (preview) {
    showLogin("", true);
    // The administration screen may send unsaved settings to this frame for a live preview.
    window.addEventListener("message", (e) => {
      if (e.origin !== location.origin || typeof e.data !== "object" || e.data === null) return;
      const d = e.data as { type?: unknown; login_screen?: unknown };
      if (d.type !== "velmora:login-preview") return;
      config = parseConfig({ auth_mode: config.auth_mode, login_screen: d.login_screen });
      showLogin("", true);
    });
    return;
  }
  const place = store.place;
  if (place) {
    session = { grant: place.grant, maps: place.maps };
    return void startRoom(place.map, place.id);
  }
  showLogin();
}

append(root);
void boot();
