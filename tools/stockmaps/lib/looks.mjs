// How zones and their surroundings are drawn. A look takes the builder and the zone's shape
// and adds SVG to the builder's layers; furniture is drawn on exactly the outline of its
// wall zone, areas on exactly the outline of their zone.
import { n, el, rect, circle, g, polyPath, smoothPath, smoothLine, rng, centroid, pointInPoly, edgeDistance } from './svg.mjs';

export const C = {
  ink: '#5b5048',
  wood: '#c99c70', woodDark: '#9a7050', woodLight: '#ddbb92',
  floorWood: '#efe1c9', floorWoodLine: '#e2cfae',
  floorTile: '#f1f1ec', tileLine: '#e3e4dc',
  wall: '#8e8379', wallTop: '#b0a498', window: '#cfe6f2', windowFrame: '#8fb1c4',
  rugs: ['#d3e4cb', '#cfdcea', '#f4ddcc', '#e0d7ec', '#f2e8bd', '#d5e9e4'],
  chairs: ['#84aca7', '#d7a07f', '#9eabcc', '#cdb674', '#b59bc2'],
  grass: '#c1dda2', grassDark: '#abcf8b', grassLight: '#d3e8b7',
  path: '#efe3c6', pathEdge: '#dfcda6',
  paving: '#ebe6da', pavingLine: '#ddd5c4',
  water: '#a9d5ea', waterDeep: '#90c5e0', shore: '#7fb2cf', foam: '#dcf0f8',
  sand: '#f1e2bb', sandDark: '#e4d09f',
  trees: ['#7fb56c', '#71aa62', '#8cc27a', '#79b072'], treeDark: '#5f9452', treeHi: '#a9d48f',
  roofs: ['#d39479', '#a2b4c8', '#dcbc79', '#aac6a2', '#c9a8c4', '#c8b29a'],
  stage: '#b6845c', stageTop: '#dcae7e', stageEdge: '#8d6342',
  shadow: '#4a3b2c',
};

const shadowOf = (d, dx = 5, dy = 7, op = 0.14) => el('path', { d, transform: `translate(${dx} ${dy})`, fill: C.shadow, opacity: op });
const dOf = (s) => polyPath(s.pts);

// ---------------------------------------------------------------- floors and grounds

export function woodFloor(b, x, y, w, h, { base = C.floorWood, line = C.floorWoodLine, plank = 34 } = {}) {
  const id = `planks-${base.slice(1)}-${plank}`;
  const L = plank * 5;
  b.def(id, el('pattern', { id, width: L, height: plank * 2, patternUnits: 'userSpaceOnUse' },
    rect(0, 0, L, plank * 2, { fill: base }) +
    el('path', { d: `M0 ${plank}H${L}M0 ${plank * 2}H${L}M${L * 0.35} 0V${plank}M${L * 0.85} ${plank}V${plank * 2}`, stroke: line, 'stroke-width': 2, fill: 'none' })));
  b.add('ground', rect(x, y, w, h, { fill: `url(#${id})` }));
}

export function tileFloor(b, x, y, w, h, { base = C.floorTile, line = C.tileLine, size = 48 } = {}) {
  const id = `tiles-${base.slice(1)}-${size}`;
  b.def(id, el('pattern', { id, width: size, height: size, patternUnits: 'userSpaceOnUse' },
    rect(0, 0, size, size, { fill: base }) + el('path', { d: `M0 0H${size}M0 0V${size}`, stroke: line, 'stroke-width': 2, fill: 'none' })));
  b.add('ground', rect(x, y, w, h, { fill: `url(#${id})` }));
}

export function grass(b, x, y, w, h, { base = C.grass, tuft = C.grassDark, scale = 1 } = {}) {
  const id = `grass-${base.slice(1)}-${scale}`;
  const s = 90 * scale;
  const t = (px, py) => `M${n(px)} ${n(py)}l${n(3 * scale)} ${n(-8 * scale)}M${n(px + 5 * scale)} ${n(py)}l${n(-2 * scale)} ${n(-9 * scale)}`;
  b.def(id, el('pattern', { id, width: s, height: s, patternUnits: 'userSpaceOnUse' },
    rect(0, 0, s, s, { fill: base }) +
    el('path', { d: t(12 * scale, 20 * scale) + t(58 * scale, 44 * scale) + t(30 * scale, 78 * scale) + t(76 * scale, 84 * scale), stroke: tuft, 'stroke-width': 2 * scale, 'stroke-linecap': 'round', fill: 'none' })));
  b.add('ground', rect(x, y, w, h, { fill: `url(#${id})` }));
}

export function fill(b, layer, x, y, w, h, color) {
  b.add(layer, rect(x, y, w, h, { fill: color }));
}

// A walkway along points (decoration: walkable).
export function path(b, pts, width, { color = C.path, edge = C.pathEdge, layer = 'floor', smooth = true } = {}) {
  const P = pts.map(([x, y]) => ({ x, y }));
  const d = smooth ? smoothLine(P) : polyPath(P, false);
  b.add(layer, el('path', { d, fill: 'none', stroke: edge, 'stroke-width': width + 8, 'stroke-linecap': 'round', 'stroke-linejoin': 'round' }));
  b.add(layer, el('path', { d, fill: 'none', stroke: color, 'stroke-width': width, 'stroke-linecap': 'round', 'stroke-linejoin': 'round' }));
}

