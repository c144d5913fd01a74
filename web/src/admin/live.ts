// The live picture of the room: the settings at a glance, every map with the people in it
// on a small plan, who has the microphone on, who is muted or locked, voice problems, and
// the levers on each person (lock the microphone, release it, remove from the room).
// Polled every 2.5 s while the page is visible; rows are kept and updated in place so that
// a button under the pointer or the keyboard focus never disappears between two polls.

import { h } from "../dom";
import type { MapSpec, RoomInfo } from "../protocol";
import type { AdminUser, Status } from "./api";
import type { Ctx, Screen } from "./context";
import type { AdminTexts } from "./texts";
import { badge, busy, clock, confirmAction, failText, fill, uid } from "./ui";

const POLL_MS = 2500;
const SVG_NS = "http://www.w3.org/2000/svg";

/** The picture of a map for the administrator: stock previews travel with the client. */
export function pictureURL(m: RoomInfo): string | null {
  if (!m.preview) return null;
  if (m.preview.startsWith("stock-") && !m.preview.includes("/")) return `/assets/${encodeURIComponent(m.preview)}`;
  if (/\.pdf$/i.test(m.preview)) return null;
  return `/api/admin/maps/${m.preview.split("/").map(encodeURIComponent).join("/")}?map=${encodeURIComponent(m.id)}`;
}

function svg<K extends keyof SVGElementTagNameMap>(tag: K, attrs: Record<string, string | number>): SVGElementTagNameMap[K] {
  const el = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  return el;
}

function micState(u: AdminUser): "locked" | "muted" | "on" {
  return u.mute_locked ? "locked" : u.muted ? "muted" : "on";
}

function issueText(t: AdminTexts, code: string): string {
  return t.issue[code] ?? t.issueOther(code);
}

/** One person's row: built once, then updated in place on every poll. */
class PersonRow {
  readonly el: HTMLTableRowElement;
  private user: AdminUser;
  private readonly name = h("span", { class: "who-name" });
  private readonly sub = h("span", { class: "who-sub" });
  private readonly zone = h("td", { "data-label": "" });
  private readonly mic = h("td", { "data-label": "" });
  private readonly joined = h("td", { "data-label": "" });
  private readonly lockBtn: HTMLButtonElement;
  private readonly kickBtn: HTMLButtonElement;

  constructor(
    private readonly ctx: Ctx,
    user: AdminUser,
    private readonly zoneLabel: (mapId: string, zone: string) => string,
    private readonly refresh: () => void,
  ) {
    const t = ctx.t;
    this.user = user;
    this.zone.dataset.label = t.colZone;
    this.mic.dataset.label = t.colMic;
    this.joined.dataset.label = t.colJoined;
    this.lockBtn = h("button", { type: "button", class: "btn small" });
    this.kickBtn = h("button", { type: "button", class: "btn small danger-outline" }, t.kick);
    this.lockBtn.addEventListener("click", () => void this.toggleLock());
    this.kickBtn.addEventListener("click", () => void this.kick());
    this.el = h(
      "tr",
      { "data-user": user.id },
      h("th", { scope: "row", "data-label": t.colName }, this.name, this.sub),
      this.zone,
      this.mic,
      this.joined,
      h("td", { class: "actions", "data-label": t.colActions }, this.lockBtn, this.kickBtn),
    );
    this.update(user);
  }

  update(u: AdminUser): void {
    const t = this.ctx.t;
    this.user = u;
    this.el.dataset.mic = micState(u);
    this.name.textContent = u.name;
    this.sub.textContent = [u.login_id, u.ip].filter(Boolean).join(" · ");
    this.zone.textContent = u.zone ? this.zoneLabel(u.map_id, u.zone) : t.zoneNone;
    const state = micState(u);
    fill(this.mic, badge(state === "locked" ? t.micLocked : state === "muted" ? t.micMuted : t.micOn, `mic-${state}`), u.voice_issue ? badge(issueText(t, u.voice_issue), "issue") : null);
    const since = Math.max(0, Math.floor((Date.now() - Date.parse(u.joined_at)) / 1000));
    fill(this.joined, clock(u.joined_at, this.ctx.locale), Number.isFinite(since) ? h("span", { class: "who-sub" }, t.duration(since)) : null);
    const locked = !!u.mute_locked;
    if (this.lockBtn.dataset.locked !== String(locked)) {
      this.lockBtn.dataset.locked = String(locked);
      this.lockBtn.textContent = locked ? t.unlock : t.lock;
      this.lockBtn.setAttribute("aria-label", locked ? t.unlockLabel(u.name) : t.lockLabel(u.name));
      this.lockBtn.classList.toggle("primary-outline", locked);
    }
    this.kickBtn.setAttribute("aria-label", t.kickLabel(u.name));
  }

