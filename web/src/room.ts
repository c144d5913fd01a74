// The room screen: one map, its people and everything you do there. It owns the room
// connection, reconnects by itself, and hands refusals back to the app.
import { backoff, logBadInput, Refusal, RoomConnection } from "./connection";
import { append, clear, h, icon } from "./dom";
import { detectZone } from "./geometry";
import type { Locale, Texts } from "./locale";
import { Panels } from "./panels";
import {
  avatarMessage,
  chatMessage,
  decodeMotionFrame,
  MotionBases,
  reactionMessage,
  REACTIONS,
  type MapSpec,
  type Point,
  type Reaction,
  type ServerMessage,
  type User,
  type Zone,
} from "./protocol";
import { roundPicture, Scene, type Person } from "./scene";
import { Voice } from "./voice";
import { voiceGain } from "./voicemath";
import { isMoveKey, Walker } from "./walker";

export interface RoomHost {
  t: Texts;
  locale: Locale;
  grant: string;
  mapName(id: string): string;
  avatar: string;
  setAvatar(a: string): void;
  /** The grant no longer works (or the user leaves): back to sign-in with a message. */
  signIn(message: string): void;
  /** This page must stop: another tab took over, or the administrator removed us. */
  ended(title: string, message: string): void;
  chooseMap(): void;
  refused(code: string, message: string): void;
}

type ConnState = "ok" | "retry" | "offline";

export class Room {
  readonly el: HTMLElement;
  private scene: Scene;
  private walker: Walker;
  private panels: Panels;
  private voice: Voice;
  private conn: RoomConnection | null = null;
  private bases = new MotionBases();
  private slots = new Map<number, string>();
  private map: MapSpec | null = null;
  private myId = "";
  private attempt = 0;
  private retryTimer = 0;
  private leaving = false;
  private resumeFrom: Point | null = null;
  private zone: Zone | null = null;
  private stateEl: HTMLElement;
  private countEl: HTMLElement;
  private titleEl: HTMLElement;
  private live: HTMLElement;
  private waitEl: HTMLElement;
  private notice: HTMLElement;
  private cleanup: Array<() => void> = [];
  private pointers = new Map<number, { x: number; y: number; sx: number; sy: number }>();
  private panned = false;
  private pinch: { d: number; zoom: number } | null = null;