export function pavedArea(b, d, { color = C.paving, line = C.pavingLine, size = 40, layer = 'floor' } = {}) {
  const id = `pave-${color.slice(1)}-${size}`;
  b.def(id, el('pattern', { id, width: size * 2, height: size, patternUnits: 'userSpaceOnUse' },
    rect(0, 0, size * 2, size, { fill: color }) +
    el('path', { d: `M0 0H${size * 2}M${size / 2} 0V${size}M${size * 1.5} 0V${size}`, stroke: line, 'stroke-width': 2, fill: 'none' })));
  b.add(layer, el('path', { d, fill: `url(#${id})`, stroke: line, 'stroke-width': 4 }));
}

// Room walls along the map edge with openings for doors and glass for windows.
export function roomFrame(b, { t = 18, doors = [], windows = [], color = C.wall, top = C.wallTop }) {
  const { W, H } = b;
  b.add('top', el('path', { d: `M0 0H${W}V${H}H0Z M${t} ${t}V${H - t}H${W - t}V${t}Z`, fill: color, 'fill-rule': 'evenodd' }));
  b.add('top', el('path', { d: `M${t} ${t}V${H - t}H${W - t}V${t}Z`, fill: 'none', stroke: top, 'stroke-width': 4 }));
  const seg = (side, from, to) => {
    if (side === 'top') return [from, 0, to - from, t];
    if (side === 'bottom') return [from, H - t, to - from, t];
    if (side === 'left') return [0, from, t, to - from];
    return [W - t, from, t, to - from];
  };
  for (const w of windows) {
    const [x, y, ww, hh] = seg(w.side, w.from, w.to);
    b.add('top', rect(x + 2, y + 2, ww - 4, hh - 4, { fill: C.window, stroke: C.windowFrame, 'stroke-width': 3 }));
    const mid = w.side === 'top' || w.side === 'bottom';
    b.add('top', mid ? el('path', { d: `M${n(x + ww / 2)} ${y}v${hh}`, stroke: C.windowFrame, 'stroke-width': 3 }) : el('path', { d: `M${x} ${n(y + hh / 2)}h${ww}`, stroke: C.windowFrame, 'stroke-width': 3 }));
    // Daylight falling in.
    const L = 70;
    const glow = w.side === 'top' ? [x, t, ww, L] : w.side === 'bottom' ? [x, H - t - L, ww, L] : w.side === 'left' ? [t, y, L, hh] : [W - t - L, y, L, hh];
    b.add('floor', rect(...glow, { fill: '#fff8dc', opacity: 0.45 }));
  }
  for (const dr of doors) {
    const [x, y, ww, hh] = seg(dr.side, dr.from, dr.to);
    b.add('top', rect(x, y, ww, hh, { fill: C.woodLight }));
    b.add('top', rect(x, y, ww, hh, { fill: 'none', stroke: C.woodDark, 'stroke-width': 2, 'stroke-dasharray': '6 6' }));
  }
}

// ---------------------------------------------------------------- areas (walkable zones)

export const rug = ({ color = C.rugs[0], border } = {}) => (b, s) => {
  const d = s.kind === 'poly' && s.shape === 'ellipse' ? smoothPath(s.pts) : dOf(s);
  b.add('areas', el('path', { d, fill: color, stroke: border ?? shade(color, -0.12), 'stroke-width': 6 }));
  b.add('areas', el('path', { d, fill: 'none', stroke: '#ffffff', 'stroke-width': 2, opacity: 0.6, transform: insetTransform(s, 12) }));
};

// A lit patch of floor (window corners).
export const sunPatch = ({ color = '#fff1c4' } = {}) => (b, s) => {
  b.add('areas', el('path', { d: dOf(s), fill: color, opacity: 0.7, stroke: '#f0dc9c', 'stroke-width': 3, 'stroke-dasharray': '10 8' }));
};

export const stage = ({ top = C.stageTop, edge = C.stageEdge, front = 'bottom', mic = true } = {}) => (b, s) => {
  const d = dOf(s);
  b.add('shadow', shadowOf(d, 0, 10, 0.18));
  b.add('areas', el('path', { d, fill: edge }));
  const step = 10;
  const inner = s.kind === 'rect' ? rect(s.x, s.y, s.w, s.h - (front === 'bottom' ? step : 0), { fill: top }) : el('path', { d, fill: top, transform: 'translate(0 -6)' });
  b.add('areas', inner);
  if (s.kind === 'rect') {
    const lines = [];
    for (let yy = s.y + 28; yy < s.y + s.h - step - 6; yy += 28) lines.push(`M${s.x + 6} ${yy}H${s.x + s.w - 6}`);
    b.add('areas', el('path', { d: lines.join(''), stroke: shade(top, -0.08), 'stroke-width': 2 }));
    if (mic) {
      const cx = s.x + s.w / 2, cy = s.y + s.h * 0.42;
      b.add('areas', circle(cx, cy, Math.min(s.w, s.h) * 0.28, { fill: '#fff6d8', opacity: 0.55 }));
      b.add('objects', circle(cx, cy, 7, { fill: '#4d4a52' }) + circle(cx, cy, 3, { fill: '#aaa3b5' }));
    }
  }
};