  private async toggleLock(): Promise<void> {
    const { t, api } = this.ctx;
    const u = this.user;
    const release = !!u.mute_locked;
    try {
      await busy(this.lockBtn, () => api.mute(u.id, release));
      this.update({ ...u, mute_locked: !release, muted: true });
      this.ctx.toast(release ? t.unlocked(u.name) : t.locked(u.name), "ok");
    } catch (e) {
      this.ctx.toast(failText(t, e), "error");
    }
    this.refresh();
  }

  private async kick(): Promise<void> {
    const { t, api } = this.ctx;
    const u = this.user;
    if (!(await confirmAction(t, t.kickTitle, t.kickBody(u.name), t.kick))) return;
    try {
      await busy(this.kickBtn, () => api.kick(u.id));
      // The focus moves to the next person (or the previous one) rather than into nowhere.
      const next = (this.el.nextElementSibling ?? this.el.previousElementSibling)?.querySelector("button");
      this.el.remove();
      (next ?? document.querySelector<HTMLElement>(".admin-main"))?.focus();
      this.ctx.toast(t.kicked(u.name), "ok");
    } catch (e) {
      this.ctx.toast(failText(t, e), "error");
    }
    this.refresh();
  }
}

/** One map: its plan with the people on it and, when anyone is there, their table. */
class MapBlock {
  readonly el: HTMLElement;
  private readonly title = h("h3", { id: uid("map") });
  private readonly meta = h("p", { class: "block-meta" });
  private readonly figure: HTMLElement;
  private readonly plan: SVGSVGElement;
  private readonly tbody = h("tbody");
  private readonly table: HTMLTableElement;
  private readonly rows = new Map<string, PersonRow>();
  private drawnZones = false;

  constructor(
    private readonly ctx: Ctx,
    info: RoomInfo,
    private readonly zoneLabel: (mapId: string, zone: string) => string,
    private readonly refresh: () => void,
  ) {
    const t = ctx.t;
    this.plan = svg("svg", { class: "plan-dots", "aria-hidden": "true", preserveAspectRatio: "none" });
    this.figure = h("div", { class: "plan", role: "img", "data-initial": [...info.name][0] ?? "?" });
    const url = pictureURL(info);
    if (url) {
      const img = h("img", { src: url, alt: "", decoding: "async", loading: "lazy" });
      img.addEventListener("error", () => img.remove());
      this.figure.append(img);
    }
    this.figure.append(this.plan);
    this.table = h(
      "table",
      { class: "people-table", "aria-labelledby": this.title.id },
      h("thead", {}, h("tr", {}, ...[t.colName, t.colZone, t.colMic, t.colJoined, t.colActions].map((c) => h("th", { scope: "col" }, c)))),
      this.tbody,
    );
    this.el = h("article", { class: "map-block", "data-map": info.id, "aria-labelledby": this.title.id }, this.figure, h("div", { class: "map-body" }, h("div", { class: "map-head" }, this.title, this.meta), this.table));
  }

  /** Zones of the map drawn faintly when there is no picture to show. */
  drawZones(spec: MapSpec): void {
    if (this.drawnZones || this.figure.querySelector("img")) return;
    this.drawnZones = true;
    const g = svg("g", { class: "plan-zones" });
    for (const z of spec.zones ?? []) {
      const shape = z.points?.length
        ? svg("polygon", { points: z.points.map((p) => `${p.x},${p.y}`).join(" ") })
        : svg("rect", { x: z.x, y: z.y, width: Math.max(0, z.w), height: Math.max(0, z.h) });
      shape.setAttribute("class", `zone-${z.type}`);
      g.append(shape);
    }
    this.plan.prepend(g);
  }

  update(info: RoomInfo, users: AdminUser[], hidden: boolean): void {
    const t = this.ctx.t;
    this.title.textContent = info.name;
    fill(this.meta, t.mapPeople(users.length), hidden ? badge(t.hidden, "hidden") : null);
    this.figure.setAttribute("aria-label", t.mapPicture(info.name, users.length));
    const w = info.width ?? 0;
    const hgt = info.height ?? 0;
    this.figure.style.aspectRatio = w > 0 && hgt > 0 ? `${w} / ${hgt}` : "";
    this.el.classList.toggle("occupied", users.length > 0);
    this.drawDots(users, w, hgt);
    this.syncRows(users);
  }

