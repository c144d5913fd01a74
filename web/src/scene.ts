// The room on a Canvas 2D renderer of our own: background, zones, avatars, names, marks
// and reactions, under a camera that follows you. It draws only when asked to, and keeps
// asking for frames only while something still moves.
import { Background } from "./background";
import { corners, interior } from "./geometry";
import type { MapSpec, Point, Reaction, Zone } from "./protocol";

export interface Person {
  id: string;
  name: string;
  slot: number;
  avatar: string;
  zone: string;
  muted: boolean;
  muteLocked: boolean;
  /** Latest known position (for others: the server's; for you: your own). */
  x: number;
  y: number;
  /** Drawn position, eased towards x/y for others. */
  rx: number;
  ry: number;
  fromX: number;
  fromY: number;
  t0: number;
  chatUntil: number;
  reaction: { kind: Reaction; t0: number } | null;
  picture: HTMLCanvasElement | null;
  /** Heard speaking right now (a still ring; redrawn only when it changes). */
  speaking?: boolean;
}

export const REACTION_INDEX: Record<Reaction, number> = { like: 0, clap: 1, heart: 2, celebrate: 3, no: 4 };
const OBJ_MUTED = 5, OBJ_CHAT = 6, OBJ_GUIDE = 7, OBJ_STAGE = 8;
const SPRITE = 128; // sheet cells are 64 CSS px drawn at twice the size
const AVATAR_KINDS = 8;
/** Others glide to each new position over about one motion tick. */
const GLIDE_MS = 110;
const REACTION_MS = 2600;
const SNAP_DISTANCE = 600;

const ZONE_STYLE: Record<string, { fill: string; line: string; text: string }> = {
  announcement: { fill: "rgba(224,169,109,0.16)", line: "rgba(196,130,64,0.75)", text: "#7a4b1c" },
  discussion: { fill: "rgba(79,143,122,0.13)", line: "rgba(63,120,100,0.7)", text: "#24584a" },
  iframe: { fill: "rgba(143,118,181,0.16)", line: "rgba(120,96,160,0.75)", text: "#4b3a6e" },
  wall: { fill: "rgba(70,76,80,0.22)", line: "rgba(70,76,80,0.45)", text: "#333" },
  spawn: { fill: "rgba(255,255,255,0)", line: "rgba(255,255,255,0)", text: "#333" },
};

export function spriteIndex(key: string): number {
  let h = 2166136261;
  for (let i = 0; i < key.length; i++) h = Math.imul(h ^ key.charCodeAt(i), 16777619);
  return (h >>> 0) % AVATAR_KINDS;
}

export interface Camera {
  x: number;
  y: number;
  zoom: number;
}

export class Scene {
  readonly canvas: HTMLCanvasElement;
  private ctx: CanvasRenderingContext2D;
  people = new Map<string, Person>();
  meId = "";
  map: MapSpec | null = null;
  background: Background | null = null;
  cam: Camera = { x: 0, y: 0, zoom: 1 };
  camTarget: Camera = { x: 0, y: 0, zoom: 1 };
  follow = true;
  reducedMotion = false;
  walkTarget: Point | null = null;
  dark = false;
  private avatars: HTMLImageElement;
  private objects: HTMLImageElement;
  private labels = new Map<string, HTMLCanvasElement>();
  private zoneLabels: Array<{ zone: Zone; at: Point; box: [number, number, number, number] }> = [];
  private raf = 0;
  /** Background and zones as last drawn: reused while the camera stands still. */
  private layer = document.createElement("canvas");
  private layerKey = "";
  private layerDirty = true;
  private cssW = 1;
  private cssH = 1;
  private dpr = 1;
  /** Called every frame before drawing; returns true while it still has work (walking). */
  beforeFrame: (now: number, dt: number) => boolean = () => false;
  private lastFrame = 0;
  /** Frame statistics for measurements: time spent drawing and the gaps between frames. */
  readonly stats = { frames: 0, work: [] as number[], gaps: [] as number[] };

  constructor(canvas: HTMLCanvasElement) {
    this.canvas = canvas;
    const ctx = canvas.getContext("2d", { alpha: false });
    if (!ctx) throw new Error("no 2D canvas");
    this.ctx = ctx;
    this.avatars = this.sheet("/assets/avatars.webp");
    this.objects = this.sheet("/assets/objects.webp");
  }

