// One description per map: every call adds a zone and the drawing that shows it, so the
// zones and the picture come from the same numbers.
import { bbox } from './geometry.mjs';

// Shapes. Every vertex is rounded to a whole pixel; the zone's x/y/w/h is its bounding box.
export const rect = (x, y, w, h) => ({ kind: 'rect', x, y, w, h, pts: [{ x, y }, { x: x + w, y }, { x: x + w, y: y + h }, { x, y: y + h }] });

export function poly(list, shape) {
  const pts = list.map(([x, y]) => ({ x: Math.round(x), y: Math.round(y) }));
  return { kind: 'poly', pts, shape, ...bbox(pts) };
}

// A polygon approximating an ellipse, first vertex at the top (the map editor's "ellipse").
export function ellipse(cx, cy, rx, ry, count = 16) {
  const list = [];
  for (let i = 0; i < count; i++) {
    const a = -Math.PI / 2 + (2 * Math.PI * i) / count;
    list.push([cx + rx * Math.cos(a), cy + ry * Math.sin(a)]);
  }
  return poly(list, 'ellipse');
}

// An irregular closed outline (ponds, groves, islands): radius varies smoothly per vertex.
export function blob(cx, cy, rx, ry, count, wobble, rand, rot = 0) {
  const phase = rand() * Math.PI * 2;
  const list = [];
  for (let i = 0; i < count; i++) {
    const a = rot - Math.PI / 2 + (2 * Math.PI * i) / count;
    const f = 1 + wobble * (0.6 * Math.sin(3 * a + phase) + 0.4 * (rand() * 2 - 1));
    list.push([cx + rx * f * Math.cos(a), cy + ry * f * Math.sin(a)]);
  }
  return poly(list);
}

const LAYERS = ['ground', 'floor', 'areas', 'shadow', 'objects', 'top'];

export class MapBuilder {
  constructor(meta, variant = 'main') {
    this.meta = meta;
    this.variant = variant;
    this.W = meta.width;
    this.H = meta.height;
    this.zones = [];
    this.defs = new Map();
    this.layers = Object.fromEntries(LAYERS.map((l) => [l, []]));
  }

  add(layer, svg) {
    this.layers[layer].push(svg);
  }

  def(id, svg) {
    if (!this.defs.has(id)) this.defs.set(id, svg);
    return `url(#${id})`;
  }

  // Adds a zone of `type`; `look(b, shape, zone)` draws it.
  zone(type, id, label, shape, look, extra = {}) {
    const z = { type, id, label, shape, ...extra };
    this.zones.push(z);
    if (look) look(this, shape, z);
    return shape;
  }

  spawn(id, label, shape, look) { return this.zone('spawn', id, label, shape, look); }
  wall(id, label, shape, look, opts = {}) { return this.zone('wall', id, label, shape, look, { hide: opts.hide ?? true }); }
  discussion(id, label, shape, look) { return this.zone('discussion', id, label, shape, look); }
  announcement(id, label, shape, look) { return this.zone('announcement', id, label, shape, look); }
  iframe(id, label, shape, fragment, look) { return this.zone('iframe', id, label, shape, look, { url: `/map-guides/fieldbook.html#${fragment}` }); }

  // The map description in the server's record form and field order.
  spec() {
    const m = this.meta;
    const out = {};
    if (m.name) out.name = m.name;
    out.background = m.background;
    out.width = m.width;
    out.height = m.height;
    out.spawn = { x: m.spawn[0], y: m.spawn[1] };
    out.voice_radius = m.voiceRadius;
    out.zones = this.zones.map((z) => {
      const s = z.shape;
      const o = {};
      if (s.kind === 'poly' && s.shape) o.shape = s.shape;
      if (z.hide) o.hide_overlay = true;
      if (s.kind === 'poly') o.points = s.pts.map((p) => ({ x: p.x, y: p.y }));
      o.id = z.id;
      o.type = z.type;
      o.x = s.x;
      o.y = s.y;
      o.w = s.w;
      o.h = s.h;
      o.label = z.label;
      if (z.url) o.url = z.url;
      return o;
    });
    return out;
  }

  svg() {
    const defs = this.defs.size ? `<defs>${[...this.defs.values()].join('')}</defs>` : '';
    const body = LAYERS.map((l) => this.layers[l].join('\n')).filter(Boolean).join('\n');
    return (
      `<svg xmlns="http://www.w3.org/2000/svg" width="${this.W}" height="${this.H}" viewBox="0 0 ${this.W} ${this.H}">\n` +
      `${defs}\n${body}\n</svg>\n`
    );
  }
}

// JSON exactly as the server writes map.json: two-space indentation, <, > and & escaped,
// a final line feed.
export function serverJSON(value) {
  return JSON.stringify(value, null, 2).replace(/[<>&\u2028\u2029]/g, (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0')) + '\n';
}