  private drawDots(users: AdminUser[], w: number, hgt: number): void {
    for (const c of [...this.plan.querySelectorAll("g.dots")]) c.remove();
    if (!(w > 0 && hgt > 0)) return;
    this.plan.setAttribute("viewBox", `0 0 ${w} ${hgt}`);
    const r = Math.max(w, hgt) * 0.022;
    const g = svg("g", { class: "dots" });
    for (const u of users) {
      const cx = Math.min(Math.max(u.x, 0), w);
      const cy = Math.min(Math.max(u.y, 0), hgt);
      // The plan is stretched to its box, so a circle is an ellipse in map units.
      const dot = svg("ellipse", { cx, cy, rx: r, ry: r, class: `dot mic-${micState(u)}${u.voice_issue ? " has-issue" : ""}` });
      const title = svg("title", {});
      title.textContent = u.name;
      dot.append(title);
      g.append(dot);
    }
    this.plan.append(g);
  }

  private syncRows(users: AdminUser[]): void {
    const seen = new Set<string>();
    let prev: Element | null = null;
    for (const u of users) {
      seen.add(u.id);
      let row = this.rows.get(u.id);
      if (row) row.update(u);
      else {
        row = new PersonRow(this.ctx, u, this.zoneLabel, this.refresh);
        this.rows.set(u.id, row);
      }
      // Move only when out of place: moving the row with the focus in it would drop the focus.
      const want: Element | null = prev ? prev.nextElementSibling : this.tbody.firstElementChild;
      if (want !== row.el) this.tbody.insertBefore(row.el, want);
      prev = row.el;
    }
    for (const [id, row] of this.rows) {
      if (!seen.has(id)) {
        row.el.remove();
        this.rows.delete(id);
      }
    }
  }
}

function summaryItems(t: AdminTexts, s: Status): [string, string | HTMLElement][] {
  const mode = s.auth_mode === "account" ? `${t.modeAccount}（${t.enabledAccounts(s.enabled_accounts)}）` : `${t.modeShared}（${s.shared_password_ready ? t.sharedReady : t.sharedMissing}）`;
  const log = s.logging_enabled ? [t.retention(s.log_retention_days), s.moderation_log ? t.moderationOn : ""].filter(Boolean).join("・") : t.loggingOff;
  return [
    [t.people, t.peopleOf(s.user_count, s.max_participants)],
    [t.speakerLimit, String(s.speaker_limit)],
    [t.podiumLimit, String(s.podium_limit)],
    [t.authMode, mode],
    [t.turnProvider, s.turn_provider === "none" ? t.turnNone : `${s.turn_provider}（${t.turnTtl(s.turn_ttl)}）`],
    [t.logging, log],
    [t.origins, s.allowed_origins?.length ? s.allowed_origins.join(", ") : t.originsAny],
    [t.uptime, t.duration(s.uptime_seconds)],
    [t.version, s.version],
  ];
}

