// 空島の冒険者ギルド: an adventurers' guild on an island floating in the sky. Airships
// dock at the pier on the west tip; the guild hall stands at the north with its stage in
// front; a fountain plaza, the quest board and the tavern terrace fill the island. The sky
// around the island is two wall zones (north and south of the pier line).
import { MapBuilder, rect, ellipse, poly } from '../lib/builder.mjs';
import * as L from '../lib/looks.mjs';

// The island's rim, clockwise from the pier's north corner to its south corner.
const UPPER = [[400, 1290], [470, 980], [640, 700], [900, 480], [1250, 330], [1650, 260], [2100, 240], [2550, 270], [2950, 350], [3300, 520], [3560, 760], [3720, 1060], [3790, 1400]];
const LOWER = [[3740, 1760], [3580, 2060], [3300, 2300], [2900, 2460], [2450, 2530], [2000, 2540], [1550, 2490], [1150, 2370], [820, 2150], [580, 1870], [430, 1570], [400, 1510]];
const PIER = { x: 60, y: 1290, w: 340, h: 220 };

function clouds(b, r) {
  const puffs = [];
  for (let i = 0; i < 34; i++) {
    const x = r.range(0, 4000), y = r.range(0, 2800);
    const w = r.range(120, 260);
    const k = r.int(3, 5);
    for (let j = 0; j < k; j++) puffs.push(L.circle(x + (j - k / 2) * w * 0.35, y + r.range(-20, 20), w * r.range(0.3, 0.45), { fill: '#ffffff', opacity: 0.85 }));
  }
  b.add('floor', puffs.join(''));
}

