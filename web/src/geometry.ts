// The same geometry rules as the server, so the client predicts walls, zones and who can
// hear whom before the server answers.
import type { MapSpec, Point, Zone } from "./protocol";

const EPS = 1e-8;

export function orient(a: Point, b: Point, c: Point): number {
  return (b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y);
}

export function on(a: Point, b: Point, p: Point): boolean {
  return (
    Math.abs((p.y - a.y) * (b.x - a.x) - (p.x - a.x) * (b.y - a.y)) < EPS &&
    Math.min(a.x, b.x) <= p.x &&
    p.x <= Math.max(a.x, b.x) &&
    Math.min(a.y, b.y) <= p.y &&
    p.y <= Math.max(a.y, b.y)
  );
}

export function crosses(a: Point, b: Point, c: Point, d: Point): boolean {
  if (on(a, b, c) || on(a, b, d) || on(c, d, a) || on(c, d, b)) return true;
  return orient(a, b, d) * orient(a, b, c) < 0 && orient(c, d, b) * orient(c, d, a) < 0;
}

export function corners(z: Zone): Point[] {
  if (z.points && z.points.length > 0) return z.points;
  return [
    { x: z.x, y: z.y },
    { x: z.x + z.w, y: z.y },
    { x: z.x + z.w, y: z.y + z.h },
    { x: z.x, y: z.y + z.h },
  ];
}

export function contains(z: Zone, p: Point): boolean {
  const c = corners(z);
  let inside = false;
  for (let i = 0; i < c.length; i++) {
    const a = c[i];
    const b = c[(i + 1) % c.length];
    if (on(a, b, p)) return true;
    if (a.y > p.y !== b.y > p.y) {
      const x = ((b.x - a.x) * (p.y - a.y)) / (b.y - a.y) + a.x;
      if (p.x < x) inside = !inside;
    }
  }
  return inside;
}

function wallBlocks(z: Zone, a: Point, b: Point): boolean {
  if (contains(z, a) || contains(z, b)) return true;
  const c = corners(z);
  for (let i = 0; i < c.length; i++) {
    if (crosses(a, b, c[i], c[(i + 1) % c.length])) return true;
  }
  return false;
}

/** True when the straight move from a to b touches a wall. */
export function blocked(map: MapSpec | null, a: Point, b: Point): boolean {
  if (!map) return false;
  for (const z of map.zones) {
    if (z.type === "wall" && wallBlocks(z, a, b)) return true;
  }
  return false;
}

/** A point well inside the zone: the middle of its widest horizontal run. */
export function interior(z: Zone): Point {
  const c = corners(z);
  const ys = c.map((p) => p.y).sort((a, b) => a - b);
  let best: { w: number; p: Point } | null = null;
  for (let j = 1; j < ys.length; j++) {
    if (ys[j - 1] === ys[j]) continue;
    const ym = (ys[j - 1] + ys[j]) / 2;
    const xs: number[] = [];
    for (let i = 0; i < c.length; i++) {
      const a = c[i];
      const b = c[(i + 1) % c.length];
      if (a.y > ym !== b.y > ym) xs.push(((b.x - a.x) * (ym - a.y)) / (b.y - a.y) + a.x);
    }
    xs.sort((a, b) => a - b);
    for (let k = 0; k + 1 < xs.length; k += 2) {
      const w = xs[k + 1] - xs[k];
      if (w > 0 && (!best || w > best.w)) best = { w, p: { x: (xs[k] + xs[k + 1]) / 2, y: ym } };
    }
  }
  return best ? best.p : { x: 0, y: 0 };
}

/** The zone a participant stands in, as the server names it. */
export function detectZone(map: MapSpec | null, p: Point): Zone | null {
  if (!map) return null;
  for (const z of map.zones) {
    if (z.type !== "spawn" && z.type !== "wall" && contains(z, p)) return z;
  }
  return null;
}

export function voiceZone(map: MapSpec, p: Point): Zone | null {
  for (const z of map.zones) {
    if ((z.type === "announcement" || z.type === "discussion") && contains(z, p)) return z;
  }
  return null;
}

/** Whether a listener at `to` hears (and reads the chat of) a speaker at `from`. */
export function inVoiceRange(map: MapSpec, from: Point, to: Point): boolean {
  const zf = voiceZone(map, from);
  const zt = voiceZone(map, to);
  if (zf?.type === "announcement") return true;
  if (zt?.type === "announcement") return false;
  if (zf?.type !== "discussion") return Math.hypot(from.x - to.x, from.y - to.y) < map.voice_radius;
  return zt?.type === "discussion" && zt.id === zf.id;
}

