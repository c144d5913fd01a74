// Your own movement: keys and click/tap paths, walls predicted locally, and moves sent to
// the server as binary frames at most ten times a second.
import { PathFinder, blocked, clampToMap, stepWithWalls } from "./geometry";
import { MoveEncoder, type MapSpec, type Point } from "./protocol";

const SPEED = 300; // map units per second
const SEND_INTERVAL = 100;

const KEY_DIRS: Record<string, [number, number]> = {
  ArrowUp: [0, -1], KeyW: [0, -1],
  ArrowDown: [0, 1], KeyS: [0, 1],
  ArrowLeft: [-1, 0], KeyA: [-1, 0],
  ArrowRight: [1, 0], KeyD: [1, 0],
};

export function isMoveKey(code: string): boolean {
  return code in KEY_DIRS;
}

export class Walker {
  pos: Point = { x: 0, y: 0 };
  muted = true;
  private keys = new Set<string>();
  private path: Point[] = [];
  private map: MapSpec | null = null;
  private finder: PathFinder | null = null;
  private encoder = new MoveEncoder();
  private lastSent = 0;
  private sentPos: Point | null = null;
  private trailing = 0;

  constructor(
    private readonly send: (frame: Uint8Array) => void,
    private readonly wake: () => void,
  ) {}

  setMap(map: MapSpec): void {
    this.map = map;
    this.finder = null;
  }

  /** A new connection: the server knows nothing of our base yet. */
  resetWire(): void {
    this.encoder.reset();
    this.sentPos = null;
  }

  place(p: Point): void {
    this.pos = { ...p };
    this.path = [];
  }

  get target(): Point | null {
    return this.path.length ? this.path[this.path.length - 1] : null;
  }

  get moving(): boolean {
    return this.keys.size > 0 || this.path.length > 0;
  }

  keyDown(code: string): boolean {
    if (!isMoveKey(code)) return false;
    this.keys.add(code);
    this.path = [];
    this.wake();
    return true;
  }

  keyUp(code: string): void {
    this.keys.delete(code);
  }

  releaseKeys(): void {
    this.keys.clear();
  }

  /** Walk to a point, around walls. Returns false when there is no way there. */
  walkTo(goal: Point): boolean {
    if (!this.map) return false;
    if (!this.finder) this.finder = new PathFinder(this.map);
    const path = this.finder.find(this.pos, clampToMap(this.map, goal));
    this.path = path;
    this.wake();
    return path.length > 0;
  }

  /** A sequence of points to cover at once (returning to a place after a reconnect). */
  route(goal: Point): Point[] {
    if (!this.map) return [];
    if (!this.finder) this.finder = new PathFinder(this.map);
    return this.finder.find(this.pos, goal);
  }

  stop(): void {
    this.path = [];
    this.keys.clear();
  }

  /** Advances by dt milliseconds; returns true while still moving. */
  tick(dt: number, now: number): boolean {
    const map = this.map;
    if (!map) return false;
    let dist = (SPEED * dt) / 1000;
    if (this.keys.size) {
      let dx = 0, dy = 0;
      for (const k of this.keys) {
        dx += KEY_DIRS[k][0];
        dy += KEY_DIRS[k][1];
      }
      const len = Math.hypot(dx, dy);
      if (len > 0) {
        const next = stepWithWalls(map, this.pos, { x: this.pos.x + (dx / len) * dist, y: this.pos.y + (dy / len) * dist });
        this.pos = next;
      }
    } else {
      while (dist > 0 && this.path.length) {
        const t = this.path[0];
        const d = Math.hypot(t.x - this.pos.x, t.y - this.pos.y);
        let next: Point;
        if (d <= dist) {
          next = t;
          this.path.shift();
          dist -= d;
        } else {
          next = { x: this.pos.x + ((t.x - this.pos.x) / d) * dist, y: this.pos.y + ((t.y - this.pos.y) / d) * dist };
          dist = 0;
        }
        if (blocked(map, this.pos, next)) {
          this.path = [];
          break;
        }
        this.pos = next;
      }
    }
    this.maybeSend(now);
    return this.moving;
  }

  /** Sends the position when it changed, at most every 100 ms; the last one always goes. */
  private maybeSend(now: number): void {
    const p = this.pos;
    if (this.sentPos && this.sentPos.x === p.x && this.sentPos.y === p.y) return;
    const wait = SEND_INTERVAL - (now - this.lastSent);
    if (wait <= 0) {
      this.flush(now);
    } else if (!this.trailing) {
      this.trailing = window.setTimeout(() => {
        this.trailing = 0;
        this.maybeSend(performance.now());
      }, wait);
    }
  }

  flush(now = performance.now()): void {
    this.lastSent = now;
    this.sentPos = { ...this.pos };
    this.send(this.encoder.encode(this.muted, this.pos.x, this.pos.y));
  }

  /** The server put us somewhere else (a wall, a map change): stop and take its word. */
  corrected(p: Point): void {
    this.pos = { ...p };
    this.sentPos = { ...p };
    this.path = [];
  }
}