export function build(variant = 'main') {
  const b = new MapBuilder({
    name: '空島の冒険者ギルド', background: 'stock-07-guild.svg',
    width: 4000, height: 2800, spawn: [250, 1400], voiceRadius: 300,
  }, variant);
  const r = L.rng(707);

  b.def('sky', L.el('linearGradient', { id: 'sky', x1: 0, y1: 0, x2: 0, y2: 1 }, L.el('stop', { offset: 0, 'stop-color': '#bfe0f5' }) + L.el('stop', { offset: 1, 'stop-color': '#e3f1fa' })));
  b.add('ground', L.rect(0, 0, 4000, 2800, { fill: 'url(#sky)' }));
  clouds(b, r);
  // Small rocks floating below the island.
  for (const [x, y, s] of [[300, 400, 60], [3800, 300, 80], [3650, 2550, 70], [600, 2550, 50], [2200, 2700, 40]]) {
    b.add('floor', L.el('path', { d: `M${x - s} ${y}L${x + s} ${y}L${x + s * 0.3} ${y + s * 1.1}Z`, fill: '#a0866c' }) + L.el('ellipse', { cx: x, cy: y, rx: s, ry: s * 0.35, fill: '#9dcb7f' }));
  }
  const rim = [...UPPER, ...LOWER].map(([x, y]) => ({ x, y }));
  const rimPath = L.smoothPath(rim, 0.4);
  // Cliff under the island, then the grass top.
  b.add('floor', L.el('path', { d: rimPath, fill: '#8e7358', transform: 'translate(0 90)' }));
  b.add('floor', L.el('path', { d: rimPath, fill: '#a88a6a', transform: 'translate(0 45)' }));
  b.add('floor', L.el('path', { d: rimPath, fill: '#bfdc9c', stroke: '#93bb72', 'stroke-width': 8 }));
  L.grass(b, 0, 0, 0, 0); // defines the pattern id used below
  b.add('floor', L.el('path', { d: rimPath, fill: 'url(#grass-c1dda2-1)', opacity: 0.6 }));
  // The pier: wooden planks out into the sky.
  b.add('floor', L.rect(PIER.x, PIER.y, PIER.w + 60, PIER.h, { fill: '#b98b5e', stroke: '#7f5a3a', 'stroke-width': 6 }));
  const planks = [];
  for (let x = PIER.x + 30; x < PIER.x + PIER.w + 60; x += 30) planks.push(`M${x} ${PIER.y}V${PIER.y + PIER.h}`);
  b.add('floor', L.el('path', { d: planks.join(''), stroke: '#9c734c', 'stroke-width': 3 }));
  // An airship moored at the pier.
  b.add('top', L.g({}, L.el('ellipse', { cx: 200, cy: 1160, rx: 190, ry: 70, fill: '#e9c98e', stroke: '#a9834f', 'stroke-width': 5 }) +
    L.el('path', { d: 'M40 1160H360M70 1120Q200 1080 330 1120M70 1200Q200 1240 330 1200', stroke: '#c6a269', 'stroke-width': 4, fill: 'none' }) +
    L.rect(150, 1225, 100, 40, { rx: 10, fill: '#9b6b45', stroke: '#6e4a2f', 'stroke-width': 3 })));

  // Roads of the island.
  const road = { color: '#eadfc6', edge: '#d6c6a3' };
  L.path(b, [[420, 1400], [900, 1420], [1400, 1500], [1800, 1650], [2100, 1790]], 110, road);
  L.path(b, [[2100, 1400], [2100, 1790]], 110, road);
  L.path(b, [[2100, 1790], [2600, 1700], [3000, 1560]], 100, road);
  L.path(b, [[1350, 1480], [1350, 1900], [1500, 2200]], 80, road);
  L.pavedArea(b, L.smoothPath(L.ellipsePts(2100, 1790, 330, 260, 16).pts), { color: '#ece6d8', line: '#dcd2bf', size: 48 });

  const north = poly([[0, 0], [4000, 0], [4000, 1400], ...[...UPPER].reverse(), [0, PIER.y]]);
  const south = poly([[0, PIER.y], [PIER.x, PIER.y], [PIER.x, PIER.y + PIER.h], ...[...LOWER].reverse(), [3790, 1400], [4000, 1400], [4000, 2800], [0, 2800]]);
  // Drawn by the sky and the island above; the zones only need the outline.
  b.wall('sky-north', '北の空', north, null);
  b.wall('sky-south', '南の空', south, null);
  b.wall('guild-hall', '冒険者ギルド本館', poly([[1550, 520], [2650, 520], [2650, 980], [2350, 980], [2350, 1080], [1850, 1080], [1850, 980], [1550, 980]]), (bb, s) => {
    L.building({ roof: '#c9765d', seed: 71, vents: false })(bb, s);
    // Two round towers and a banner over the door.
    for (const [x, y] of [[1640, 600], [2560, 600]]) bb.add('objects', L.circle(x, y, 70, { fill: '#8da0b5', stroke: '#5e6f82', 'stroke-width': 5 }) + L.circle(x, y, 24, { fill: '#dbe5ef' }));
    bb.add('objects', L.el('path', { d: 'M2000 1000h200v60l-100 -24l-100 24z', fill: '#3f6ea8', stroke: '#2b4f7c', 'stroke-width': 3 }));
    bb.add('objects', L.el('path', { d: 'M1600 750H2600', stroke: '#a95d48', 'stroke-width': 6 }));
  });
  b.wall('quest-board', '依頼掲示板', rect(1150, 1180, 320, 44), L.noticeBoard({ seed: 72 }));
  b.wall('fountain', '広場の噴水', ellipse(2100, 1790, 120, 120, 16), L.fountain());
  b.wall('sky-tree', '空島の大樹', ellipse(3250, 1050, 190, 170, 16), (bb, s) => {
    L.grove({ seed: 73, size: 90, under: '#5f9452' })(bb, s);
    bb.add('top', L.circle(3250, 1050, 30, { fill: '#ffe9a6', opacity: 0.5 }));
  });
  b.announcement('guild-front-stage', 'ギルド正面の全体放送', rect(1850, 1110, 500, 190), L.stage({ top: '#d5a877', edge: '#8d6342' }));
  b.discussion('quest-board-front', '依頼掲示板の前', rect(1100, 1150, 420, 330), L.rug({ color: '#ece0c2' }));
  b.discussion('tavern-terrace', '酒場のテラス', rect(2600, 1800, 800, 420), (bb, s) => {
    L.woodFloor(bb, 0, 0, 0, 0, { base: '#e0c49b', line: '#cfae7f', plank: 30 });
    bb.add('areas', L.rect(s.x, s.y, s.w, s.h, { rx: 24, fill: 'url(#planks-e0c49b-30)', stroke: '#a98058', 'stroke-width': 8 }));
    // Barrel tables and a string of lights.
    for (const [x, y] of [[2740, 1910], [2960, 1940], [3200, 1900], [2820, 2100], [3080, 2110], [3300, 2090]]) {
      bb.add('objects', L.circle(x, y, 30, { fill: '#a3714a', stroke: '#6f4a2f', 'stroke-width': 4 }) + L.circle(x, y, 18, { fill: 'none', stroke: '#6f4a2f', 'stroke-width': 3 }));
    }
    const bulbs = [];
    for (let x = 2630; x < 3390; x += 40) bulbs.push(L.circle(x, 1820 + Math.sin((x - 2630) / 60) * 8, 6, { fill: '#ffd978' }));
    bb.add('top', bulbs.join(''));
  });
  b.spawn('airship-pier', '飛空艇の桟橋', rect(110, 1320, 300, 160), L.doormat({ arrow: 'right', color: '#e2c79c' }));
  // Wild flower meadows and lamp posts along the roads.
  const fr = L.rng(708);
  const flowers = [];
  for (const [cx, cy, rad] of [[900, 1000, 220], [1000, 1950, 260], [2900, 900, 240], [3300, 1500, 200], [1700, 2250, 200], [2600, 2300, 180], [1250, 700, 160]]) {
    for (let i = 0; i < 40; i++) {
      const a = fr() * Math.PI * 2, d = Math.sqrt(fr()) * rad;
      flowers.push(L.circle(cx + Math.cos(a) * d, cy + Math.sin(a) * d * 0.7, fr.range(5, 9), { fill: fr.pick(['#f2a7b8', '#f7d774', '#ffffff', '#b6a2e0', '#f39c7a']) }));
    }
  }
  b.add('floor', flowers.join(''));
  const lamps = [[700, 1330], [1100, 1370], [1500, 1440], [2020, 1330], [2180, 1330], [2500, 1660], [2850, 1540]];
  b.add('top', lamps.map(([x, y]) => L.circle(x, y, 30, { fill: '#fff0b0', opacity: 0.45 }) + L.circle(x, y, 11, { fill: '#4d4a52' }) + L.circle(x, y, 6, { fill: '#ffd978' })).join(''));
  return b;
}