export function clampToMap(map: MapSpec, p: Point): Point {
  return {
    x: Math.min(Math.max(p.x, 0), Math.max(map.width, 0)),
    y: Math.min(Math.max(p.y, 0), Math.max(map.height, 0)),
  };
}

/**
 * Walking with keys: the step itself, or sliding along one axis when a wall is in the way,
 * or standing still.
 */
export function stepWithWalls(map: MapSpec, from: Point, to: Point): Point {
  const target = clampToMap(map, to);
  if (!blocked(map, from, target)) return target;
  const alongX = { x: target.x, y: from.y };
  if ((alongX.x !== from.x) && !blocked(map, from, alongX)) return alongX;
  const alongY = { x: from.x, y: target.y };
  if ((alongY.y !== from.y) && !blocked(map, from, alongY)) return alongY;
  return from;
}

/**
 * Path finding on a coarse grid of free cells (A* with 8 neighbours), then shortened to the
 * fewest straight legs that the wall test allows. The grid is built once per map.
 */
export class PathFinder {
  readonly cell: number;
  readonly cols: number;
  readonly rows: number;
  private free: Uint8Array;

  constructor(private readonly map: MapSpec) {
    const cells = 90000;
    this.cell = Math.max(6, Math.ceil(Math.sqrt((map.width * map.height) / cells)));
    this.cols = Math.max(1, Math.ceil(map.width / this.cell));
    this.rows = Math.max(1, Math.ceil(map.height / this.cell));
    this.free = new Uint8Array(this.cols * this.rows).fill(1);
    for (const z of map.zones) if (z.type === "wall") this.markWall(z);
  }

  private markWall(z: Zone): void {
    const c = corners(z);
    let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
    for (const p of c) {
      x0 = Math.min(x0, p.x); y0 = Math.min(y0, p.y);
      x1 = Math.max(x1, p.x); y1 = Math.max(y1, p.y);
    }
    const s = this.cell;
    const ci0 = Math.max(0, Math.floor(x0 / s) - 1), ci1 = Math.min(this.cols - 1, Math.floor(x1 / s) + 1);
    const ri0 = Math.max(0, Math.floor(y0 / s) - 1), ri1 = Math.min(this.rows - 1, Math.floor(y1 / s) + 1);
    for (let r = ri0; r <= ri1; r++) {
      for (let col = ci0; col <= ci1; col++) {
        // A cell is closed when a wall covers its centre or passes through it.
        const bx = col * s, by = r * s;
        const box = [{ x: bx, y: by }, { x: bx + s, y: by }, { x: bx + s, y: by + s }, { x: bx, y: by + s }];
        const centre = { x: bx + s / 2, y: by + s / 2 };
        let hit = contains(z, centre);
        for (let i = 0; !hit && i < 4; i++) hit = wallBlocks(z, box[i], box[(i + 1) % 4]);
        if (hit) this.free[r * this.cols + col] = 0;
      }
    }
  }

  private centre(i: number): Point {
    return { x: ((i % this.cols) + 0.5) * this.cell, y: (Math.floor(i / this.cols) + 0.5) * this.cell };
  }

  private index(p: Point): number {
    const c = Math.min(this.cols - 1, Math.max(0, Math.floor(p.x / this.cell)));
    const r = Math.min(this.rows - 1, Math.max(0, Math.floor(p.y / this.cell)));
    return r * this.cols + c;
  }

  /** The free cell nearest to p (breadth-first), or -1 when the map is all wall. */
  private nearestFree(p: Point): number {
    const start = this.index(p);
    if (this.free[start]) return start;
    const seen = new Uint8Array(this.free.length);
    const queue = [start];
    seen[start] = 1;
    for (let q = 0; q < queue.length; q++) {
      const i = queue[q];
      if (this.free[i]) return i;
      const c = i % this.cols, r = Math.floor(i / this.cols);
      for (const [dc, dr] of [[1, 0], [-1, 0], [0, 1], [0, -1]]) {
        const nc = c + dc, nr = r + dr;
        if (nc < 0 || nr < 0 || nc >= this.cols || nr >= this.rows) continue;
        const n = nr * this.cols + nc;
        if (!seen[n]) { seen[n] = 1; queue.push(n); }
      }
    }
    return -1;
  }

