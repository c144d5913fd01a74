// Zone geometry, written to give exactly the answers the server gives: same tolerances,
// same boundary rules. The generator refuses to write a map the server would refuse.

const EPS = 1e-8;

export function corners(z) {
  if (z.points && z.points.length) return z.points.map((p) => ({ x: p.x, y: p.y }));
  return [
    { x: z.x, y: z.y },
    { x: z.x + z.w, y: z.y },
    { x: z.x + z.w, y: z.y + z.h },
    { x: z.x, y: z.y + z.h },
  ];
}

export function orient(a, b, c) {
  return (b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y);
}

export function on(a, b, p) {
  return (
    Math.abs((p.y - a.y) * (b.x - a.x) - (p.x - a.x) * (b.y - a.y)) < EPS &&
    Math.min(a.x, b.x) <= p.x && p.x <= Math.max(a.x, b.x) &&
    Math.min(a.y, b.y) <= p.y && p.y <= Math.max(a.y, b.y)
  );
}

export function crosses(a, b, c, d) {
  if (on(a, b, c) || on(a, b, d) || on(c, d, a) || on(c, d, b)) return true;
  return orient(a, b, d) * orient(a, b, c) < 0 && orient(c, d, b) * orient(c, d, a) < 0;
}

export function contains(z, p, outline = corners(z)) {
  let inside = false;
  const n = outline.length;
  for (let i = 0; i < n; i++) {
    const a = outline[i];
    const b = outline[(i + 1) % n];
    if (on(a, b, p)) return true;
    if ((a.y > p.y) !== (b.y > p.y)) {
      const x = ((b.x - a.x) * (p.y - a.y)) / (b.y - a.y) + a.x;
      if (p.x < x) inside = !inside;
    }
  }
  return inside;
}

// Walls with their outline and bounding box cached, so that the reachability scan of big
// maps stays quick; the answers are those of Blocked.
export class WallIndex {
  constructor(zones) {
    this.walls = zones
      .filter((z) => z.type === 'wall')
      .map((z) => {
        const c = corners(z);
        const xs = c.map((p) => p.x);
        const ys = c.map((p) => p.y);
        return { z, c, x0: Math.min(...xs), x1: Math.max(...xs), y0: Math.min(...ys), y1: Math.max(...ys) };
      });
  }

  blocked(a, b) {
    const x0 = Math.min(a.x, b.x), x1 = Math.max(a.x, b.x);
    const y0 = Math.min(a.y, b.y), y1 = Math.max(a.y, b.y);
    for (const w of this.walls) {
      if (x1 < w.x0 || x0 > w.x1 || y1 < w.y0 || y0 > w.y1) continue;
      if (contains(w.z, a, w.c) || contains(w.z, b, w.c)) return true;
      const n = w.c.length;
      for (let i = 0; i < n; i++) {
        if (crosses(a, b, w.c[i], w.c[(i + 1) % n])) return true;
      }
    }
    return false;
  }
}

export function interior(z) {
  const c = corners(z);
  const n = c.length;
  const ys = c.map((p) => p.y).sort((a, b) => a - b);
  let best = null;
  let bestW = 0;
  for (let j = 1; j < n; j++) {
    if (ys[j - 1] === ys[j]) continue;
    const ym = (ys[j - 1] + ys[j]) / 2;
    const xs = [];
    for (let i = 0; i < n; i++) {
      const a = c[i];
      const b = c[(i + 1) % n];
      if ((a.y > ym) !== (b.y > ym)) xs.push(((b.x - a.x) * (ym - a.y)) / (b.y - a.y) + a.x);
    }
    xs.sort((a, b) => a - b);
    for (let k = 0; k + 1 < xs.length; k += 2) {
      const w = xs[k + 1] - xs[k];
      if (w > bestW) {
        bestW = w;
        best = { x: (xs[k] + xs[k + 1]) / 2, y: ym };
      }
    }
  }
  return best ?? { x: 0, y: 0 };
}

export function bbox(points) {
  const xs = points.map((p) => p.x);
  const ys = points.map((p) => p.y);
  const x = Math.min(...xs);
  const y = Math.min(...ys);
  return { x, y, w: Math.max(...xs) - x, h: Math.max(...ys) - y };
}