  constructor(
    private readonly host: RoomHost,
    readonly mapId: string,
  ) {
    const t = host.t;
    const canvas = h("canvas", { class: "map-canvas", tabindex: 0, role: "application", "aria-roledescription": "map", "aria-label": t.canvasLabel(host.mapName(mapId)) });
    this.scene = new Scene(canvas);
    this.scene.reducedMotion = matchMedia("(prefers-reduced-motion: reduce)").matches;
    this.scene.dark = matchMedia("(prefers-color-scheme: dark)").matches;
    this.walker = new Walker((f) => this.conn?.send(f), () => this.scene.invalidate());
    this.scene.beforeFrame = (now, dt) => this.frame(now, dt);

    this.titleEl = h("h1", { class: "room-title" }, host.mapName(mapId));
    this.countEl = h("span", { class: "count" }, "");
    this.stateEl = h("span", { class: "conn", role: "status" }, "");
    this.live = h("div", { class: "sr-only", "aria-live": "polite" });
    this.waitEl = h("div", { class: "room-wait", hidden: true });
    this.notice = h("div", { class: "room-notice", role: "alert", hidden: true });

    this.voice = new Voice({
      t,
      send: (text) => {
        if (!this.conn?.isWelcomed) return false;
        this.conn.send(text);
        return true;
      },
      mutedChanged: (muted) => this.setMuted(muted),
      speakingChanged: (ids) => {
        for (const p of this.scene.people.values()) p.speaking = ids.has(p.id);
        this.scene.invalidate();
      },
      placeGain: (id) => {
        const p = this.scene.people.get(id);
        return p ? voiceGain(this.map, { x: p.rx, y: p.ry }, this.walker.pos) : 1;
      },
      toast: (text) => this.toast(text),
    });

    this.panels = new Panels(t, {
      volumeOf: (id) => this.voice.volumeOf(id),
      setVolume: (id, v) => this.voice.setVolume(id, v),
      sendChat: (text) => this.conn?.send(chatMessage(text)),
      focusPerson: (id) => this.focusPerson(id),
      avatarChosen: (a) => this.changeAvatar(a),
      closed: () => canvas.focus(),
      mapId: () => this.mapId,
      locale: host.locale,
    });

    const peopleBtn = h("button", { class: "chip", type: "button", title: t.participants, "aria-keyshortcuts": "P", onclick: () => this.panels.toggle("people") }, icon("people"), h("span", { class: "sr-only" }, `${t.participants} `), this.countEl);
    const top = h(
      "header",
      { class: "topbar" },
      h("div", { class: "top-left" }, this.titleEl, peopleBtn, this.stateEl),
      h(
        "nav",
        { class: "top-right", "aria-label": t.title },
        h("button", { class: "btn ghost", type: "button", onclick: () => host.chooseMap(), "aria-keyshortcuts": "M" }, icon("map"), h("span", { class: "label" }, t.switchMap)),
        h("button", { class: "btn ghost icon-only", type: "button", "aria-label": t.shortcuts, title: t.shortcuts, onclick: () => this.panels.toggle("help"), "aria-keyshortcuts": "?" }, icon("help")),
        h("button", { class: "btn ghost", type: "button", onclick: () => this.leave() }, icon("leave"), h("span", { class: "label" }, t.signOut)),
      ),
    );
    const reactions = h("div", { class: "reactions", role: "group", "aria-label": t.reactions });
    REACTIONS.forEach((r, i) =>
      reactions.append(
        h("button", { class: `react react-${r}`, type: "button", title: `${t.reaction[r]} (${i + 1})`, "aria-label": t.reaction[r], "aria-keyshortcuts": String(i + 1), onclick: () => this.react(r) }),
      ),
    );
    const chatBtn = h("button", { class: "btn bar-btn", type: "button", onclick: () => this.panels.toggle("chat"), "aria-keyshortcuts": "C" }, icon("chat"), h("span", { class: "label" }, t.chat), this.panels.unreadBadge);
    const avatarBtn = h("button", { class: "btn bar-btn", type: "button", onclick: () => this.panels.openAvatar(this.host.avatar) }, icon("image"), h("span", { class: "label" }, t.avatar));
    const bottom = h(
      "footer",
      { class: "bottombar" },
      // The place kept for sharing pictures is filled when that arrives.
      h("div", { class: "slot-voice" }, this.voice.el),
      reactions,
      h("div", { class: "bar-group" }, chatBtn, avatarBtn),
      h("div", { class: "slot-share", hidden: true }),
    );
    const zoom = h(
      "div",
      { class: "zoom", role: "group" },
      h("button", { type: "button", class: "round", "aria-label": t.zoomIn, title: `${t.zoomIn} (+)`, onclick: () => this.zoomBy(1.25) }, icon("plus")),
      h("button", { type: "button", class: "round", "aria-label": t.zoomOut, title: `${t.zoomOut} (−)`, onclick: () => this.zoomBy(0.8) }, icon("minus")),
      h("button", { type: "button", class: "round", "aria-label": t.centerOnMe, title: `${t.centerOnMe} (F)`, onclick: () => this.recentre() }, icon("target")),
    );
    const stage = h("div", { class: "stage" }, canvas, zoom, this.waitEl, this.notice);
    this.el = h("div", { class: "room" }, top, h("div", { class: "room-body" }, stage, this.panels.el), bottom, this.live);

    this.bindInput(canvas);
    this.setConn("retry");
  }

  /** Shows the room and connects. */
  start(resumeId = "", at: Point | null = null): void {
    this.scene.resize();
    const ro = new ResizeObserver(() => this.scene.resize());
    ro.observe(this.scene.canvas);
    this.cleanup.push(() => ro.disconnect());
    this.myId = resumeId;
    this.resumeFrom = at;
    this.connect();
  }