  private sheet(url: string): HTMLImageElement {
    const img = new Image();
    img.onload = () => {
      this.layerDirty = true;
      this.invalidate();
    };
    img.onerror = () => console.warn(`[velmora] sprite sheet ${url} did not load`);
    img.src = url;
    return img;
  }

  setMap(mapId: string, map: MapSpec): void {
    const sameBackground = this.background && this.map && this.background.mapId === mapId && this.map.background === map.background && this.map.tile_width === map.tile_width && this.map.width === map.width && this.map.height === map.height;
    this.map = map;
    if (!sameBackground) {
      this.background?.dispose();
      this.background = new Background(mapId, map, () => {
        this.layerDirty = true;
        this.invalidate();
      });
    }
    this.layerDirty = true;
    this.zoneLabels = map.zones
      .filter((z) => !z.hide_overlay && z.label && z.type !== "wall" && z.type !== "spawn")
      .map((z) => {
        const c = corners(z);
        const xs = c.map((p) => p.x), ys = c.map((p) => p.y);
        return { zone: z, at: interior(z), box: [Math.min(...xs), Math.min(...ys), Math.max(...xs), Math.max(...ys)] as [number, number, number, number] };
      });
    this.invalidate();
  }

  resize(): void {
    const r = this.canvas.getBoundingClientRect();
    this.dpr = Math.min(window.devicePixelRatio || 1, 2);
    this.cssW = Math.max(1, r.width);
    this.cssH = Math.max(1, r.height);
    this.canvas.width = Math.round(this.cssW * this.dpr);
    this.canvas.height = Math.round(this.cssH * this.dpr);
    this.layer.width = this.canvas.width;
    this.layer.height = this.canvas.height;
    this.layerDirty = true;
    this.invalidate();
  }

  get viewSize(): { w: number; h: number } {
    return { w: this.cssW, h: this.cssH };
  }

  fitZoom(): number {
    if (!this.map) return 1;
    return Math.min(this.cssW / this.map.width, this.cssH / this.map.height);
  }

  zoomLimits(): [number, number] {
    const fit = this.fitZoom();
    return [Math.min(fit * 0.8, 0.5), Math.max(3, fit * 2)];
  }

  defaultZoom(): number {
    const [lo, hi] = this.zoomLimits();
    return Math.min(hi, Math.max(lo, Math.min(2, Math.max(this.fitZoom() * 0.98, 0.9))));
  }

  screenToMap(sx: number, sy: number): Point {
    const c = this.cam;
    return { x: c.x + (sx - this.cssW / 2) / c.zoom, y: c.y + (sy - this.cssH / 2) / c.zoom };
  }

  /** Asks for one frame; frames keep coming only while something moves. */
  invalidate(): void {
    if (this.raf) return;
    this.raf = requestAnimationFrame((t) => this.frame(t));
  }

  get animating(): boolean {
    return this.raf !== 0;
  }

  private frame(now: number): void {
    this.raf = 0;
    const dt = this.lastFrame ? Math.min(100, now - this.lastFrame) : 16;
    if (this.lastFrame) this.stats.gaps.push(now - this.lastFrame);
    const t0 = performance.now();
    let busy = this.beforeFrame(now, dt);
    busy = this.glide(now) || busy;
    busy = this.moveCamera(dt) || busy;
    busy = this.draw(now) || busy;
    this.stats.frames++;
    this.stats.work.push(performance.now() - t0);
    if (this.stats.work.length > 2000) {
      this.stats.work.splice(0, 1000);
      this.stats.gaps.splice(0, 1000);
    }
    if (busy) {
      this.lastFrame = now;
      this.invalidate();
    } else this.lastFrame = 0;
  }

  /** Shows the chat mark over someone for a few seconds. */
  markChatting(p: Person, ms = 4000): void {
    p.chatUntil = performance.now() + ms;
    window.setTimeout(() => this.invalidate(), ms + 20);
    this.invalidate();
  }

