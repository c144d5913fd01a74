// The live picture of the room: the settings at a glance, every map with the people in it
// on a small plan, who has the microphone on, who is muted or locked, voice problems, and
// the levers on each person (lock the microphone, release it, remove from the room).
// Polled every 2.5 s while the page is visible; rows are kept and updated in place so that
// a button under the pointer or the keyboard focus never disappears between two polls.

import { h } from "../dom";
import type { MapSpec, RoomInfo } from "../protocol";
import type { AdminUser, Status } from "./api";
import type { Ctx, Screen } from "./context";
import { matcher } from "./find";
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

/**
 * Moves `el` to its place; when the keyboard focus is inside it, gives it back afterwards
 * (taking a node out of the document drops its focus).
 */
function placeAt(parent: Element, el: Element, before: Element | null): void {
  const active = document.activeElement;
  const had = active instanceof HTMLElement && el.contains(active) ? active : null;
  parent.insertBefore(el, before);
  if (had && document.activeElement !== had) had.focus({ preventScroll: true });
}

/** One person's row: built once, then updated in place on every poll, touching only what changed. */
class PersonRow {
  readonly el: HTMLTableRowElement;
  user: AdminUser;
  private readonly name = h("span", { class: "who-name" });
  private readonly sub = h("span", { class: "who-sub" });
  private readonly zone = h("td", { "data-label": "" });
  private readonly mic = h("td", { "data-label": "" });
  private readonly joined = h("td", { "data-label": "" });
  private readonly lockBtn: HTMLButtonElement;
  private readonly kickBtn: HTMLButtonElement;
  /** What each part shows now, so that a poll that changes nothing writes nothing. */
  private readonly shown = new Map<string, string>();
  zoneText = "";
  private joinedAt = "";
  private joinedClock = "";

  constructor(
    private readonly ctx: Ctx,
    user: AdminUser,
    private readonly zoneLabel: (mapId: string, zone: string) => string,
    private readonly refresh: () => void,
    onPoint: (id: string, on: boolean) => void,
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
    // Pointing at a person (mouse or keyboard) marks them on the plan.
    this.el.addEventListener("mouseenter", () => onPoint(this.user.id, true));
    this.el.addEventListener("mouseleave", () => onPoint(this.user.id, false));
    this.el.addEventListener("focusin", () => onPoint(this.user.id, true));
    this.el.addEventListener("focusout", () => onPoint(this.user.id, false));
    this.update(user);
  }

  private changed(part: string, value: string): boolean {
    if (this.shown.get(part) === value) return false;
    this.shown.set(part, value);
    return true;
  }

  update(u: AdminUser): void {
    const t = this.ctx.t;
    this.user = u;
    const state = micState(u);
    if (this.changed("state", state)) this.el.dataset.mic = state;
    if (this.changed("name", u.name)) this.name.textContent = u.name;
    const sub = [u.login_id, u.id, u.ip].filter(Boolean).join(" · ");
    if (this.changed("sub", sub)) this.sub.textContent = sub;
    this.zoneText = u.zone ? this.zoneLabel(u.map_id, u.zone) : "";
    if (this.changed("zone", this.zoneText)) this.zone.textContent = this.zoneText || t.zoneNone;
    if (this.changed("mic", `${state} ${u.voice_issue ?? ""}`)) {
      fill(this.mic, badge(state === "locked" ? t.micLocked : state === "muted" ? t.micMuted : t.micOn, `mic-${state}`), u.voice_issue ? badge(issueText(t, u.voice_issue), "issue") : null);
    }
    const since = Math.max(0, Math.floor((Date.now() - Date.parse(u.joined_at)) / 1000));
    if (this.joinedAt !== u.joined_at) {
      this.joinedAt = u.joined_at;
      this.joinedClock = clock(u.joined_at, this.ctx.locale);
    }
    const at = this.joinedClock;
    const stay = Number.isFinite(since) ? t.duration(since) : "";
    if (this.changed("joined", `${at} ${stay}`)) fill(this.joined, at, stay ? h("span", { class: "who-sub" }, stay) : null);
    const locked = !!u.mute_locked;
    if (this.changed("lock", `${locked} ${u.name}`)) {
      this.lockBtn.textContent = locked ? t.unlock : t.lock;
      this.lockBtn.setAttribute("aria-label", locked ? t.unlockLabel(u.name) : t.lockLabel(u.name));
      this.lockBtn.classList.toggle("primary-outline", locked);
      this.kickBtn.setAttribute("aria-label", t.kickLabel(u.name));
    }
  }