  get userId(): string {
    return this.myId;
  }

  get position(): Point {
    return { ...this.walker.pos };
  }

  /** Leaves this map for good (sign out, another map, or a refusal). */
  dispose(): void {
    this.leaving = true;
    window.clearTimeout(this.retryTimer);
    this.conn?.close();
    this.conn = null;
    this.voice.dispose();
    this.scene.background?.dispose();
    this.panels.dispose();
    for (const f of this.cleanup) f();
    this.el.remove();
  }

  private leave(): void {
    this.host.signIn("");
  }

  private connect(): void {
    window.clearTimeout(this.retryTimer);
    this.conn?.close();
    const join = { type: "join" as const, grant: this.host.grant, avatar: this.host.avatar || undefined, muted: true, resume_id: this.myId || undefined };
    this.conn = new RoomConnection(this.mapId, join, {
      waiting: (pos, full) => this.showWaiting(pos, full),
      message: (m) => this.onMessage(m),
      frame: (d) => this.onFrame(d),
      closed: (refusal, welcomed) => this.onClosed(refusal, welcomed),
    });
  }

  private showWaiting(position: number, full: boolean): void {
    const t = this.host.t;
    if (position <= 0 && !full) {
      this.waitEl.hidden = true;
      return;
    }
    clear(this.waitEl);
    append(this.waitEl, h("strong", {}, t.waitingTitle), h("p", {}, full ? t.waitingFull : t.waitingPosition(position)));
    this.waitEl.hidden = false;
  }

  private onClosed(refusal: Refusal | null, welcomed: boolean): void {
    if (this.leaving) return;
    this.conn = null;
    this.voice.disconnected();
    const t = this.host.t;
    if (refusal) {
      const code = refusal.code;
      if (code === "session_replaced") return this.host.ended(t.endedTitle, refusal.serverMessage || t.errors.session_replaced);
      if (code === "kicked") return this.host.ended(t.endedTitle, refusal.serverMessage || t.kicked);
      if (code === "expired" || code === "auth_changed") return this.host.signIn(this.errorText(code, refusal.serverMessage));
      if (code === "unknown_map" || code === "forbidden" || code === "invalid_avatar" || code === "invalid_join") return this.host.refused(code, refusal.serverMessage);
      // rate_limited and anything else: try again later.
    }
    if (welcomed) this.resumeFrom = { ...this.walker.pos };
    this.setConn(navigator.onLine === false ? "offline" : "retry");
    const delay = backoff(this.attempt++);
    this.showNotice(t.lostTitle, t.reconnecting, true);
    this.retryTimer = window.setTimeout(() => this.connect(), delay);
  }

  private errorText(code: string, msg: string): string {
    const t = this.host.t;
    return this.host.locale === "ja" && msg ? msg : (t.errors[code] ?? msg);
  }

  private showNotice(title: string, text: string, retry: boolean): void {
    clear(this.notice);
    append(this.notice, h("strong", {}, title), h("p", {}, text));
    if (retry) append(this.notice, h("button", { class: "btn", type: "button", onclick: () => { this.attempt = 0; this.connect(); } }, this.host.t.retryNow));
    this.notice.hidden = false;
  }

  private setConn(s: ConnState): void {
    const t = this.host.t;
    this.stateEl.className = `conn conn-${s}`;
    this.stateEl.textContent = s === "ok" ? t.connOk : s === "retry" ? t.connRetry : t.connOffline;
  }

  private say(text: string): void {
    this.live.textContent = text;
  }