  /** A new position for someone else: glide there from where they are drawn now. */
  moveOther(p: Person, x: number, y: number, now = performance.now()): void {
    p.x = x;
    p.y = y;
    if (this.reducedMotion || Math.hypot(x - p.rx, y - p.ry) > SNAP_DISTANCE) {
      p.rx = p.fromX = x;
      p.ry = p.fromY = y;
      p.t0 = 0;
    } else {
      p.fromX = p.rx;
      p.fromY = p.ry;
      p.t0 = now;
    }
    this.invalidate();
  }

  private glide(now: number): boolean {
    let busy = false;
    for (const p of this.people.values()) {
      if (!p.t0) continue;
      const k = Math.min(1, (now - p.t0) / GLIDE_MS);
      p.rx = p.fromX + (p.x - p.fromX) * k;
      p.ry = p.fromY + (p.y - p.fromY) * k;
      if (k >= 1) p.t0 = 0;
      else busy = true;
    }
    return busy;
  }

  private moveCamera(dt: number): boolean {
    const me = this.people.get(this.meId);
    if (this.follow && me) {
      this.camTarget.x = me.rx;
      this.camTarget.y = me.ry;
    }
    this.clampTarget();
    const c = this.cam, t = this.camTarget;
    const d = Math.abs(t.x - c.x) * c.zoom + Math.abs(t.y - c.y) * c.zoom + Math.abs(Math.log(t.zoom / c.zoom)) * 400;
    if (d < 0.3 || this.reducedMotion) {
      c.x = t.x;
      c.y = t.y;
      c.zoom = t.zoom;
      return false;
    }
    const k = 1 - Math.exp(-dt / 90);
    c.x += (t.x - c.x) * k;
    c.y += (t.y - c.y) * k;
    c.zoom = Math.exp(Math.log(c.zoom) + (Math.log(t.zoom) - Math.log(c.zoom)) * k);
    return true;
  }

  /** Keeps the map on screen: a small map stays centred, a large one does not scroll away. */
  private clampTarget(): void {
    if (!this.map) return;
    const t = this.camTarget;
    const [lo, hi] = this.zoomLimits();
    t.zoom = Math.min(hi, Math.max(lo, t.zoom));
    const halfW = this.cssW / 2 / t.zoom, halfH = this.cssH / 2 / t.zoom;
    const W = this.map.width, H = this.map.height;
    t.x = halfW * 2 >= W ? W / 2 : Math.min(W - halfW * 0.5, Math.max(halfW * 0.5, t.x));
    t.y = halfH * 2 >= H ? H / 2 : Math.min(H - halfH * 0.5, Math.max(halfH * 0.5, t.y));
  }

  jumpCamera(): void {
    this.clampTarget();
    this.cam = { ...this.camTarget };
    this.invalidate();
  }

  private draw(now: number): boolean {
    const ctx = this.ctx;
    const { dpr, cssW, cssH } = this;
    const c = this.cam;
    let busy = false;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    if (!this.map) {
      ctx.fillStyle = this.dark ? "#1b2225" : "#e9e3d8";
      ctx.fillRect(0, 0, this.canvas.width, this.canvas.height);
      return false;
    }
    const z = c.zoom;
    const view = { x0: c.x - cssW / 2 / z, y0: c.y - cssH / 2 / z, x1: c.x + cssW / 2 / z, y1: c.y + cssH / 2 / z };
    const key = `${c.x},${c.y},${z},${this.layer.width},${this.layer.height}`;
    if (this.layerDirty || key !== this.layerKey) {
      this.layerKey = key;
      this.layerDirty = false;
      this.drawLayer(view, z);
    }
    ctx.drawImage(this.layer, 0, 0);
    ctx.setTransform(dpr * z, 0, 0, dpr * z, dpr * (cssW / 2 - c.x * z), dpr * (cssH / 2 - c.y * z));
    this.drawVoiceRange(ctx, z);
    if (this.walkTarget) this.drawTarget(ctx, this.walkTarget, z);
    // From here on draw in screen pixels so that avatars and text stay readable at any zoom.
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    const r = Math.min(26, Math.max(10, 19 * Math.sqrt(z)));
    const showNames = r >= 13 || this.people.size <= 40;
    const margin = 60 / z;
    // Nearer the bottom is nearer the viewer; you are always drawn on top.
    const order = [...this.people.values()].sort((a, b) => (a.id === this.meId ? 1 : b.id === this.meId ? -1 : a.ry - b.ry));
    for (const p of order) {
      if (p.rx < view.x0 - margin || p.rx > view.x1 + margin || p.ry < view.y0 - margin || p.ry > view.y1 + margin) continue;
      const sx = (p.rx - c.x) * z + cssW / 2;
      const sy = (p.ry - c.y) * z + cssH / 2;
      busy = this.drawPerson(ctx, p, sx, sy, r, showNames || p.id === this.meId, now) || busy;
    }
    return busy;
  }