export const doormat = ({ color = '#e9d3a8', arrow = 'up' } = {}) => (b, s) => {
  b.add('areas', el('path', { d: dOf(s), fill: color, opacity: 0.55, stroke: shade(color, -0.18), 'stroke-width': 4, 'stroke-dasharray': '14 10' }));
  const c = { x: s.x + s.w / 2, y: s.y + s.h / 2 };
  const r = Math.min(s.w, s.h) * 0.18;
  const rot = { up: 0, down: 180, left: -90, right: 90 }[arrow];
  b.add('areas', el('path', { d: `M${n(c.x)} ${n(c.y - r)}l${n(r)} ${n(r)}h${n(-r / 2)}v${n(r)}h${n(-r)}v${n(-r)}h${n(-r / 2)}Z`, fill: shade(color, -0.2), opacity: 0.6, transform: `rotate(${rot} ${n(c.x)} ${n(c.y)})` }));
};

export const plaza = (opts = {}) => (b, s) => pavedArea(b, s.shape === 'ellipse' ? smoothPath(s.pts) : dOf(s), { layer: 'areas', ...opts });

// A guide board (iframe zones): a paved spot with a small signboard in the middle.
export const guideBoard = ({ color = '#f3ead7' } = {}) => (b, s) => {
  const d = s.kind === 'poly' && s.shape === 'ellipse' ? smoothPath(s.pts) : dOf(s);
  b.add('areas', el('path', { d, fill: color, stroke: '#d9c9a6', 'stroke-width': 4 }));
  const cx = s.x + s.w / 2, cy = s.y + s.h * 0.35;
  const k = Math.max(1, Math.min(s.w, s.h) / 120);
  b.add('objects', g({ transform: `translate(${n(cx)} ${n(cy)}) scale(${n(k)})` },
    rect(-3, 8, 6, 18, { fill: C.woodDark }) + rect(-22, -14, 44, 26, { rx: 4, fill: '#5f8f7a', stroke: '#3f6a58', 'stroke-width': 2 }) +
    el('path', { d: 'M-14 -6h20M-14 0h28M-14 6h14', stroke: '#e8f3ea', 'stroke-width': 2.5, 'stroke-linecap': 'round' })));
};

// ---------------------------------------------------------------- furniture (walls)

export const roundTable = ({ chairs = 6, color = C.wood, chair = C.chairs[0], gap = 16 } = {}) => (b, s) => {
  const c = centroid(s.pts);
  const rx = s.w / 2, ry = s.h / 2;
  const d = smoothPath(s.pts);
  for (let i = 0; i < chairs; i++) {
    const a = (2 * Math.PI * i) / chairs + Math.PI / chairs;
    const px = c.x + (rx + gap) * Math.cos(a), py = c.y + (ry + gap) * Math.sin(a);
    const deg = (a * 180) / Math.PI + 90;
    b.add('objects', rect(px - 13, py - 10, 26, 20, { rx: 7, fill: chair, stroke: shade(chair, -0.2), 'stroke-width': 2, transform: `rotate(${n(deg)} ${n(px)} ${n(py)})` }));
  }
  b.add('shadow', shadowOf(d));
  b.add('objects', el('path', { d, fill: color, stroke: shade(color, -0.25), 'stroke-width': 4 }));
  b.add('objects', el('path', { d, fill: 'none', stroke: shade(color, 0.18), 'stroke-width': 3, transform: insetTransform(s, 10) }));
  b.add('objects', circle(c.x - rx * 0.2, c.y - ry * 0.15, Math.min(rx, ry) * 0.12, { fill: '#fbf6ea', stroke: '#d8cdb5', 'stroke-width': 2 }));
};

export const rectTable = ({ color = C.wood, chair = C.chairs[1], perSide = 3, ends = 0, gap = 14, sides = 'tb', items = true } = {}) => (b, s) => {
  const d = dOf(s);
  const ch = (px, py, deg) => b.add('objects', rect(px - 12, py - 9, 24, 18, { rx: 6, fill: chair, stroke: shade(chair, -0.2), 'stroke-width': 2, transform: `rotate(${deg} ${n(px)} ${n(py)})` }));
  const horiz = s.w >= s.h;
  const along = horiz ? s.w : s.h;
  for (let i = 0; i < perSide; i++) {
    const t = (i + 0.5) / perSide;
    if (horiz) {
      if (sides.includes('t')) ch(s.x + t * along, s.y - gap, 0);
      if (sides.includes('b')) ch(s.x + t * along, s.y + s.h + gap, 180);
    } else {
      if (sides.includes('t')) ch(s.x - gap, s.y + t * along, -90);
      if (sides.includes('b')) ch(s.x + s.w + gap, s.y + t * along, 90);
    }
  }
  if (ends) {
    if (horiz) { ch(s.x - gap, s.y + s.h / 2, -90); ch(s.x + s.w + gap, s.y + s.h / 2, 90); }
    else { ch(s.x + s.w / 2, s.y - gap, 0); ch(s.x + s.w / 2, s.y + s.h + gap, 180); }
  }
  b.add('shadow', shadowOf(d));
  b.add('objects', rect(s.x, s.y, s.w, s.h, { rx: 6, fill: color, stroke: shade(color, -0.25), 'stroke-width': 4 }));
  b.add('objects', rect(s.x + 8, s.y + 8, s.w - 16, s.h - 16, { rx: 4, fill: 'none', stroke: shade(color, 0.15), 'stroke-width': 2 }));
  if (items) {
    const r = rng(Math.round(s.x * 7 + s.y));
    const k = Math.max(1, Math.floor(along / 90));
    for (let i = 0; i < k; i++) {
      const t = (i + 0.5) / k;
      const px = horiz ? s.x + t * s.w + r.range(-10, 10) : s.x + s.w / 2 + r.range(-6, 6);
      const py = horiz ? s.y + s.h / 2 + r.range(-6, 6) : s.y + t * s.h + r.range(-10, 10);
      b.add('objects', r() < 0.5
        ? circle(px, py, 7, { fill: '#fbf6ea', stroke: '#cfc2a6', 'stroke-width': 2 }) + circle(px, py, 3.5, { fill: '#a8765a' })
        : rect(px - 11, py - 8, 22, 16, { rx: 2, fill: '#fdfbf5', stroke: '#d5ccb8', 'stroke-width': 1.5, transform: `rotate(${n(r.range(-15, 15))} ${n(px)} ${n(py)})` }));
    }
  }
};