  private onMessage(m: ServerMessage): void {
    switch (m.type) {
      case "welcome":
        this.onWelcome(m.id, m.map, m.users);
        this.voice.setSelf(m.id);
        this.voice.connected(m.iceServers);
        // A lock on the account outlives the connection.
        if (m.users.find((u) => u.id === m.id)?.mute_locked) this.voice.forceMute(true, this.host.t.mutedLocked);
        return;
      case "join": {
        if (m.user.id === this.myId) return;
        this.addPerson(m.user);
        this.say(this.host.t.joined(m.user.name));
        return this.peopleChanged();
      }
      case "leave": {
        const p = this.scene.people.get(m.id);
        if (!p) return;
        this.scene.people.delete(m.id);
        if (p.slot) {
          this.slots.delete(p.slot);
          this.bases.forget(p.slot);
        }
        this.say(this.host.t.left(p.name));
        return this.peopleChanged();
      }
      case "move": {
        const u = m.user;
        const p = this.scene.people.get(u.id);
        if (!p) return logBadInput("move of an unknown participant", u.id);
        if (u.name !== undefined) p.name = u.name;
        if (u.muted !== undefined) p.muted = u.muted;
        if (u.mute_locked !== undefined) p.muteLocked = u.mute_locked;
        if (u.zone !== undefined) p.zone = u.zone;
        if (u.x !== undefined && u.y !== undefined) {
          if (u.id === this.myId) {
            // The server refused a step or moved us (a wall, a changed map).
            if (Math.hypot(u.x - this.walker.pos.x, u.y - this.walker.pos.y) > 0.5) {
              this.walker.corrected({ x: u.x, y: u.y });
              this.placeMe();
            }
          } else this.scene.moveOther(p, u.x, u.y);
        }
        this.panels.updatePeople(this.scene.people, this.myId, this.map);
        return this.scene.invalidate();
      }
      case "chat": {
        const p = this.scene.people.get(m.from);
        if (p && m.from !== "system") this.scene.markChatting(p);
        return this.panels.addChat(m.from, m.name, m.text, m.from === this.myId);
      }
      case "activity": {
        if (m.kind !== "chat") return;
        const p = this.scene.people.get(m.id);
        if (!p) return;
        this.scene.markChatting(p);
        return this.panels.addActivity(m.id, p.name);
      }
      case "reaction": {
        const p = this.scene.people.get(m.id);
        if (!p) return;
        p.reaction = { kind: m.reaction, t0: performance.now() };
        this.say(`${p.name}: ${this.host.t.reaction[m.reaction]}`);
        return this.scene.invalidate();
      }
      case "avatar": {
        const p = this.scene.people.get(m.id);
        if (!p) return;
        p.avatar = m.avatar;
        roundPicture(m.avatar, (c) => {
          if (p.avatar !== m.avatar) return;
          p.picture = c;
          this.scene.invalidate();
        });
        return;
      }
      case "map_updated":
        this.applyMap(m.map);
        this.toast(this.host.t.mapChanged);
        return;
      case "force_mute": {
        this.voice.forceMute(m.locked, m.message);
        const me = this.scene.people.get(this.myId);
        if (me) {
          me.muteLocked = m.locked;
          me.muted = true;
        }
        this.walker.muted = true;
        this.toast(m.message);
        this.panels.updatePeople(this.scene.people, this.myId, this.map);
        return this.scene.invalidate();
      }
      case "sfu":
        return this.voice.onSignal(m);
      case "ice_servers":
        return this.voice.setIceServers(m.iceServers);
      case "other":
        // Shared pictures belong to a later part of the client.
        return;
      default:
        return logBadInput("message in the room", m.type);
    }
  }

  private onWelcome(id: string, map: MapSpec, users: User[]): void {
    const t = this.host.t;
    const reconnect = this.resumeFrom;
    this.myId = id;
    this.attempt = 0;
    this.notice.hidden = true;
    this.waitEl.hidden = true;
    this.setConn("ok");
    this.scene.people.clear();
    this.slots.clear();
    this.bases.clear();
    this.scene.meId = id;
    this.applyMap(map);
    for (const u of users) this.addPerson(u);
    const me = this.scene.people.get(id);
    if (me) this.walker.place({ x: me.x, y: me.y });
    this.walker.resetWire();
    // The server starts every connection at a spawn point: walk back to where we were.
    if (reconnect && me) {
      const route = this.walker.route(reconnect);
      if (route.length) {
        for (const p of route) {
          this.walker.place(p);
          this.walker.flush();
        }
        this.placeMe();
      }
      this.toast(t.reconnected);
    } else this.walker.flush();
    this.resumeFrom = null;
    this.scene.camTarget = { x: this.walker.pos.x, y: this.walker.pos.y, zoom: this.scene.camTarget.zoom > 0 && reconnect ? this.scene.camTarget.zoom : this.scene.defaultZoom() };
    this.scene.follow = true;
    this.scene.jumpCamera();
    this.peopleChanged();
    this.checkZone();
    if (!reconnect) this.scene.canvas.focus();
  }

