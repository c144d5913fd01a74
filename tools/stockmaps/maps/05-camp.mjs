// 木もれびキャンプ場: a forest campsite. Trailhead at the bottom left, a wooden stage in
// the clearing, a campfire circle, a picnic meadow, a pond, and the log-cabin office.
import { MapBuilder, rect, ellipse, poly } from '../lib/builder.mjs';
import * as L from '../lib/looks.mjs';

export function build(variant = 'main') {
  const b = new MapBuilder({
    name: '木もれびキャンプ場', background: 'stock-05-camp.svg',
    width: 2000, height: 1400, spawn: [280, 1220], voiceRadius: 215,
  }, variant);
  const r = L.rng(505);

  L.grass(b, 0, 0, 2000, 1400, { base: '#c4dea3', tuft: '#aed08d' });
  // Sunlight through the leaves.
  for (let i = 0; i < 26; i++) {
    b.add('floor', L.el('ellipse', { cx: r.range(0, 2000), cy: r.range(0, 1400), rx: r.range(40, 110), ry: r.range(25, 60), fill: '#f3f0b8', opacity: 0.35 }));
  }
  // Dirt trails.
  const trail = { color: '#e8d6b0', edge: '#d8c191' };
  L.path(b, [[280, 1400], [300, 1180], [520, 980], [780, 820], [1000, 640]], 70, trail);
  L.path(b, [[780, 820], [560, 600], [430, 360]], 60, trail);
  L.path(b, [[1000, 640], [1260, 620], [1460, 560]], 60, trail);
  L.path(b, [[520, 980], [760, 1120], [1080, 1080]], 56, trail);
  L.path(b, [[420, 640], [330, 650]], 50, trail);

  b.wall('pond', '木もれびの池', poly([[1180, 930], [1300, 880], [1440, 890], [1560, 930], [1640, 1010], [1660, 1100], [1610, 1180], [1500, 1230], [1360, 1240], [1240, 1210], [1150, 1150], [1110, 1060], [1130, 980]]), L.water({ seed: 3 }));
  b.wall('cabin', '管理棟のログハウス', rect(180, 520, 240, 170), L.building({ roof: '#a86f4c', ridge: true, vents: false }));
  b.wall('grove-north', '北の森', poly([[620, 0], [2000, 0], [2000, 360], [1900, 330], [1780, 380], [1640, 340], [1500, 390], [1360, 330], [1240, 380], [1100, 310], [960, 330], [820, 250], [700, 170], [640, 90]]), L.grove({ seed: 21, size: 58 }));
  b.wall('grove-east', '東の森', poly([[2000, 480], [2000, 1400], [1760, 1400], [1800, 1300], [1740, 1180], [1780, 1060], [1730, 930], [1790, 800], [1750, 680], [1830, 560]]), L.grove({ seed: 22, size: 58 }));
  b.wall('campfire-pit', 'たき火', ellipse(1000, 640, 46, 46, 12), L.campfire());
  b.announcement('forest-stage', '森のステージ', rect(220, 100, 380, 200), L.stage({ top: '#d8aa77', edge: '#8d6342' }));
  b.discussion('campfire-circle', 'キャンプファイヤーの輪', ellipse(1000, 640, 230, 190, 20), (bb, s) => {
    bb.add('areas', L.el('path', { d: L.smoothPath(s.pts), fill: '#e5d3aa', stroke: '#cdb585', 'stroke-width': 5 }));
    // Log benches around the fire.
    for (let i = 0; i < 6; i++) {
      const a = (2 * Math.PI * i) / 6 + 0.3;
      const x = 1000 + Math.cos(a) * 150, y = 640 + Math.sin(a) * 122;
      bb.add('objects', L.rect(x - 42, y - 13, 84, 26, { rx: 13, fill: '#a0714c', stroke: '#7a5236', 'stroke-width': 3, transform: `rotate(${L.n((a * 180) / Math.PI + 90)} ${L.n(x)} ${L.n(y)})` }));
    }
  });
  b.discussion('picnic-meadow', 'ピクニック広場', rect(1240, 440, 380, 260), (bb, s) => {
    bb.add('areas', L.rect(s.x, s.y, s.w, s.h, { rx: 30, fill: '#d5e9b6', stroke: '#b9d693', 'stroke-width': 5 }));
    const blanket = (x, y, c1, c2, rot) => {
      const id = `check-${c1.slice(1)}`;
      bb.def(id, L.el('pattern', { id, width: 24, height: 24, patternUnits: 'userSpaceOnUse' }, L.rect(0, 0, 24, 24, { fill: c1 }) + L.rect(0, 0, 12, 12, { fill: c2 }) + L.rect(12, 12, 12, 12, { fill: c2 })));
      bb.add('areas', L.rect(x, y, 110, 80, { fill: `url(#${id})`, transform: `rotate(${rot} ${x + 55} ${y + 40})`, opacity: 0.9 }));
    };
    blanket(1290, 480, '#f3c7c0', '#fbece7', -8);
    blanket(1450, 520, '#c3d8ef', '#edf4fb', 6);
    blanket(1330, 600, '#f4e2a6', '#fcf6e0', 3);
  });
  b.spawn('trailhead', 'キャンプ場の入口', rect(120, 1100, 320, 220), L.doormat({ arrow: 'up', color: '#e8d6b0' }));
  // A canoe on the pond and a wooden sign by the trailhead.
  b.add('top', L.el('ellipse', { cx: 1420, cy: 1060, rx: 70, ry: 18, fill: '#d9895b', stroke: '#9c5a36', 'stroke-width': 3, transform: 'rotate(-12 1420 1060)' }));
  b.add('objects', L.rect(470, 1120, 10, 40, { fill: '#7a5236' }) + L.rect(440, 1100, 70, 30, { rx: 4, fill: '#b98a5e', stroke: '#7a5236', 'stroke-width': 2 }));
  // Lanterns on the stage corners.
  for (const [x, y] of [[230, 110], [590, 110]]) b.add('top', L.circle(x, y, 10, { fill: '#ffd27a', stroke: '#b7813a', 'stroke-width': 2 }) + L.circle(x, y, 26, { fill: '#ffe4a0', opacity: 0.3 }));
  return b;
}