  /** The parts that only change with the camera or the map: floor, picture, zones, labels. */
  private drawLayer(view: { x0: number; y0: number; x1: number; y1: number }, z: number): void {
    const ctx = this.layer.getContext("2d", { alpha: false })!;
    const { dpr, cssW, cssH } = this;
    const c = this.cam;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.fillStyle = this.dark ? "#1b2225" : "#e9e3d8";
    ctx.fillRect(0, 0, this.layer.width, this.layer.height);
    ctx.setTransform(dpr * z, 0, 0, dpr * z, dpr * (cssW / 2 - c.x * z), dpr * (cssH / 2 - c.y * z));
    // Floor: plain paper until (or unless) the picture is there.
    ctx.fillStyle = this.dark ? "#2a3236" : "#f6f1e7";
    ctx.fillRect(0, 0, this.map!.width, this.map!.height);
    ctx.imageSmoothingEnabled = true;
    this.background?.draw(ctx, dpr * z, view);
    if (this.background?.failed) this.drawGrid(ctx, view);
    this.drawZones(ctx, view, z);
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    this.drawZoneLabels(ctx, view, z);
  }

  private drawGrid(ctx: CanvasRenderingContext2D, v: { x0: number; y0: number; x1: number; y1: number }): void {
    const step = 100;
    ctx.strokeStyle = this.dark ? "rgba(255,255,255,0.06)" : "rgba(60,70,75,0.07)";
    ctx.lineWidth = 1 / this.cam.zoom;
    ctx.beginPath();
    for (let x = Math.max(0, Math.floor(v.x0 / step) * step); x <= Math.min(this.map!.width, v.x1); x += step) {
      ctx.moveTo(x, Math.max(0, v.y0));
      ctx.lineTo(x, Math.min(this.map!.height, v.y1));
    }
    for (let y = Math.max(0, Math.floor(v.y0 / step) * step); y <= Math.min(this.map!.height, v.y1); y += step) {
      ctx.moveTo(Math.max(0, v.x0), y);
      ctx.lineTo(Math.min(this.map!.width, v.x1), y);
    }
    ctx.stroke();
  }

  private drawZones(ctx: CanvasRenderingContext2D, v: { x0: number; y0: number; x1: number; y1: number }, z: number): void {
    ctx.lineWidth = 1.5 / z;
    ctx.setLineDash([6 / z, 4 / z]);
    for (const zone of this.map!.zones) {
      if (zone.hide_overlay || zone.type === "spawn") continue;
      const pts = corners(zone);
      let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
      for (const p of pts) {
        if (p.x < x0) x0 = p.x;
        if (p.x > x1) x1 = p.x;
        if (p.y < y0) y0 = p.y;
        if (p.y > y1) y1 = p.y;
      }
      if (x1 < v.x0 || x0 > v.x1 || y1 < v.y0 || y0 > v.y1) continue;
      const s = ZONE_STYLE[zone.type];
      ctx.beginPath();
      ctx.moveTo(pts[0].x, pts[0].y);
      for (let i = 1; i < pts.length; i++) ctx.lineTo(pts[i].x, pts[i].y);
      ctx.closePath();
      ctx.fillStyle = s.fill;
      ctx.fill();
      if (zone.type !== "wall") {
        ctx.strokeStyle = s.line;
        ctx.stroke();
      }
    }
    ctx.setLineDash([]);
  }