export const desk = ({ color = '#d8c2a0', chair = C.chairs[2], chairs = 'b' } = {}) => rectTable({ color, chair, perSide: 3, sides: chairs, items: true });

export const shelf = ({ color = C.woodDark, seed = 1 } = {}) => (b, s) => {
  const d = dOf(s);
  const r = rng(seed);
  b.add('shadow', shadowOf(d, 3, 5));
  b.add('objects', rect(s.x, s.y, s.w, s.h, { rx: 3, fill: color, stroke: shade(color, -0.25), 'stroke-width': 3 }));
  const horiz = s.w >= s.h;
  const books = [];
  const colors = ['#d9826b', '#7fa9c9', '#e2c26f', '#8fbf8a', '#b795c6', '#ede3cf'];
  let p = 6;
  const len = horiz ? s.w : s.h;
  const depth = horiz ? s.h : s.w;
  while (p < len - 10) {
    const w = r.range(7, 14);
    const dp = depth * r.range(0.45, 0.75);
    const col = r.pick(colors);
    books.push(horiz ? rect((s.x + p), s.y + 4, w, dp, { fill: col }) : rect(s.x + 4, s.y + p, dp, w, { fill: col }));
    p += w + r.range(1, 3);
  }
  b.add('objects', books.join(''));
};

export const counter = ({ color = '#a97c58', top = '#e8d7bd', cups = 4, seed = 3 } = {}) => (b, s) => {
  const d = dOf(s);
  const r = rng(seed);
  b.add('shadow', shadowOf(d));
  b.add('objects', el('path', { d, fill: color, stroke: shade(color, -0.25), 'stroke-width': 4, 'stroke-linejoin': 'round' }));
  b.add('objects', el('path', { d, fill: top, transform: insetTransform(s, 8) }));
  for (let i = 0; i < cups; i++) {
    for (let tries = 0; tries < 40; tries++) {
      const p = { x: r.range(s.x, s.x + s.w), y: r.range(s.y, s.y + s.h) };
      if (!pointInPoly(s.pts, p) || edgeDistance(s.pts, p) < 16) continue;
      b.add('objects', circle(p.x, p.y, 7, { fill: '#fffaf0', stroke: '#c6b79c', 'stroke-width': 2 }) + circle(p.x, p.y, 3.5, { fill: '#8a5a3c' }));
      break;
    }
  }
};

// A sofa; `back` is the side against the wall.
export const sofa = ({ color = '#9bb6a4', back } = {}) => (b, s) => {
  const d = dOf(s);
  b.add('shadow', shadowOf(d));
  b.add('objects', rect(s.x, s.y, s.w, s.h, { rx: 12, fill: shade(color, -0.15) }));
  const horiz = s.w >= s.h;
  back ??= horiz ? 'top' : 'left';
  const k = Math.max(2, Math.round((horiz ? s.w : s.h) / 70));
  const inner = {
    top: [s.x + 10, s.y + s.h * 0.35, s.w - 20, s.h * 0.55],
    bottom: [s.x + 10, s.y + s.h * 0.1, s.w - 20, s.h * 0.55],
    left: [s.x + s.w * 0.35, s.y + 10, s.w * 0.55, s.h - 20],
    right: [s.x + s.w * 0.1, s.y + 10, s.w * 0.55, s.h - 20],
  }[back];
  for (let i = 0; i < k; i++) {
    const [x, y, w, h] = inner;
    const cw = (horiz ? w : h) / k;
    b.add('objects', horiz ? rect(x + i * cw + 2, y, cw - 4, h, { rx: 8, fill: color }) : rect(x, y + i * cw + 2, w, cw - 4, { rx: 8, fill: color }));
  }
};

export const plant = ({ pot = '#d29a78', leaf = '#7db36a' } = {}) => (b, s) => {
  const c = centroid(s.pts);
  const r = Math.min(s.w, s.h) / 2;
  b.add('shadow', circle(c.x + 4, c.y + 6, r, { fill: C.shadow, opacity: 0.14 }));
  b.add('objects', circle(c.x, c.y, r * 0.62, { fill: pot, stroke: shade(pot, -0.2), 'stroke-width': 3 }));
  const leaves = [];
  for (let i = 0; i < 7; i++) {
    const a = (2 * Math.PI * i) / 7;
    leaves.push(el('ellipse', { cx: c.x + Math.cos(a) * r * 0.5, cy: c.y + Math.sin(a) * r * 0.5, rx: r * 0.5, ry: r * 0.24, fill: i % 2 ? leaf : shade(leaf, 0.12), transform: `rotate(${n((a * 180) / Math.PI)} ${n(c.x + Math.cos(a) * r * 0.5)} ${n(c.y + Math.sin(a) * r * 0.5)})` }));
  }
  b.add('objects', leaves.join('') + circle(c.x, c.y, r * 0.22, { fill: shade(leaf, -0.15) }));
};

