// The map's background: one picture (rasterised once), or a tile pyramid chosen by zoom,
// with the small preview underneath until the real thing arrives.
import type { MapSpec } from "./protocol";

export type Drawable = HTMLImageElement | HTMLCanvasElement;

/** The preview picture the client carries for a stock background (the server's rule). */
export function stockPreview(background: string): string | null {
  if (!background.startsWith("stock-")) return null;
  if (background === "stock-blank.svg" || !background.endsWith(".svg")) return background;
  return background.slice(0, -4) + ".webp";
}

export function mapAssetURL(mapId: string, name: string): string {
  return `/maps/${name.split("/").map(encodeURIComponent).join("/")}?map=${encodeURIComponent(mapId)}`;
}

interface Tile {
  img: HTMLImageElement;
  ready: boolean;
  failed: boolean;
  used: number;
}

const MAX_TILES = 160;
/** Pictures are rasterised once, at most this many pixels on the long side. */
const RASTER_LIMIT = 4096;

export class Background {
  preview: Drawable | null = null;
  full: Drawable | null = null;
  failed = false;
  readonly tiled: boolean;
  readonly edge: number;
  readonly ext: string;
  readonly top: number;
  private tiles = new Map<string, Tile>();
  private frame = 0;
  private disposed = false;

  constructor(
    readonly mapId: string,
    readonly spec: MapSpec,
    private readonly changed: () => void,
  ) {
    const stock = spec.background.startsWith("stock-");
    this.tiled = (spec.tile_width ?? 0) > 0 && (spec.tile_height ?? 0) > 0;
    this.edge = stock ? 1024 : 512;
    this.ext = stock ? "webp" : "png";
    const longest = Math.max(spec.tile_width ?? 0, spec.tile_height ?? 0);
    this.top = this.tiled ? Math.max(0, Math.ceil(Math.log2(longest / this.edge) - 1e-9)) : 0;
    const preview = stockPreview(spec.background);
    if (preview) this.load(`/assets/${preview}`, (img) => (this.preview = img), () => {});
    if (this.tiled) {
      // The overview tile stands in for everything until finer tiles arrive.
      this.tile(this.top, 0, 0);
    } else if (/\.pdf$/i.test(spec.background)) {
      this.fail(`PDF backgrounds are drawn by the page renderer: ${spec.background}`);
    } else if (spec.background) {
      this.load(mapAssetURL(mapId, spec.background), (img) => (this.full = rasterise(img, spec)), () => this.fail(`background ${spec.background} did not load`));
    } else this.fail("map has no background");
  }

  dispose(): void {
    this.disposed = true;
    for (const t of this.tiles.values()) t.img.src = "";
    this.tiles.clear();
  }

  private fail(reason: string): void {
    this.failed = true;
    console.warn(`[velmora] ${reason}; drawing a plain floor instead`);
    this.changed();
  }

  private load(url: string, ok: (img: HTMLImageElement) => void, bad: () => void): void {
    const img = new Image();
    img.decoding = "async";
    img.onload = () => {
      if (this.disposed) return;
      ok(img);
      this.changed();
    };
    img.onerror = () => !this.disposed && bad();
    img.src = url;
  }

  private tile(level: number, col: number, row: number): Tile {
    const key = `${level}-${col}-${row}`;
    let t = this.tiles.get(key);
    if (!t) {
      const img = new Image();
      img.decoding = "async";
      const tile: Tile = { img, ready: false, failed: false, used: this.frame };
      img.onload = () => {
        tile.ready = true;
        if (!this.disposed) this.changed();
      };
      img.onerror = () => {
        tile.failed = true;
        if (level === this.top && !this.disposed) this.fail(`overview tile ${key} did not load`);
      };
      img.src = mapAssetURL(this.mapId, `${this.spec.background}.tiles/${key}.${this.ext}`);
      this.tiles.set(key, tile);
      t = tile;
      if (this.tiles.size > MAX_TILES) this.evict();
    }
    t.used = this.frame;
    return t;
  }

  private evict(): void {
    const old = [...this.tiles.entries()].filter(([k]) => !k.startsWith(`${this.top}-`)).sort((a, b) => a[1].used - b[1].used);
    for (const [k, t] of old.slice(0, old.length - MAX_TILES / 2)) {
      if (t.used === this.frame) continue;
      t.img.src = "";
      this.tiles.delete(k);
    }
  }

  /**
   * Draws into a context already transformed to map units. `pxPerUnit` is device pixels per
   * map unit; the visible rectangle is in map units.
   */
  draw(ctx: CanvasRenderingContext2D, pxPerUnit: number, view: { x0: number; y0: number; x1: number; y1: number }): void {
    this.frame++;
    const { width: W, height: H } = this.spec;
    if (!this.tiled) {
      const pic = this.full ?? this.preview;
      if (pic) ctx.drawImage(pic, 0, 0, W, H);
      return;
    }
    const tw = this.spec.tile_width!, th = this.spec.tile_height!;
    const sx = W / tw, sy = H / th; // map units per level-0 pixel
    // Finest level whose pixels are still at least as fine as the screen's.
    const devPerLevel0 = pxPerUnit * sx;
    let level = Math.floor(Math.log2(1 / devPerLevel0));
    level = Math.max(0, Math.min(this.top, level));
    const overview = this.tile(this.top, 0, 0);
    if (overview.ready) this.drawTile(ctx, overview, this.top, 0, 0, sx, sy, tw, th);
    else if (this.preview) ctx.drawImage(this.preview, 0, 0, W, H);
    for (let l = Math.min(this.top - 1, level + 1); l >= level; l--) {
      const span = this.edge * 2 ** l; // level-0 pixels per tile
      const c0 = Math.max(0, Math.floor(view.x0 / sx / span)), c1 = Math.min(Math.ceil(tw / span) - 1, Math.floor(view.x1 / sx / span));
      const r0 = Math.max(0, Math.floor(view.y0 / sy / span)), r1 = Math.min(Math.ceil(th / span) - 1, Math.floor(view.y1 / sy / span));
      if ((c1 - c0 + 1) * (r1 - r0 + 1) > 64) continue;
      for (let r = r0; r <= r1; r++) {
        for (let c = c0; c <= c1; c++) {
          // The coarser level is drawn only where it is already loaded: it fills gaps.
          const t = l === level ? this.tile(l, c, r) : this.tiles.get(`${l}-${c}-${r}`);
          if (t?.ready) this.drawTile(ctx, t, l, c, r, sx, sy, tw, th);
        }
      }
    }
  }

  private drawTile(ctx: CanvasRenderingContext2D, t: Tile, level: number, c: number, r: number, sx: number, sy: number, tw: number, th: number): void {
    const span = this.edge * 2 ** level;
    const x = c * span, y = r * span;
    const w = Math.min(span, tw - x), hgt = Math.min(span, th - y);
    // Overlap by a fraction of a unit so seams do not show between tiles.
    ctx.drawImage(t.img, x * sx, y * sy, w * sx + 0.5, hgt * sy + 0.5);
  }
}

function rasterise(img: HTMLImageElement, spec: MapSpec): Drawable {
  const scale = Math.min(1.5 * (window.devicePixelRatio || 1), RASTER_LIMIT / Math.max(spec.width, spec.height));
  const c = document.createElement("canvas");
  c.width = Math.max(1, Math.round(spec.width * scale));
  c.height = Math.max(1, Math.round(spec.height * scale));
  const ctx = c.getContext("2d");
  if (!ctx) return img;
  ctx.drawImage(img, 0, 0, c.width, c.height);
  return c;
}