  /**
   * Waypoints from `from` to (near) `to`, excluding `from`; empty when there is no way.
   * When `to` lies in a wall the walk ends at the nearest reachable free place.
   */
  find(from: Point, to: Point): Point[] {
    const map = this.map;
    const goalPoint = clampToMap(map, to);
    if (!blocked(map, from, goalPoint)) return [goalPoint];
    const s = this.index(from);
    const g = this.nearestFree(goalPoint);
    if (g < 0) return [];
    const target = blocked(map, goalPoint, goalPoint) ? this.centre(g) : goalPoint;
    const cells = this.search(this.free[s] ? s : this.nearestFree(from), g);
    if (!cells) return [];
    const pts = cells.map((i) => this.centre(i));
    pts.push(target);
    return this.shorten(from, pts);
  }

  private search(start: number, goal: number): number[] | null {
    if (start < 0) return null;
    const n = this.free.length;
    const cost = new Float64Array(n).fill(Infinity);
    const from = new Int32Array(n).fill(-1);
    const closed = new Uint8Array(n);
    const heap = new MinHeap();
    const gc = goal % this.cols, gr = Math.floor(goal / this.cols);
    const h = (i: number) => {
      const dc = Math.abs((i % this.cols) - gc), dr = Math.abs(Math.floor(i / this.cols) - gr);
      return Math.max(dc, dr) + (Math.SQRT2 - 1) * Math.min(dc, dr);
    };
    cost[start] = 0;
    heap.push(start, h(start));
    while (heap.size > 0) {
      const i = heap.pop();
      if (i === goal) break;
      if (closed[i]) continue;
      closed[i] = 1;
      const c = i % this.cols, r = Math.floor(i / this.cols);
      for (let dr = -1; dr <= 1; dr++) {
        for (let dc = -1; dc <= 1; dc++) {
          if (!dc && !dr) continue;
          const nc = c + dc, nr = r + dr;
          if (nc < 0 || nr < 0 || nc >= this.cols || nr >= this.rows) continue;
          const j = nr * this.cols + nc;
          if (!this.free[j] || closed[j]) continue;
          // No cutting corners between two closed cells.
          if (dc && dr && (!this.free[r * this.cols + nc] || !this.free[nr * this.cols + c])) continue;
          const ng = cost[i] + (dc && dr ? Math.SQRT2 : 1);
          if (ng < cost[j]) {
            cost[j] = ng;
            from[j] = i;
            heap.push(j, ng + h(j));
          }
        }
      }
    }
    if (start !== goal && from[goal] < 0) return null;
    const path: number[] = [];
    for (let i = goal; i !== -1; i = from[i]) path.push(i);
    return path.reverse();
  }

  /** Keeps only the waypoints needed: from each point, the farthest one in plain sight. */
  private shorten(from: Point, pts: Point[]): Point[] {
    const out: Point[] = [];
    let cur = from;
    let i = 0;
    while (i < pts.length) {
      let far = i;
      for (let j = pts.length - 1; j > i; j--) {
        if (!blocked(this.map, cur, pts[j])) { far = j; break; }
      }
      out.push(pts[far]);
      cur = pts[far];
      i = far + 1;
    }
    return out;
  }
}

class MinHeap {
  private items: number[] = [];
  private keys: number[] = [];

  get size(): number {
    return this.items.length;
  }

  push(item: number, key: number): void {
    const items = this.items, keys = this.keys;
    let i = items.length;
    items.push(item);
    keys.push(key);
    while (i > 0) {
      const p = (i - 1) >> 1;
      if (keys[p] <= key) break;
      items[i] = items[p]; keys[i] = keys[p];
      i = p;
    }
    items[i] = item; keys[i] = key;
  }

  pop(): number {
    const items = this.items, keys = this.keys;
    const top = items[0];
    const lastItem = items.pop()!;
    const lastKey = keys.pop()!;
    if (items.length > 0) {
      let i = 0;
      for (;;) {
        const l = 2 * i + 1, r = l + 1;
        let m = i;
        let mk = lastKey;
        if (l < items.length && keys[l] < mk) { m = l; mk = keys[l]; }
        if (r < items.length && keys[r] < mk) { m = r; }
        if (m === i) break;
        items[i] = items[m]; keys[i] = keys[m];
        i = m;
      }
      items[i] = lastItem; keys[i] = lastKey;
    }
    return top;
  }
}