  private drawZoneLabels(ctx: CanvasRenderingContext2D, v: { x0: number; y0: number; x1: number; y1: number }, z: number): void {
    const c = this.cam;
    for (const { zone, at, box } of this.zoneLabels) {
      if (box[2] < v.x0 || box[0] > v.x1 || box[3] < v.y0 || box[1] > v.y1) continue;
      // A label wider than its zone on screen would only clutter the map.
      const zoneW = (box[2] - box[0]) * z;
      const label = this.label(`z:${zone.type}:${zone.label}`, zone.label, ZONE_STYLE[zone.type].text, 12, "zone");
      if (label.width / this.dpr > zoneW * 1.3 && zoneW < 60) continue;
      const sx = (at.x - c.x) * z + this.cssW / 2;
      const sy = (box[1] - c.y) * z + this.cssH / 2;
      const lw = label.width / this.dpr, lh = label.height / this.dpr;
      const y = Math.max(sy + 4, Math.min(sy + 4, sy + (box[3] - box[1]) * z - lh));
      const marker = zone.type === "iframe" ? OBJ_GUIDE : zone.type === "announcement" ? OBJ_STAGE : -1;
      if (marker >= 0 && this.objects.complete && this.objects.naturalWidth) {
        ctx.drawImage(this.objects, marker * SPRITE, 0, SPRITE, SPRITE, sx - lw / 2 - 18, y + lh / 2 - 8, 16, 16);
      }
      ctx.drawImage(label, sx - lw / 2, y, lw, lh);
    }
  }

  private drawVoiceRange(ctx: CanvasRenderingContext2D, z: number): void {
    const me = this.people.get(this.meId);
    if (!me || !this.map || this.map.voice_radius <= 0) return;
    ctx.beginPath();
    ctx.arc(me.rx, me.ry, this.map.voice_radius, 0, Math.PI * 2);
    ctx.fillStyle = this.dark ? "rgba(124,196,171,0.06)" : "rgba(79,143,122,0.06)";
    ctx.fill();
    ctx.lineWidth = 1.5 / z;
    ctx.strokeStyle = this.dark ? "rgba(124,196,171,0.35)" : "rgba(79,143,122,0.35)";
    ctx.stroke();
  }

  private drawTarget(ctx: CanvasRenderingContext2D, p: Point, z: number): void {
    ctx.beginPath();
    ctx.arc(p.x, p.y, 9 / z, 0, Math.PI * 2);
    ctx.lineWidth = 2.5 / z;
    ctx.strokeStyle = "rgba(79,143,122,0.85)";
    ctx.stroke();
  }

  private drawPerson(ctx: CanvasRenderingContext2D, p: Person, x: number, y: number, r: number, withName: boolean, now: number): boolean {
    let busy = false;
    const me = p.id === this.meId;
    if (me) {
      ctx.beginPath();
      ctx.arc(x, y, r + 4, 0, Math.PI * 2);
      ctx.fillStyle = "rgba(255,253,248,0.9)";
      ctx.fill();
      ctx.lineWidth = 2.5;
      ctx.strokeStyle = "#4f8f7a";
      ctx.stroke();
    }
    if (p.speaking) {
      ctx.beginPath();
      ctx.arc(x, y, r + (me ? 7.5 : 5), 0, Math.PI * 2);
      ctx.lineWidth = 3;
      ctx.strokeStyle = this.dark ? "rgba(140,220,180,0.95)" : "rgba(46,150,104,0.95)";
      ctx.stroke();
    }
    if (p.picture) {
      ctx.drawImage(p.picture, x - r, y - r, r * 2, r * 2);
    } else if (this.avatars.complete && this.avatars.naturalWidth) {
      // By name, so a reconnect (a new id) keeps the same look.
      const i = spriteIndex(p.name);
      // The sprite's body sits a little below the cell's centre.
      ctx.drawImage(this.avatars, i * SPRITE, 0, SPRITE, SPRITE, x - r * 1.45, y - r * 1.55, r * 2.9, r * 2.9);
    } else {
      ctx.beginPath();
      ctx.arc(x, y, r, 0, Math.PI * 2);
      ctx.fillStyle = "#7fb7a4";
      ctx.fill();
    }
    if (this.objects.complete && this.objects.naturalWidth) {
      if (p.muted && r >= 12) {
        const m = r * 0.7;
        ctx.drawImage(this.objects, OBJ_MUTED * SPRITE, 0, SPRITE, SPRITE, x + r * 0.55, y + r * 0.3, m, m);
      }
      // A still mark: no frames while it shows; `markChatting` asks for one when it goes.
      if (p.chatUntil > now) ctx.drawImage(this.objects, OBJ_CHAT * SPRITE, 0, SPRITE, SPRITE, x + r * 0.4, y - r * 2.1, r * 1.2, r * 1.2);
      if (p.reaction) {
        const age = now - p.reaction.t0;
        if (age >= REACTION_MS) p.reaction = null;
        else {
          const k = age / REACTION_MS;
          const rise = this.reducedMotion ? 0 : k * r * 1.6;
          const s = r * 1.5 * (this.reducedMotion ? 1 : Math.min(1, 0.6 + k * 4));
          ctx.globalAlpha = k < 0.75 ? 1 : (1 - k) * 4;
          ctx.drawImage(this.objects, REACTION_INDEX[p.reaction.kind] * SPRITE, 0, SPRITE, SPRITE, x - s / 2, y - r * 1.4 - s - rise, s, s);
          ctx.globalAlpha = 1;
          busy = true;
        }
      }
    }
    if (withName) {
      const label = this.label(`n:${me ? 1 : 0}:${p.name}`, p.name, me ? "#24584a" : "#2f3a3f", 12, me ? "me" : "name");
      const lw = label.width / this.dpr, lh = label.height / this.dpr;
      ctx.drawImage(label, x - lw / 2, y + r + 3, lw, lh);
    }
    return busy;
  }

