// Small SVG vocabulary: number formatting, paths, a seeded random source.

export const n = (v) => {
  const r = Math.round(v * 10) / 10;
  return Object.is(r, -0) ? '0' : String(r);
};

export function attrs(a) {
  return Object.entries(a)
    .filter(([, v]) => v !== undefined && v !== null && v !== false)
    .map(([k, v]) => ` ${k}="${typeof v === 'number' ? n(v) : v}"`)
    .join('');
}

// Group opacity makes librsvg composite an off-screen copy of the whole picture for every
// element, which is ruinous at 12000 px; single shapes get fill and stroke opacity instead.
export const el = (tag, a, inner) => {
  if (tag !== 'g' && a.opacity !== undefined) {
    const { opacity, ...rest } = a;
    a = { ...rest, 'fill-opacity': opacity, 'stroke-opacity': a.stroke ? opacity : undefined };
  }
  return inner === undefined ? `<${tag}${attrs(a)}/>` : `<${tag}${attrs(a)}>${inner}</${tag}>`;
};
export const rect = (x, y, w, h, a = {}) => el('rect', { x, y, width: w, height: h, ...a });
export const circle = (cx, cy, r, a = {}) => el('circle', { cx, cy, r, ...a });
export const ellipseEl = (cx, cy, rx, ry, a = {}) => el('ellipse', { cx, cy, rx, ry, ...a });
export const line = (x1, y1, x2, y2, a = {}) => el('line', { x1, y1, x2, y2, ...a });
export const g = (a, inner) => el('g', a, inner);

export function polyPath(pts, closed = true) {
  return pts.map((p, i) => `${i ? 'L' : 'M'}${n(p.x)} ${n(p.y)}`).join('') + (closed ? 'Z' : '');
}

// A closed curve through every vertex (Catmull-Rom as cubic Béziers). It bulges only a
// few pixels off the straight edges, so the drawn shore stays where the wall zone is.
export function smoothPath(pts, tension = 0.5) {
  const m = pts.length;
  const P = (i) => pts[(i + m) % m];
  let d = `M${n(pts[0].x)} ${n(pts[0].y)}`;
  for (let i = 0; i < m; i++) {
    const p0 = P(i - 1), p1 = P(i), p2 = P(i + 1), p3 = P(i + 2);
    const t = tension / 3;
    const c1 = { x: p1.x + (p2.x - p0.x) * t, y: p1.y + (p2.y - p0.y) * t };
    const c2 = { x: p2.x - (p3.x - p1.x) * t, y: p2.y - (p3.y - p1.y) * t };
    d += `C${n(c1.x)} ${n(c1.y)} ${n(c2.x)} ${n(c2.y)} ${n(p2.x)} ${n(p2.y)}`;
  }
  return d + 'Z';
}

// Open curve through points.
export function smoothLine(pts, tension = 0.5) {
  const m = pts.length;
  const P = (i) => pts[Math.max(0, Math.min(m - 1, i))];
  let d = `M${n(pts[0].x)} ${n(pts[0].y)}`;
  for (let i = 0; i < m - 1; i++) {
    const p0 = P(i - 1), p1 = P(i), p2 = P(i + 1), p3 = P(i + 2);
    const t = tension / 3;
    d += `C${n(p1.x + (p2.x - p0.x) * t)} ${n(p1.y + (p2.y - p0.y) * t)} ${n(p2.x - (p3.x - p1.x) * t)} ${n(p2.y - (p3.y - p1.y) * t)} ${n(p2.x)} ${n(p2.y)}`;
  }
  return d;
}

// Deterministic random numbers so that every run draws the same picture.
export function rng(seed) {
  let s = seed >>> 0;
  const next = () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  next.range = (a, b) => a + (b - a) * next();
  next.int = (a, b) => Math.floor(a + (b - a + 1) * next());
  next.pick = (arr) => arr[Math.floor(next() * arr.length)];
  return next;
}

export function centroid(pts) {
  let x = 0, y = 0;
  for (const p of pts) { x += p.x; y += p.y; }
  return { x: x / pts.length, y: y / pts.length };
}

// Shrinks (d > 0) or grows a convex-ish polygon towards its centroid by roughly d pixels.
export function inset(pts, d) {
  const c = centroid(pts);
  return pts.map((p) => {
    const dx = p.x - c.x, dy = p.y - c.y;
    const len = Math.hypot(dx, dy) || 1;
    return { x: p.x - (dx / len) * d, y: p.y - (dy / len) * d };
  });
}

export function pointInPoly(pts, p) {
  let inside = false;
  for (let i = 0, j = pts.length - 1; i < pts.length; j = i++) {
    const a = pts[i], b = pts[j];
    if ((a.y > p.y) !== (b.y > p.y) && p.x < ((b.x - a.x) * (p.y - a.y)) / (b.y - a.y) + a.x) inside = !inside;
  }
  return inside;
}

// Distance from p to the polygon's outline.
export function edgeDistance(pts, p) {
  let best = Infinity;
  for (let i = 0; i < pts.length; i++) {
    const a = pts[i], b = pts[(i + 1) % pts.length];
    const dx = b.x - a.x, dy = b.y - a.y;
    const t = Math.max(0, Math.min(1, ((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy || 1)));
    best = Math.min(best, Math.hypot(p.x - a.x - t * dx, p.y - a.y - t * dy));
  }
  return best;
}