  private applyMap(map: MapSpec): void {
    this.map = map;
    this.titleEl.textContent = map.name || this.host.mapName(this.mapId);
    document.title = `${this.titleEl.textContent} · ${this.host.t.title}`;
    this.scene.canvas.setAttribute("aria-label", this.host.t.canvasLabel(map.name || this.host.mapName(this.mapId)));
    this.scene.setMap(this.mapId, map);
    this.walker.setMap(map);
    this.checkZone();
  }

  private addPerson(u: User): void {
    const p: Person = {
      id: u.id, name: u.name, slot: u.slot ?? 0, avatar: u.avatar ?? "", zone: u.zone, muted: u.muted, muteLocked: !!u.mute_locked,
      x: u.x, y: u.y, rx: u.x, ry: u.y, fromX: u.x, fromY: u.y, t0: 0, chatUntil: 0, reaction: null, picture: null,
    };
    const old = this.scene.people.get(u.id);
    if (old?.slot) this.slots.delete(old.slot);
    this.scene.people.set(u.id, p);
    if (p.slot) {
      this.slots.set(p.slot, u.id);
      this.bases.setFromPosition(p.slot, u.x, u.y);
    }
    if (p.avatar) roundPicture(p.avatar, (c) => { if (p.avatar === u.avatar) { p.picture = c; this.scene.invalidate(); } });
    this.scene.invalidate();
  }

  private peopleChanged(): void {
    this.countEl.textContent = this.host.t.people(this.scene.people.size);
    this.panels.updatePeople(this.scene.people, this.myId, this.map);
  }

  private onFrame(data: ArrayBuffer): void {
    const f = decodeMotionFrame(data);
    if (!f) return logBadInput("binary frame", new Uint8Array(data.slice(0, 1))[0]);
    if (f.trailing) logBadInput("truncated motion frame", `${f.trailing} stray bytes`);
    const now = performance.now();
    for (const e of f.entries) {
      const id = this.slots.get(e.slot);
      const pos = this.bases.apply(e);
      if (!id || !pos) {
        logBadInput("motion entry of an unknown slot", e.slot);
        continue;
      }
      if (id === this.myId) continue;
      const p = this.scene.people.get(id);
      if (p) this.scene.moveOther(p, pos.x, pos.y, now);
    }
  }

  private frame(now: number, dt: number): boolean {
    const moving = this.walker.tick(dt, now);
    if (moving || this.walker.target !== this.scene.walkTarget) this.placeMe();
    this.scene.walkTarget = this.walker.target;
    return moving;
  }

  /** Your avatar follows the walker directly: no easing for your own moves. */
  private placeMe(): void {
    const me = this.scene.people.get(this.myId);
    if (!me) return;
    me.x = me.rx = me.fromX = this.walker.pos.x;
    me.y = me.ry = me.fromY = this.walker.pos.y;
    me.t0 = 0;
    this.checkZone();
    this.scene.invalidate();
  }

  private checkZone(): void {
    if (!this.map) return;
    const z = detectZone(this.map, this.walker.pos);
    if ((z?.id ?? "") === (this.zone?.id ?? "")) {
      if (z && this.zone !== z) this.zone = z; // same id, new map description
      return;
    }
    this.zone = z;
    const me = this.scene.people.get(this.myId);
    if (me) me.zone = z?.id ?? "";
    if (z?.label) this.say(this.host.t.enteredZone(z.label));
    this.panels.setGuide(z && z.type === "iframe" ? z : null);
    this.panels.updatePeople(this.scene.people, this.myId, this.map);
  }