export const piano = () => (b, s) => {
  const d = smoothPath(s.pts, 0.25);
  b.add('shadow', shadowOf(d));
  b.add('objects', el('path', { d, fill: '#3b3640', stroke: '#24212a', 'stroke-width': 3 }));
  b.add('objects', el('path', { d, fill: 'none', stroke: '#6a6474', 'stroke-width': 2, transform: insetTransform(s, 10) }));
  // Keys along the straight bottom edge.
  const y = s.y + s.h;
  b.add('objects', rect(s.x + 8, y - 18, s.w * 0.55, 14, { fill: '#fbfaf6', stroke: '#24212a', 'stroke-width': 1.5 }));
  const keys = [];
  for (let x = s.x + 14; x < s.x + 8 + s.w * 0.55 - 6; x += 9) keys.push(`M${n(x)} ${y - 18}v8`);
  b.add('objects', el('path', { d: keys.join(''), stroke: '#24212a', 'stroke-width': 3 }));
};

export const board = ({ color = '#3f6353', frame = C.woodDark } = {}) => (b, s) => {
  b.add('shadow', shadowOf(dOf(s), 2, 4));
  b.add('objects', rect(s.x, s.y, s.w, s.h, { rx: 3, fill: frame }) + rect(s.x + 4, s.y + 4, s.w - 8, s.h - 8, { fill: color }));
};

// Notice board covered in pinned papers (posters, quests).
export const noticeBoard = ({ seed = 5, frame = C.woodDark, back = '#e7d3ad' } = {}) => (b, s) => {
  const r = rng(seed);
  b.add('shadow', shadowOf(dOf(s), 3, 6));
  b.add('objects', rect(s.x, s.y, s.w, s.h, { rx: 4, fill: frame }) + rect(s.x + 5, s.y + 5, s.w - 10, s.h - 10, { fill: back }));
  const horiz = s.w >= s.h;
  const len = horiz ? s.w : s.h;
  const depth = (horiz ? s.h : s.w) - 16;
  const papers = [];
  for (let p = 12; p < len - 30; p += r.range(30, 46)) {
    const w = r.range(20, 30);
    const col = r.pick(['#fffdf6', '#fdf0c8', '#e5f0fb', '#f9e1dc', '#e6f3df']);
    const x = horiz ? s.x + p : s.x + 8;
    const y = horiz ? s.y + 8 : s.y + p;
    papers.push(horiz ? rect(x, y, w, depth, { fill: col, stroke: '#cdbf9f', 'stroke-width': 1 }) : rect(x, y, depth, w, { fill: col, stroke: '#cdbf9f', 'stroke-width': 1 }));
    papers.push(circle(horiz ? x + w / 2 : x + depth / 2, horiz ? y + 4 : y + 4, 2.5, { fill: r.pick(['#d9534f', '#3a7bd5', '#e0a800']) }));
  }
  b.add('objects', papers.join(''));
};

// Poster panel: a thin wall with a poster on each face.
export const posterPanel = ({ seed = 9 } = {}) => (b, s) => {
  const r = rng(seed);
  b.add('shadow', shadowOf(dOf(s), 4, 8));
  b.add('objects', rect(s.x, s.y, s.w, s.h, { rx: 3, fill: '#7c8794', stroke: '#5c6672', 'stroke-width': 2 }));
  const horiz = s.w >= s.h;
  const len = horiz ? s.w : s.h;
  const k = Math.max(1, Math.round(len / 190));
  const cols = ['#f6d7c3', '#cfe3f0', '#dfeccd', '#f2e4b0', '#e2d6ef', '#f5cfd4'];
  for (let i = 0; i < k; i++) {
    const t0 = (i + 0.1) / k, t1 = (i + 0.9) / k;
    const c1 = r.pick(cols), c2 = r.pick(cols);
    if (horiz) {
      b.add('objects', rect(s.x + t0 * len, s.y + 3, (t1 - t0) * len, s.h / 2 - 4, { fill: c1 }) + rect(s.x + t0 * len, s.y + s.h / 2 + 1, (t1 - t0) * len, s.h / 2 - 4, { fill: c2 }));
    } else {
      b.add('objects', rect(s.x + 3, s.y + t0 * len, s.w / 2 - 4, (t1 - t0) * len, { fill: c1 }) + rect(s.x + s.w / 2 + 1, s.y + t0 * len, s.w / 2 - 4, (t1 - t0) * len, { fill: c2 }));
    }
  }
};

// ---------------------------------------------------------------- outdoors (walls)

