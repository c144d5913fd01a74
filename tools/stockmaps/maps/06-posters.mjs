// ポスター回廊: a poster-session gallery around a glass-walled courtyard garden. Poster
// panels stand in the halls on all sides; each has its discussion spot in front. The
// lecture stage is at the top, the entrance hall with the reception at the bottom.
import { MapBuilder, rect, poly } from '../lib/builder.mjs';
import * as L from '../lib/looks.mjs';

export function build(variant = 'main') {
  const b = new MapBuilder({
    name: 'ポスター回廊', background: 'stock-06-posters.svg',
    width: 3600, height: 2400, spawn: [1800, 2130], voiceRadius: 260,
  }, variant);

  L.woodFloor(b, 0, 0, 3600, 2400, { base: '#efe3cf', line: '#e2d2b6', plank: 40 });
  // The gallery walk: a carpet runner around the courtyard.
  b.add('floor', L.el('path', { d: 'M1000 560H2600V1840H1000Z', fill: 'none', stroke: '#e3dccd', 'stroke-width': 200, 'stroke-linejoin': 'round' }));
  b.add('floor', L.el('path', { d: 'M1000 560H2600V1840H1000Z', fill: 'none', stroke: '#d7cdb8', 'stroke-width': 4, 'stroke-dasharray': '30 20' }));
  L.roomFrame(b, {
    t: 26, color: '#8c8f96', top: '#b4b7bd',
    doors: [{ side: 'bottom', from: 1600, to: 2000 }],
    windows: [
      { side: 'top', from: 200, to: 700 }, { side: 'top', from: 2900, to: 3400 },
      { side: 'left', from: 600, to: 1100 }, { side: 'left', from: 1300, to: 1800 },
      { side: 'right', from: 600, to: 1100 }, { side: 'right', from: 1300, to: 1800 },
    ],
  });

  const court = poly([[1300, 760], [1600, 700], [2000, 700], [2300, 760], [2400, 900], [2400, 1500], [2300, 1640], [2000, 1700], [1600, 1700], [1300, 1640], [1200, 1500], [1200, 900]]);
  b.wall('courtyard', '中庭', court, (bb, s) => {
    const d = L.polyPath(s.pts);
    bb.add('shadow', L.el('path', { d, fill: L.C.shadow, opacity: 0.12, transform: 'translate(8 12)' }));
    bb.add('objects', L.el('path', { d, fill: '#c9e1ad', stroke: '#9fc3cf', 'stroke-width': 14, 'stroke-linejoin': 'round' }));
    bb.add('objects', L.el('path', { d, fill: 'none', stroke: '#e6f3f7', 'stroke-width': 4, 'stroke-linejoin': 'round' }));
    L.path(bb, [[1300, 1200], [1550, 1120], [1800, 1200], [2050, 1280], [2300, 1200]], 40, { layer: 'objects', color: '#eee4cc', edge: '#d8cba8' });
    L.water({ seed: 9 })(bb, L.ellipsePts(1800, 1200, 170, 110, 14));
    L.grove({ seed: 61, size: 44 })(bb, L.ellipsePts(1450, 930, 150, 110, 12));
    L.grove({ seed: 62, size: 44 })(bb, L.ellipsePts(2150, 1470, 150, 110, 12));
    L.flowerBed({ seed: 63 })(bb, L.ellipsePts(2150, 950, 110, 70, 12));
    L.flowerBed({ seed: 64 })(bb, L.ellipsePts(1450, 1460, 110, 70, 12));
  });
  const panel = (id, label, s, seed) => b.wall(id, label, s, L.posterPanel({ seed }));
  panel('panel-west-1', '西ホールのポスター板1', rect(380, 560, 36, 520), 1);
  panel('panel-west-2', '西ホールのポスター板2', rect(380, 1320, 36, 520), 2);
  panel('panel-east-1', '東ホールのポスター板1', rect(3184, 560, 36, 520), 3);
  panel('panel-east-2', '東ホールのポスター板2', rect(3184, 1320, 36, 520), 4);
  panel('panel-south-west', '南西のポスター板', rect(560, 2060, 560, 36), 5);
  panel('panel-south-east', '南東のポスター板', rect(2480, 2060, 560, 36), 6);
  b.wall('reception', '受付カウンター', rect(2180, 2000, 70, 300), L.counter({ color: '#7f8a96', top: '#e8ecef', cups: 3, seed: 7 }));
  b.announcement('lecture-stage', '講演ステージ', rect(1450, 80, 700, 280), L.stage({ top: '#d9b58b', edge: '#8d6342' }));
  // A poster spot: a rug with two standing tables.
  const spot = (color) => (bb, s) => {
    L.rug({ color })(bb, s);
    const horiz = s.w >= s.h;
    for (const t of [0.3, 0.7]) {
      const x = horiz ? s.x + s.w * t : s.x + s.w / 2, y = horiz ? s.y + s.h / 2 : s.y + s.h * t;
      bb.add('objects', L.circle(x, y, 20, { fill: '#fbf7ee', stroke: '#b9a88c', 'stroke-width': 4 }) + L.circle(x - 5, y - 3, 5, { fill: '#a8765a' }));
    }
  };
  b.discussion('poster-west-1-outer', '西ホール 1番ポスター 壁側', rect(150, 560, 220, 520), spot('#dfe8f1'));
  b.discussion('poster-west-1-inner', '西ホール 1番ポスター 中庭側', rect(426, 560, 240, 520), spot('#e5eedb'));
  b.discussion('poster-west-2-inner', '西ホール 2番ポスター', rect(426, 1320, 240, 520), spot('#f2e4d5'));
  b.discussion('poster-east-1-outer', '東ホール 3番ポスター 壁側', rect(3230, 560, 220, 520), spot('#dfe8f1'));
  b.discussion('poster-east-1-inner', '東ホール 3番ポスター 中庭側', rect(2934, 560, 240, 520), spot('#e5eedb'));
  b.discussion('poster-east-2-inner', '東ホール 4番ポスター', rect(2934, 1320, 240, 520), spot('#ebe1f0'));
  b.discussion('poster-south-west', '南西の5番ポスター', rect(560, 1820, 560, 230), spot('#f3ead0'));
  b.discussion('poster-south-east', '南東の6番ポスター', rect(2480, 1820, 560, 230), spot('#dcebe8'));
  b.discussion('lounge', '休憩ラウンジ', rect(120, 100, 620, 320), (bb, s) => {
    L.rug({ color: '#f0dfcf' })(bb, s);
    for (const [x, y, c] of [[230, 200, '#d7a07f'], [330, 180, '#84aca7'], [520, 210, '#9eabcc'], [620, 320, '#cdb674'], [260, 330, '#b59bc2']]) {
      bb.add('objects', L.circle(x, y, 30, { fill: c, stroke: L.shade(c, -0.2), 'stroke-width': 3 }) + L.circle(x - 6, y - 6, 12, { fill: L.shade(c, 0.25) }));
    }
    bb.add('objects', L.circle(430, 270, 36, { fill: '#e8d7bd', stroke: '#b99a7c', 'stroke-width': 3 }));
  });
  b.spawn('entrance-hall', 'エントランスホール', rect(1560, 1980, 480, 300), L.doormat({ arrow: 'up', color: '#d9d2c3' }));
  // Audience floor marks in front of the stage.
  const marks = [];
  for (let row = 0; row < 3; row++) for (let i = 0; i < 9; i++) marks.push(L.rect(1470 + i * 76, 400 + row * 50, 50, 24, { rx: 8, fill: '#e1d6c3', opacity: 0.8 }));
  b.add('floor', marks.join(''));
  return b;
}