  /** Text drawn once into a small canvas and reused: 200 names cost 200 image copies. */
  private label(key: string, text: string, color: string, size: number, kind: "name" | "me" | "zone"): HTMLCanvasElement {
    const cached = this.labels.get(key);
    if (cached) return cached;
    if (this.labels.size > 600) this.labels.clear();
    const c = document.createElement("canvas");
    const ctx = c.getContext("2d")!;
    const font = `${kind === "zone" ? 600 : 500} ${size}px "Hiragino Sans", "Noto Sans JP", "Noto Sans CJK JP", "Yu Gothic UI", sans-serif`;
    ctx.font = font;
    const w = Math.ceil(ctx.measureText(text).width) + 12;
    const hgt = size + 8;
    c.width = w * this.dpr;
    c.height = hgt * this.dpr;
    ctx.scale(this.dpr, this.dpr);
    ctx.font = font;
    ctx.fillStyle = kind === "me" ? "rgba(234,245,240,0.95)" : kind === "zone" ? "rgba(255,253,248,0.82)" : "rgba(255,253,248,0.88)";
    roundRect(ctx, 0, 0, w, hgt, hgt / 2);
    ctx.fill();
    ctx.fillStyle = color;
    ctx.textBaseline = "middle";
    ctx.fillText(text, 6, hgt / 2 + 0.5);
    this.labels.set(key, c);
    return c;
  }
}

function roundRect(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, r: number): void {
  ctx.beginPath();
  ctx.moveTo(x + r, y);
  ctx.arcTo(x + w, y, x + w, y + h, r);
  ctx.arcTo(x + w, y + h, x, y + h, r);
  ctx.arcTo(x, y + h, x, y, r);
  ctx.arcTo(x, y, x + w, y, r);
  ctx.closePath();
}

/** An uploaded avatar drawn once into a round picture. */
export function roundPicture(src: string, done: (c: HTMLCanvasElement | null) => void): void {
  if (!src) return done(null);
  const img = new Image();
  img.onload = () => {
    const size = 96;
    const c = document.createElement("canvas");
    c.width = c.height = size;
    const ctx = c.getContext("2d")!;
    ctx.beginPath();
    ctx.arc(size / 2, size / 2, size / 2 - 2, 0, Math.PI * 2);
    ctx.save();
    ctx.clip();
    ctx.drawImage(img, 0, 0, size, size);
    ctx.restore();
    ctx.lineWidth = 3;
    ctx.strokeStyle = "#fffdf8";
    ctx.stroke();
    done(c);
  };
  img.onerror = () => {
    console.warn("[velmora] an avatar picture did not decode");
    done(null);
  };
  img.src = `data:image/jpeg;base64,${src}`;
}