  /** The microphone changed: our mark, the list, and the flag the server gets with a move. */
  private setMuted(muted: boolean): void {
    this.walker.muted = muted;
    const me = this.scene.people.get(this.myId);
    if (me) me.muted = muted;
    this.walker.flush();
    this.panels.updatePeople(this.scene.people, this.myId, this.map);
    this.scene.invalidate();
  }

  private react(r: Reaction): void {
    this.conn?.send(reactionMessage(r));
  }

  private changeAvatar(a: string): void {
    this.host.setAvatar(a);
    this.conn?.send(avatarMessage(a));
  }

  private focusPerson(id: string): void {
    const p = this.scene.people.get(id);
    if (!p) return;
    this.scene.follow = id === this.myId;
    this.scene.camTarget.x = p.rx;
    this.scene.camTarget.y = p.ry;
    this.scene.invalidate();
    this.scene.canvas.focus();
  }

  private recentre(): void {
    this.scene.follow = true;
    this.scene.invalidate();
  }

  private zoomBy(k: number, at?: { x: number; y: number }): void {
    const s = this.scene;
    const t = s.camTarget;
    const before = at ? s.screenToMap(at.x, at.y) : null;
    t.zoom *= k;
    const [lo, hi] = s.zoomLimits();
    t.zoom = Math.min(hi, Math.max(lo, t.zoom));
    if (before && at && !s.follow) {
      const { w, h: hh } = s.viewSize;
      t.x = before.x - (at.x - w / 2) / t.zoom;
      t.y = before.y - (at.y - hh / 2) / t.zoom;
    }
    s.invalidate();
  }

  private toast(text: string): void {
    this.panels.toast(text);
  }