export function liveScreen(ctx: Ctx): Screen {
  const { t, api } = ctx;
  const summary = h("dl", { class: "summary-grid" });
  const when = h("p", { class: "hint poll-state" });
  const problem = h("p", { class: "form-msg error", role: "alert" });
  const lockAll = h("button", { type: "button", class: "btn danger-outline" }, t.lockAll);
  const occupied = h("div", { class: "map-list" });
  const nobody = h("p", { class: "empty-note" }, t.nobody);
  const emptyGrid = h("div", { class: "map-grid-small" });
  const emptyTitle = h("h2", { id: uid("empty") }, t.emptyMaps);
  const emptySection = h("section", { class: "empty-maps", "aria-labelledby": emptyTitle.id }, emptyTitle, emptyGrid);
  const legend = h(
    "ul",
    { class: "legend", "aria-hidden": "true" },
    ...[
      ["on", t.legendOn],
      ["muted", t.legendMuted],
      ["locked", t.legendLocked],
      ["issue", t.legendIssue],
    ].map(([k, label]) => h("li", {}, h("span", { class: `swatch mic-${k}` }), label)),
  );
  const summaryTitle = h("h2", { id: uid("sum"), class: "sr-only" }, t.summary);
  const mapsTitle = h("h2", { id: uid("maps") }, t.maps);
  const el = h(
    "div",
    { class: "live-screen" },
    h("section", { class: "admin-card summary", "aria-labelledby": summaryTitle.id }, summaryTitle, summary),
    h("div", { class: "live-bar" }, h("div", { class: "live-bar-left" }, mapsTitle, legend), h("div", { class: "live-bar-right" }, when, lockAll)),
    problem,
    h("section", { class: "live-maps", "aria-labelledby": mapsTitle.id }, nobody, occupied),
    emptySection,
  );

  const blocks = new Map<string, MapBlock>();
  const specs = new Map<string, MapSpec | "loading" | "failed">();
  let alive = true;
  let timer = 0;
  let inflight = false;
  let again = false;

  const zoneLabel = (mapId: string, zone: string): string => {
    const spec = specs.get(mapId);
    if (typeof spec !== "object") return zone;
    return spec.zones.find((z) => z.id === zone)?.label || zone;
  };

  // The zone names (and, for maps without a picture, their zones) from the map itself.
  const loadSpec = (mapId: string, block: MapBlock) => {
    if (specs.has(mapId)) return;
    specs.set(mapId, "loading");
    fetch(`/api/admin/maps/map.json?map=${encodeURIComponent(mapId)}`, { credentials: "same-origin", cache: "no-store" })
      .then((r) => (r.ok ? (r.json() as Promise<MapSpec>) : Promise.reject(new Error(`HTTP ${r.status}`))))
      .then((spec) => {
        if (!spec || !Array.isArray(spec.zones)) throw new Error("no zones");
        specs.set(mapId, spec);
        block.drawZones(spec);
        if (last && alive) render(last);
      })
      .catch(() => specs.set(mapId, "failed"));
  };

  let last: Status | null = null;
  const render = (s: Status) => {
    last = s;
    fill(summary, ...summaryItems(t, s).map(([k, v]) => h("div", { class: "summary-item" }, h("dt", {}, k), h("dd", {}, v))));
    const hidden = new Set(s.hidden_rooms ?? []);
    const byMap = new Map<string, AdminUser[]>();
    for (const u of [...s.users].sort((a, b) => a.joined_at.localeCompare(b.joined_at) || a.id.localeCompare(b.id))) {
      const list = byMap.get(u.map_id) ?? [];
      list.push(u);
      byMap.set(u.map_id, list);
    }
    // Someone in a map that the list does not know (deleted meanwhile) is still shown.
    const maps: RoomInfo[] = [...s.maps, ...[...byMap.keys()].filter((id) => !s.maps.some((m) => m.id === id)).map((id) => ({ id, name: id }))];
    const full: HTMLElement[] = [];
    const empty: HTMLElement[] = [];
    const seen = new Set<string>();
    for (const m of maps) {
      seen.add(m.id);
      let b = blocks.get(m.id);
      if (!b) {
        b = new MapBlock(ctx, m, zoneLabel, refreshNow);
        blocks.set(m.id, b);
      }
      const users = byMap.get(m.id) ?? [];
      b.update(m, users, hidden.has(m.id));
      if (users.length) loadSpec(m.id, b);
      (users.length ? full : empty).push(b.el);
    }
    for (const [id, b] of blocks) {
      if (!seen.has(id)) {
        b.el.remove();
        blocks.delete(id);
      }
    }
    place(occupied, full);
    place(emptyGrid, empty);
    nobody.hidden = full.length > 0;
    emptySection.hidden = empty.length === 0;
    lockAll.disabled = s.users.every((u) => u.mute_locked);
  };

  const tick = async () => {
    if (!alive || document.hidden) return;
    if (inflight) {
      again = true;
      return;
    }
    inflight = true;
    clearTimeout(timer);
    try {
      const s = await api.status();
      if (!alive) return;
      render(s);
      problem.textContent = "";
      when.textContent = t.updatedAt(clock(Date.now(), ctx.locale, true));
    } catch (e) {
      // Said once, not again at every failed poll.
      const text = `${t.pollFailed} (${failText(t, e)})`;
      if (alive && problem.textContent !== text) problem.textContent = text;
    } finally {
      inflight = false;
      if (again) {
        again = false;
        void tick();
      } else schedule();
    }
  };
  const schedule = () => {
    clearTimeout(timer);
    if (alive && !document.hidden) timer = window.setTimeout(() => void tick(), POLL_MS);
  };
  function refreshNow(): void {
    void tick();
  }
  const onVisibility = () => {
    if (document.hidden) {
      clearTimeout(timer);
      when.textContent = t.paused;
    } else void tick();
  };
  document.addEventListener("visibilitychange", onVisibility);

  lockAll.addEventListener("click", async () => {
    if (!(await confirmAction(t, t.lockAllTitle, t.lockAllBody, t.lockAll))) return;
    try {
      const r = await busy(lockAll, () => api.muteAll());
      ctx.toast(t.lockedAll(r.muted_count), "ok");
    } catch (e) {
      ctx.toast(failText(t, e), "error");
    }
    refreshNow();
  });

  void tick();
  return {
    el,
    leave() {
      alive = false;
      clearTimeout(timer);
      document.removeEventListener("visibilitychange", onVisibility);
    },
  };
}

/** Puts `items` into `parent` in this order, moving only what is out of place. */
function place(parent: HTMLElement, items: HTMLElement[]): void {
  let prev: Element | null = null;
  for (const el of items) {
    const want: Element | null = prev ? prev.nextElementSibling : parent.firstElementChild;
    if (want !== el) parent.insertBefore(el, want);
    prev = el;
  }
  while (prev ? prev.nextElementSibling : parent.firstElementChild) (prev ? prev.nextElementSibling! : parent.firstElementChild!).remove();
}