export const water = ({ color = C.water, deep = C.waterDeep, edge = C.shore, smooth = true, seed = 11, ripples = true } = {}) => (b, s) => {
  const d = smooth ? smoothPath(s.pts) : dOf(s);
  const id = `clip-${s.x}-${s.y}-${s.w}`;
  b.def(id, el('clipPath', { id }, el('path', { d })));
  b.add('floor', el('path', { d, fill: 'none', stroke: C.sand, 'stroke-width': 22, 'stroke-linejoin': 'round' }));
  b.add('objects', el('path', { d, fill: deep, stroke: edge, 'stroke-width': 5 }));
  b.add('objects', el('path', { d, fill: 'none', stroke: color, 'stroke-width': Math.min(90, Math.max(24, Math.min(s.w, s.h) * 0.25)), 'clip-path': `url(#${id})` }));
  b.add('objects', el('path', { d, fill: 'none', stroke: C.foam, 'stroke-width': 8, opacity: 0.8, 'clip-path': `url(#${id})` }));
  if (ripples) {
    const r = rng(seed);
    const marks = [];
    const count = Math.min(40, Math.round((s.w * s.h) / 60000) + 2);
    for (let i = 0, tries = 0; i < count && tries < 400; tries++) {
      const p = { x: r.range(s.x, s.x + s.w), y: r.range(s.y, s.y + s.h) };
      if (!pointInPoly(s.pts, p) || edgeDistance(s.pts, p) < 40) continue;
      const L = r.range(18, 34);
      marks.push(`M${n(p.x - L)} ${n(p.y)}q${n(L / 2)} -8 ${n(L)} 0t${n(L)} 0`);
      i++;
    }
    b.add('objects', el('path', { d: marks.join(''), fill: 'none', stroke: '#eaf6fb', 'stroke-width': 3, 'stroke-linecap': 'round', opacity: 0.85 }));
  }
};

export const grove = ({ seed = 7, size = 46, under = C.treeDark, density = 0.85, blossoms = null, colors = C.trees } = {}) => (b, s) => {
  const r = rng(seed);
  const d = smoothPath(s.pts, 0.35);
  b.add('shadow', shadowOf(d, 8, 12, 0.12));
  b.add('objects', el('path', { d, fill: under, stroke: shade(under, -0.12), 'stroke-width': 4 }));
  const crowns = [];
  const hi = [];
  const step = size * 1.15;
  for (let y = s.y + size * 0.5; y < s.y + s.h; y += step * 0.82) {
    for (let x = s.x + size * 0.5; x < s.x + s.w; x += step) {
      const p = { x: x + r.range(-size * 0.35, size * 0.35), y: y + r.range(-size * 0.3, size * 0.3) };
      if (r() > density || !pointInPoly(s.pts, p)) continue;
      const rad = size * r.range(0.55, 0.8);
      if (edgeDistance(s.pts, p) < rad * 0.5) continue;
      const col = r.pick(colors);
      crowns.push(circle(p.x + 4, p.y + 6, rad, { fill: shade(under, -0.1), opacity: 0.5 }) + circle(p.x, p.y, rad, { fill: col }));
      hi.push(circle(p.x - rad * 0.3, p.y - rad * 0.32, rad * 0.38, { fill: blossoms && r() < 0.5 ? blossoms : C.treeHi, opacity: 0.75 }));
    }
  }
  b.add('objects', crowns.join('') + hi.join(''));
};

export const building = ({ roof = C.roofs[0], seed = 13, vents = true, ridge = false, smooth = false } = {}) => (b, s) => {
  const r = rng(seed);
  const d = smooth ? smoothPath(s.pts, 0.3) : dOf(s);
  const id = `bclip-${s.x}-${s.y}-${s.w}-${s.h}`;
  b.def(id, el('clipPath', { id }, el('path', { d })));
  b.add('shadow', shadowOf(d, 12, 16, 0.2));
  b.add('objects', el('path', { d, fill: roof, stroke: shade(roof, -0.3), 'stroke-width': 4, 'stroke-linejoin': 'round' }));
  b.add('objects', el('path', { d, fill: 'none', stroke: shade(roof, 0.16), 'stroke-width': 26, 'clip-path': `url(#${id})` }));
  b.add('objects', el('path', { d, fill: 'none', stroke: shade(roof, -0.12), 'stroke-width': 2, 'clip-path': `url(#${id})`, transform: insetTransform(s, 13) }));
  if (ridge && s.kind === 'rect') {
    const horiz = s.w >= s.h;
    b.add('objects', horiz ? el('path', { d: `M${s.x + 13} ${n(s.y + s.h / 2)}H${s.x + s.w - 13}`, stroke: shade(roof, -0.2), 'stroke-width': 4 })
      : el('path', { d: `M${n(s.x + s.w / 2)} ${s.y + 13}V${s.y + s.h - 13}`, stroke: shade(roof, -0.2), 'stroke-width': 4 }));
  }
  if (vents) {
    const k = Math.min(6, Math.max(1, Math.round((s.w * s.h) / 90000)));
    for (let i = 0, tries = 0; i < k && tries < 200; tries++) {
      const p = { x: r.range(s.x, s.x + s.w), y: r.range(s.y, s.y + s.h) };
      if (!pointInPoly(s.pts, p) || edgeDistance(s.pts, p) < 50) continue;
      const w = r.range(26, 54), h = r.range(20, 40);
      b.add('objects', rect(p.x - w / 2, p.y - h / 2, w, h, { rx: 3, fill: shade(roof, 0.25), stroke: shade(roof, -0.2), 'stroke-width': 2 }));
      i++;
    }
  }
};