  private bindInput(canvas: HTMLCanvasElement): void {
    const onKeyDown = (e: KeyboardEvent) => {
      const target = e.target as HTMLElement | null;
      const typing = !!target && (target.tagName === "INPUT" || target.tagName === "TEXTAREA" || target.isContentEditable);
      if (e.key === "Escape") {
        if (this.panels.closeTop()) e.preventDefault();
        return;
      }
      if (typing || e.ctrlKey || e.metaKey || e.altKey) return;
      // The map choice and the avatar dialog keep their keys to themselves.
      if (this.panels.modalOpen || document.querySelector(".maps-overlay")) return;
      // Arrow keys walk only while the map (or nothing in particular) has the focus.
      const onMap = target === canvas || target === document.body || target === null;
      if (isMoveKey(e.code) && (onMap || e.code.startsWith("Key"))) {
        if (this.walker.keyDown(e.code)) {
          this.scene.follow = true;
          e.preventDefault();
        }
        return;
      }
      const k = e.key;
      if (k === "Enter" && onMap) { this.panels.open("chat", true); e.preventDefault(); }
      else if (k >= "1" && k <= "5") this.react(REACTIONS[Number(k) - 1]);
      else if (k === "f" || k === "F") this.recentre();
      else if (k === "+" || k === "=") this.zoomBy(1.25);
      else if (k === "-" || k === "_") this.zoomBy(0.8);
      else if (k === "c" || k === "C") this.panels.toggle("chat");
      else if (k === "p" || k === "P") this.panels.toggle("people");
      else if (k === "m" || k === "M") this.host.chooseMap();
      else if (k === "?") this.panels.toggle("help");
      else if (k === "v" || k === "V") void this.voice.toggle();
      else return;
      e.preventDefault();
    };
    const onKeyUp = (e: KeyboardEvent) => this.walker.keyUp(e.code);
    const onBlur = () => this.walker.releaseKeys();
    const onOnline = () => {
      if (!this.conn?.isWelcomed && !this.leaving) {
        this.attempt = 0;
        this.connect();
      }
    };
    const onOffline = () => this.setConn("offline");
    const onVisible = () => {
      if (document.visibilityState === "visible" && !this.conn && !this.leaving) this.connect();
    };
    document.addEventListener("keydown", onKeyDown);
    document.addEventListener("keyup", onKeyUp);
    window.addEventListener("blur", onBlur);
    window.addEventListener("online", onOnline);
    window.addEventListener("offline", onOffline);
    document.addEventListener("visibilitychange", onVisible);
    this.cleanup.push(() => {
      document.removeEventListener("keydown", onKeyDown);
      document.removeEventListener("keyup", onKeyUp);
      window.removeEventListener("blur", onBlur);
      window.removeEventListener("online", onOnline);
      window.removeEventListener("offline", onOffline);
      document.removeEventListener("visibilitychange", onVisible);
    });

    canvas.addEventListener("pointerdown", (e) => {
      canvas.setPointerCapture(e.pointerId);
      this.pointers.set(e.pointerId, { x: e.offsetX, y: e.offsetY, sx: e.offsetX, sy: e.offsetY });
      if (this.pointers.size === 1) this.panned = false;
      if (this.pointers.size === 2) {
        const [a, b] = [...this.pointers.values()];
        this.pinch = { d: Math.hypot(a.x - b.x, a.y - b.y), zoom: this.scene.camTarget.zoom };
        this.panned = true;
      }
    });
    canvas.addEventListener("pointermove", (e) => {
      const p = this.pointers.get(e.pointerId);
      if (!p) return;
      const dx = e.offsetX - p.x, dy = e.offsetY - p.y;
      p.x = e.offsetX;
      p.y = e.offsetY;
      if (this.pinch && this.pointers.size === 2) {
        const [a, b] = [...this.pointers.values()];
        const d = Math.hypot(a.x - b.x, a.y - b.y);
        this.scene.camTarget.zoom = this.pinch.zoom * (d / Math.max(1, this.pinch.d));
        this.scene.invalidate();
        return;
      }
      if (!this.panned && Math.hypot(e.offsetX - p.sx, e.offsetY - p.sy) < 8) return;
      this.panned = true;
      const s = this.scene;
      s.follow = false;
      s.camTarget.x -= dx / s.cam.zoom;
      s.camTarget.y -= dy / s.cam.zoom;
      s.cam.x = s.camTarget.x;
      s.cam.y = s.camTarget.y;
      s.invalidate();
    });
    const up = (e: PointerEvent) => {
      const p = this.pointers.get(e.pointerId);
      this.pointers.delete(e.pointerId);
      if (this.pointers.size < 2) this.pinch = null;
      if (!p || this.panned || e.type === "pointercancel") return;
      const goal = this.scene.screenToMap(e.offsetX, e.offsetY);
      this.scene.follow = true;
      this.walker.walkTo(goal);
      this.scene.invalidate();
    };
    canvas.addEventListener("pointerup", up);
    canvas.addEventListener("pointercancel", up);
    canvas.addEventListener(
      "wheel",
      (e) => {
        e.preventDefault();
        this.zoomBy(Math.exp(-e.deltaY * 0.0015), { x: e.offsetX, y: e.offsetY });
      },
      { passive: false },
    );
  }
}

/**
 * A read-only view for measurements and browser tests: frame statistics, whether frames are
 * still being asked for, and the people as the renderer sees them.
 */
export function exposeStats(room: Room | null): void {
  const w = window as unknown as { velmora?: unknown };
  if (!room) {
    w.velmora = undefined;
    return;
  }
  const scene = (room as unknown as { scene: Scene }).scene;
  const voice = (room as unknown as { voice: Voice }).voice;
  w.velmora = {
    voice: () => voice.describe(),
    packetsSent: () => voice.packetsSent(),
    stats: scene.stats,
    animating: () => scene.animating,
    me: () => room.userId,
    people: () =>
      [...scene.people.values()].map((p) => ({ id: p.id, name: p.name, slot: p.slot, x: p.x, y: p.y, rx: p.rx, ry: p.ry, avatar: p.avatar.length, reaction: p.reaction?.kind ?? "", chatting: p.chatUntil > performance.now(), muted: p.muted, speaking: !!p.speaking })),
  };
}