  /** The texts a search of the live screen looks in. */
  searchFields(): string[] {
    const u = this.user;
    return [u.name, u.login_id ?? "", u.id, u.ip, this.zoneText];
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
      // The focus moves to the next person shown (or the previous one) rather than into nowhere.
      const sibling = (dir: "nextElementSibling" | "previousElementSibling") => {
        let r = this.el[dir];
        while (r && (r as HTMLElement).hidden) r = r[dir];
        return r?.querySelector("button") ?? null;
      };
      const next = sibling("nextElementSibling") ?? sibling("previousElementSibling");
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
  private readonly dotLayer: SVGGElement;
  private readonly dots = new Map<string, { el: SVGEllipseElement; title: SVGTitleElement; key: string }>();
  private readonly tbody = h("tbody");
  private readonly table: HTMLTableElement;
  private drawnZones = false;
  private metaKey = "";
  private size = "";

  constructor(
    private readonly ctx: Ctx,
    info: RoomInfo,
  ) {
    const t = ctx.t;
    this.plan = svg("svg", { class: "plan-dots", "aria-hidden": "true", preserveAspectRatio: "none" });
    this.dotLayer = svg("g", { class: "dots" });
    this.plan.append(this.dotLayer);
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

  /** `shown`: how many of `rows` the search lets through (all of them without a search). */
  update(info: RoomInfo, rows: PersonRow[], hidden: boolean, shown: number, searching: boolean): void {
    const t = this.ctx.t;
    if (this.title.textContent !== info.name) this.title.textContent = info.name;
    const metaKey = `${rows.length} ${hidden} ${shown} ${searching}`;
    if (metaKey !== this.metaKey) {
      this.metaKey = metaKey;
      fill(this.meta, searching && rows.length ? t.mapPeopleFound(shown, rows.length) : t.mapPeople(rows.length), hidden ? badge(t.hidden, "hidden") : null);
      this.figure.setAttribute("aria-label", t.mapPicture(info.name, rows.length));
    }
    const w = info.width ?? 0;
    const hgt = info.height ?? 0;
    const size = `${w} ${hgt}`;
    if (size !== this.size) {
      this.size = size;
      this.figure.style.aspectRatio = w > 0 && hgt > 0 ? `${w} / ${hgt}` : "";
      if (w > 0 && hgt > 0) this.plan.setAttribute("viewBox", `0 0 ${w} ${hgt}`);
    }
    this.el.classList.toggle("occupied", rows.length > 0);
    // A search that finds nobody here leaves the map out of the list.
    this.el.classList.toggle("no-match", searching && rows.length > 0 && shown === 0);
    this.drawDots(rows, w, hgt);
    let prev: Element | null = null;
    for (const row of rows) {
      const want: Element | null = prev ? prev.nextElementSibling : this.tbody.firstElementChild;
      if (want !== row.el) placeAt(this.tbody, row.el, want);
      prev = row.el;
    }
  }

  /** Marks one person's dot (the row under the pointer or the focus). */
  point(id: string, on: boolean): void {
    const d = this.dots.get(id);
    if (!d) return;
    d.el.classList.toggle("pointed", on);
    // Drawn last, so that it is on top of the others.
    if (on) this.dotLayer.append(d.el);
  }

  private drawDots(rows: PersonRow[], w: number, hgt: number): void {
    const seen = new Set<string>();
    if (w > 0 && hgt > 0) {
      const r = Math.round(Math.max(w, hgt) * 0.024 * 10) / 10;
      for (const row of rows) {
        const u = row.user;
        seen.add(u.id);
        const cx = Math.min(Math.max(u.x, 0), w);
        const cy = Math.min(Math.max(u.y, 0), hgt);
        const cls = `dot mic-${micState(u)}${u.voice_issue ? " has-issue" : ""}${row.el.hidden ? " dim" : ""}`;
        const key = `${cx} ${cy} ${r} ${cls} ${u.name}`;
        let d = this.dots.get(u.id);
        if (!d) {
          // The plan is stretched to its box, so a circle is an ellipse in map units.
          const el = svg("ellipse", {});
          const title = svg("title", {});
          el.append(title);
          this.dotLayer.append(el);
          d = { el, title, key: "" };
          this.dots.set(u.id, d);
        }
        if (d.key === key) continue;
        d.key = key;
        const pointed = d.el.classList.contains("pointed");
        for (const [k, v] of Object.entries({ cx, cy, rx: r, ry: r, class: cls + (pointed ? " pointed" : "") })) d.el.setAttribute(k, String(v));
        d.title.textContent = u.name;
      }
    }
    for (const [id, d] of this.dots) {
      if (!seen.has(id)) {
        d.el.remove();
        this.dots.delete(id);
      }
    }
  }
}

function summaryItems(t: AdminTexts, s: Status): [string, string][] {
  const mode = s.auth_mode === "account" ? `${t.modeAccount}（${t.enabledAccounts(s.enabled_accounts)}）` : `${t.modeShared}（${s.shared_password_ready ? t.sharedSet : t.sharedMissing}）`;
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
  const search = h("input", { type: "search", class: "input", id: uid("find"), placeholder: t.findPlaceholder, autocomplete: "off", spellcheck: "false" });
  const found = h("p", { class: "hint found", role: "status" });
  const occupied = h("div", { class: "map-list" });
  // Nothing is said about who is there before the first answer says it.
  const nobody = h("p", { class: "empty-note", hidden: true }, t.nobody);
  const noMatch = h("p", { class: "empty-note", hidden: true }, t.findNone);
  const emptyGrid = h("div", { class: "map-grid-small" });
  const emptyTitle = h("h2", { id: uid("empty") }, t.emptyMaps);
  const emptySection = h("section", { class: "empty-maps", "aria-labelledby": emptyTitle.id, hidden: true }, emptyTitle, emptyGrid);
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
  const findBox = h("div", { class: "live-find", hidden: true }, h("label", { for: search.id, class: "sr-only" }, t.find), search, found);
  const el = h(
    "div",
    { class: "live-screen" },
    h("section", { class: "admin-card summary", "aria-labelledby": summaryTitle.id }, summaryTitle, summary),
    h("div", { class: "live-bar" }, h("div", { class: "live-bar-left" }, mapsTitle, legend), h("div", { class: "live-bar-right" }, when, lockAll)),
    findBox,
    problem,
    h("section", { class: "live-maps", "aria-labelledby": mapsTitle.id }, nobody, noMatch, occupied),
    emptySection,
  );

  const blocks = new Map<string, MapBlock>();
  // Rows are kept by person, not by map, so that someone who changes maps keeps their row
  // (and the focus in it) as it moves to the other map.
  const rows = new Map<string, PersonRow>();
  const specs = new Map<string, MapSpec | "loading" | "failed">();
  let alive = true;
  let timer = 0;
  let inflight = false;
  let again = false;
  let summaryKey = "";

  const zoneLabel = (mapId: string, zone: string): string => {
    const spec = specs.get(mapId);
    if (typeof spec !== "object") return zone;
    return spec.zones.find((z) => z.id === zone)?.label || zone;
  };
  const point = (id: string, on: boolean) => {
    const row = rows.get(id);
    if (row) blocks.get(row.user.map_id)?.point(id, on);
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
    const items = summaryItems(t, s);
    const key = JSON.stringify(items);
    if (key !== summaryKey) {
      summaryKey = key;
      fill(summary, ...items.map(([k, v]) => h("div", { class: "summary-item" }, h("dt", {}, k), h("dd", {}, v))));
    }
    const hidden = new Set(s.hidden_rooms ?? []);
    const byMap = new Map<string, PersonRow[]>();
    const present = new Set<string>();
    for (const u of [...s.users].sort((a, b) => a.joined_at.localeCompare(b.joined_at) || a.id.localeCompare(b.id))) {
      present.add(u.id);
      let row = rows.get(u.id);
      if (row) row.update(u);
      else {
        row = new PersonRow(ctx, u, zoneLabel, refreshNow, point);
        rows.set(u.id, row);
      }
      const list = byMap.get(u.map_id) ?? [];
      list.push(row);
      byMap.set(u.map_id, list);
    }
    for (const [id, row] of rows) {
      if (!present.has(id)) {
        row.el.remove();
        rows.delete(id);
      }
    }
    const match = matcher(search.value);
    const searching = search.value.trim() !== "";
    let shownAll = 0;
    for (const row of rows.values()) {
      const show = match(row.searchFields());
      if (row.el.hidden === show) row.el.hidden = !show;
      if (show) shownAll++;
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
        b = new MapBlock(ctx, m);
        blocks.set(m.id, b);
      }
      const list = byMap.get(m.id) ?? [];
      b.update(m, list, hidden.has(m.id), list.filter((r) => !r.el.hidden).length, searching);
      if (list.length) loadSpec(m.id, b);
      (list.length ? full : empty).push(b.el);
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
    findBox.hidden = s.users.length === 0 && !searching;
    noMatch.hidden = !(searching && rows.size > 0 && shownAll === 0);
    found.textContent = searching ? t.foundPeople(shownAll, rows.size) : "";
    emptySection.hidden = empty.length === 0;
    lockAll.disabled = s.users.every((u) => u.mute_locked);
  };

  let findTimer = 0;
  search.addEventListener("input", () => {
    clearTimeout(findTimer);
    findTimer = window.setTimeout(() => last && render(last), 120);
  });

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
      clearTimeout(findTimer);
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