export const flowerBed = ({ seed = 17, soil = '#b98e6c', colors = ['#f2a7b8', '#f7d774', '#b6a2e0', '#ffffff', '#f39c7a'] } = {}) => (b, s) => {
  const r = rng(seed);
  const d = s.shape === 'ellipse' ? smoothPath(s.pts) : dOf(s);
  b.add('objects', el('path', { d, fill: soil, stroke: '#e7dcc6', 'stroke-width': 8, 'stroke-linejoin': 'round' }));
  const dots = [];
  const step = 16;
  for (let y = s.y + 10; y < s.y + s.h; y += step) {
    for (let x = s.x + 10; x < s.x + s.w; x += step) {
      const p = { x: x + r.range(-5, 5), y: y + r.range(-5, 5) };
      if (!pointInPoly(s.pts, p) || edgeDistance(s.pts, p) < 8) continue;
      dots.push(circle(p.x, p.y, 5.5, { fill: '#6e9e58' }) + circle(p.x, p.y - 1, 3.5, { fill: r.pick(colors) }));
    }
  }
  b.add('objects', dots.join(''));
};

export const fountain = () => (b, s) => {
  const c = centroid(s.pts);
  const R = Math.min(s.w, s.h) / 2;
  const d = smoothPath(s.pts);
  b.add('shadow', shadowOf(d, 4, 8));
  b.add('objects', el('path', { d, fill: '#d9d3c7', stroke: '#b3aa99', 'stroke-width': 4 }));
  b.add('objects', circle(c.x, c.y, R * 0.82, { fill: C.water, stroke: C.shore, 'stroke-width': 3 }));
  b.add('objects', circle(c.x, c.y, R * 0.55, { fill: 'none', stroke: C.foam, 'stroke-width': 3, opacity: 0.9 }));
  b.add('objects', circle(c.x, c.y, R * 0.22, { fill: '#e7e2d8', stroke: '#b3aa99', 'stroke-width': 3 }) + circle(c.x, c.y, R * 0.09, { fill: C.foam }));
};

export const rock = ({ color = '#b9b3a8' } = {}) => (b, s) => {
  const d = smoothPath(s.pts, 0.4);
  b.add('shadow', shadowOf(d, 5, 8, 0.2));
  b.add('objects', el('path', { d, fill: color, stroke: shade(color, -0.25), 'stroke-width': 4 }));
  b.add('objects', el('path', { d, fill: shade(color, 0.15), transform: insetTransform(s, Math.min(s.w, s.h) * 0.22) }));
};

export const tent = ({ color = '#e6a15f' } = {}) => (b, s) => {
  const d = dOf(s);
  b.add('shadow', shadowOf(d, 8, 10, 0.2));
  const c = centroid(s.pts);
  b.add('objects', el('path', { d, fill: color, stroke: shade(color, -0.3), 'stroke-width': 3, 'stroke-linejoin': 'round' }));
  const seams = s.pts.map((p) => `M${n(c.x)} ${n(c.y)}L${n(p.x)} ${n(p.y)}`).join('');
  b.add('objects', el('path', { d: seams, stroke: shade(color, -0.22), 'stroke-width': 2.5 }));
  b.add('objects', circle(c.x, c.y, 6, { fill: shade(color, -0.35) }));
};

export const campfire = () => (b, s) => {
  const c = centroid(s.pts);
  const R = Math.min(s.w, s.h) / 2;
  const stones = [];
  for (let i = 0; i < 12; i++) {
    const a = (2 * Math.PI * i) / 12;
    stones.push(circle(c.x + Math.cos(a) * R * 0.85, c.y + Math.sin(a) * R * 0.85, R * 0.2, { fill: '#a8a196', stroke: '#857e73', 'stroke-width': 2 }));
  }
  b.add('objects', circle(c.x, c.y, R * 0.8, { fill: '#5d4a3a' }) + stones.join(''));
  b.add('objects', circle(c.x, c.y, R * 0.55, { fill: '#f4a340' }) + circle(c.x, c.y, R * 0.33, { fill: '#fbd35e' }) + circle(c.x, c.y, R * 1.6, { fill: '#ffd27a', opacity: 0.18 }));
};

// ---------------------------------------------------------------- helpers

// A transform that shrinks a shape around its box centre by about d pixels.
export function insetTransform(s, d) {
  const cx = s.x + s.w / 2, cy = s.y + s.h / 2;
  const kx = Math.max(0.05, (s.w - 2 * d) / s.w), ky = Math.max(0.05, (s.h - 2 * d) / s.h);
  return `translate(${n(cx)} ${n(cy)}) scale(${kx.toFixed(4)} ${ky.toFixed(4)}) translate(${n(-cx)} ${n(-cy)})`;
}

// Lightens (f > 0) or darkens (f < 0) a #rrggbb colour.
export function shade(hex, f) {
  const v = parseInt(hex.slice(1), 16);
  const ch = [(v >> 16) & 255, (v >> 8) & 255, v & 255].map((c) => Math.round(f >= 0 ? c + (255 - c) * f : c * (1 + f)));
  return '#' + ch.map((c) => Math.max(0, Math.min(255, c)).toString(16).padStart(2, '0')).join('');
}

export { rng, el, rect, circle, g, n, polyPath, smoothPath, smoothLine, centroid, pointInPoly };

// A polygon shape (not a zone) for drawing details inside a larger zone.
export function ellipsePts(cx, cy, rx, ry, count) {
  const pts = [];
  for (let i = 0; i < count; i++) {
    const a = -Math.PI / 2 + (2 * Math.PI * i) / count;
    pts.push({ x: cx + rx * Math.cos(a), y: cy + ry * Math.sin(a) });
  }
  return { kind: 'poly', shape: 'ellipse', pts, x: cx - rx, y: cy - ry, w: 2 * rx, h: 2 * ry };
}

// A five-pointed star outline (lanterns, the star pond).
export function starPts(cx, cy, R, r, k = 5) {
  const pts = [];
  for (let i = 0; i < 2 * k; i++) {
    const a = -Math.PI / 2 + (Math.PI * i) / k;
    const rad = i % 2 ? r : R;
    pts.push([cx + rad * Math.cos(a), cy + rad * Math.sin(a)]);
  }
  return pts;
}

// Star lanterns along a list of points: a glow and a small yellow star.
export function lanterns(b, points, size = 16, layer = 'top') {
  const out = [];
  for (const [x, y] of points) {
    out.push(circle(x, y, size * 2.6, { fill: '#fff0b0', opacity: 0.35 }));
    out.push(el('path', { d: polyPath(starPts(x, y, size, size * 0.45).map(([px, py]) => ({ x: px, y: py }))), fill: '#ffd659', stroke: '#d9a531', 'stroke-width': 2 }));
  }
  b.add(layer, out.join(''));
}

// A dome seen from above: rings and meridians.
export const dome = ({ color = '#c8d4e6', line = '#8ea0bd' } = {}) => (b, s) => {
  const c = centroid(s.pts);
  const R = Math.min(s.w, s.h) / 2;
  const d = smoothPath(s.pts);
  b.add('shadow', el('path', { d, fill: C.shadow, opacity: 0.2, transform: 'translate(18 22)' }));
  b.add('objects', el('path', { d, fill: color, stroke: line, 'stroke-width': 6 }));
  const lines = [];
  for (const k of [0.75, 0.5, 0.25]) lines.push(circle(c.x, c.y, R * k, { fill: 'none', stroke: line, 'stroke-width': 3 }));
  const m = [];
  for (let i = 0; i < 8; i++) {
    const a = (Math.PI * i) / 4;
    m.push(`M${n(c.x + Math.cos(a) * R * 0.25)} ${n(c.y + Math.sin(a) * R * 0.25)}L${n(c.x + Math.cos(a) * R * 0.97)} ${n(c.y + Math.sin(a) * R * 0.97)}`);
  }
  b.add('objects', lines.join('') + el('path', { d: m.join(''), stroke: line, 'stroke-width': 3 }) + circle(c.x - R * 0.3, c.y - R * 0.35, R * 0.22, { fill: '#ffffff', opacity: 0.35 }));
};

export const ferrisWheel = () => (b, s) => {
  const c = centroid(s.pts);
  const R = Math.min(s.w, s.h) / 2;
  b.add('shadow', circle(c.x + 16, c.y + 20, R, { fill: C.shadow, opacity: 0.12 }));
  b.add('objects', circle(c.x, c.y, R * 0.86, { fill: '#eef2f6', stroke: '#9aa8b8', 'stroke-width': 8 }));
  const spokes = [];
  const cars = [];
  const cols = ['#f2a7b8', '#f7d774', '#9fd0e6', '#b6a2e0', '#a9d48f', '#f39c7a'];
  for (let i = 0; i < 12; i++) {
    const a = (2 * Math.PI * i) / 12;
    spokes.push(`M${n(c.x)} ${n(c.y)}L${n(c.x + Math.cos(a) * R * 0.86)} ${n(c.y + Math.sin(a) * R * 0.86)}`);
    cars.push(circle(c.x + Math.cos(a) * R * 0.86, c.y + Math.sin(a) * R * 0.86, R * 0.12, { fill: cols[i % cols.length], stroke: '#6f7b88', 'stroke-width': 3 }));
  }
  b.add('objects', el('path', { d: spokes.join(''), stroke: '#9aa8b8', 'stroke-width': 5 }) + circle(c.x, c.y, R * 0.14, { fill: '#d9534f', stroke: '#9b3532', 'stroke-width': 4 }) + cars.join(''));
};

// An outdoor meeting spot: a soft paved patch with benches along its long sides and, when
// there is room, a small table in the middle.
export const benchSpot = ({ color = '#ece4d4', bench = '#a0714c' } = {}) => (b, s) => {
  const d = s.kind === 'poly' ? smoothPath(s.pts) : dOf(s);
  b.add('areas', el('path', { d, fill: color, stroke: shade(color, -0.12), 'stroke-width': 4 }));
  if (s.kind !== 'rect') return;
  const horiz = s.w >= s.h;
  const len = (horiz ? s.w : s.h) * 0.6;
  const k = 0.09 * Math.min(s.w, s.h);
  const th = Math.max(6, Math.min(14, k));
  const out = [];
  const bench1 = horiz ? [s.x + (s.w - len) / 2, s.y + 6, len, th] : [s.x + 6, s.y + (s.h - len) / 2, th, len];
  const bench2 = horiz ? [s.x + (s.w - len) / 2, s.y + s.h - 6 - th, len, th] : [s.x + s.w - 6 - th, s.y + (s.h - len) / 2, th, len];
  out.push(rect(...bench1, { rx: 3, fill: bench, stroke: shade(bench, -0.25), 'stroke-width': 1.5 }));
  if (Math.min(s.w, s.h) >= 50) out.push(rect(...bench2, { rx: 3, fill: bench, stroke: shade(bench, -0.25), 'stroke-width': 1.5 }));
  if (Math.min(s.w, s.h) >= 60) out.push(circle(s.x + s.w / 2, s.y + s.h / 2, Math.min(s.w, s.h) * 0.14, { fill: '#f7f3ea', stroke: '#c9b99a', 'stroke-width': 2 }));
  b.add('objects', out.join(''));
};
