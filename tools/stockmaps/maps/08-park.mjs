// 星灯りパーク: a large park lit by star lanterns. Main gate at the bottom, east gate on
// the right; a lake with a bandstand, an open-air theatre, the planetarium, a flower-clock
// garden, a playground, a café and lawns, with guide boards that open the field book.
import { MapBuilder, rect, ellipse, poly, blob } from '../lib/builder.mjs';
import * as L from '../lib/looks.mjs';

export function build(variant = 'main') {
  const b = new MapBuilder({
    name: '星灯りパーク', background: 'stock-08-park.svg',
    width: 6400, height: 4200, spawn: [3200, 4010], voiceRadius: 340,
  }, variant);
  const r = L.rng(808);

  L.grass(b, 0, 0, 6400, 4200, { base: '#c3dea4', tuft: '#aed18e', scale: 1.6 });
  for (let i = 0; i < 60; i++) {
    b.add('floor', L.el('ellipse', { cx: r.range(0, 6400), cy: r.range(0, 4200), rx: r.range(80, 220), ry: r.range(50, 120), fill: '#d2e8b6', opacity: 0.5 }));
  }
  // Walkways.
  const walk = { color: '#efe4c9', edge: '#dccba4' };
  L.path(b, [[3200, 4200], [3200, 3300], [3200, 2630]], 150, walk);
  L.path(b, [[3200, 1970], [3200, 1760], [3260, 1400], [3300, 1210]], 120, walk);
  L.path(b, [[3530, 2300], [4000, 2200], [4600, 2160], [5200, 2150], [6040, 2140]], 130, walk);
  L.path(b, [[2870, 2300], [2620, 2560], [2380, 2900], [2200, 3000]], 110, walk);
  L.path(b, [[2040, 3230], [1760, 3360], [1480, 3400]], 100, walk);
  L.path(b, [[3480, 2520], [3700, 2640]], 100, walk);
  L.path(b, [[4500, 2160], [4800, 1800], [5000, 1560]], 100, walk);
  L.path(b, [[5200, 2150], [5250, 2700], [5300, 3100]], 100, walk);
  L.path(b, [[3200, 3500], [3700, 3500], [3900, 3520]], 90, walk);
  L.path(b, [[2900, 3900], [2400, 3800], [2200, 3780]], 90, walk);
  L.path(b, [[3500, 1300], [3700, 1380]], 80, walk);

  const lake = blob(1500, 1900, 880, 600, 22, 0.07, L.rng(81));
  // The shore path around the lake.
  b.add('floor', L.el('path', { d: L.smoothPath(lake.pts.map((p) => ({ x: 1500 + (p.x - 1500) * 1.13, y: 1900 + (p.y - 1900) * 1.17 }))), fill: 'none', stroke: '#e9dcbc', 'stroke-width': 70 }));

  // Walls.
  b.wall('lake', '星見の湖', lake, L.water({ seed: 82 }));
  b.wall('planetarium', 'プラネタリウム', ellipse(5000, 800, 420, 420, 16), L.dome());
  b.wall('cafe', 'パークカフェ', rect(3700, 2650, 420, 250), L.building({ roof: '#d8b774', seed: 83, ridge: true, vents: false }));
  b.wall('restroom', 'お手洗い', rect(5700, 3780, 240, 160), L.building({ roof: '#a2b4c8', seed: 84, vents: false }));
  b.wall('ferris-wheel', '観覧車', ellipse(5500, 2400, 280, 280, 16), L.ferrisWheel());
  b.wall('fountain', '噴水', ellipse(3200, 2300, 150, 150, 16), L.fountain());
  b.wall('flower-clock', '花時計', ellipse(1150, 3400, 200, 200, 16), (bb, s) => {
    L.flowerBed({ seed: 85 })(bb, s);
    bb.add('top', L.el('path', { d: 'M1150 3400L1150 3260M1150 3400L1240 3440', stroke: '#4d4a52', 'stroke-width': 12, 'stroke-linecap': 'round' }) + L.circle(1150, 3400, 14, { fill: '#4d4a52' }));
  });
  b.wall('flower-bed-west', '西の花壇', rect(560, 3150, 320, 110), L.flowerBed({ seed: 86 }));
  b.wall('flower-bed-south', '南の花壇', rect(560, 3560, 320, 110), L.flowerBed({ seed: 87, colors: ['#f7d774', '#f39c7a', '#ffffff'] }));
  b.wall('grove-northwest', '北西の森', poly([[0, 0], [1420, 0], [1380, 160], [1200, 300], [1000, 360], [820, 520], [600, 600], [420, 760], [220, 860], [0, 900]]), L.grove({ seed: 88, size: 70 }));
  b.wall('grove-north', '北の森', poly([[1520, 0], [2800, 0], [2760, 200], [2620, 380], [2400, 460], [2150, 500], [1900, 470], [1700, 380], [1560, 220]]), L.grove({ seed: 89, size: 70 }));
  b.wall('grove-northeast', '北東の森', poly([[5600, 0], [6400, 0], [6400, 1700], [6200, 1640], [6000, 1500], [5800, 1250], [5700, 900], [5720, 520], [5620, 260]]), L.grove({ seed: 90, size: 70 }));
  b.wall('grove-southwest', '南西の森', poly([[0, 3850], [300, 3900], [700, 3960], [1200, 4020], [1500, 4100], [1600, 4200], [0, 4200]]), L.grove({ seed: 91, size: 60 }));
  b.wall('grove-southeast', '南東の森', poly([[6400, 2700], [6400, 4200], [4700, 4200], [4800, 4080], [5200, 4060], [5600, 4070], [6000, 4010], [6120, 3600], [6080, 3200], [6160, 2900]]), L.grove({ seed: 92, size: 70 }));
  b.wall('grove-west', '西の森', poly([[0, 1000], [260, 1060], [400, 1300], [360, 1700], [420, 2100], [380, 2500], [420, 2800], [300, 2980], [0, 3000]]), L.grove({ seed: 93, size: 70 }));
  b.wall('star-pond', '星形の池', poly(L.starPts(3950, 1400, 230, 110)), L.water({ seed: 94, smooth: false, ripples: false }));
  b.wall('slide', 'すべり台', rect(5000, 3250, 80, 240), (bb, s) => {
    bb.add('shadow', L.rect(s.x + 10, s.y + 14, s.w, s.h, { fill: L.C.shadow, opacity: 0.16 }));
    bb.add('objects', L.rect(s.x, s.y, s.w, s.h, { rx: 30, fill: '#f2c14e', stroke: '#c08f25', 'stroke-width': 5 }) + L.rect(s.x + 16, s.y + 20, s.w - 32, s.h - 60, { rx: 16, fill: '#fbe39a' }) + L.rect(s.x + 4, s.y + s.h - 50, s.w - 8, 40, { fill: '#e06c5a' }));
  });
  b.wall('jungle-gym', 'ジャングルジム', rect(5350, 3300, 200, 200), (bb, s) => {
    const lines = [];
    for (let k = 0; k <= 4; k++) lines.push(`M${s.x + k * 50} ${s.y}V${s.y + s.h}M${s.x} ${s.y + k * 50}H${s.x + s.w}`);
    bb.add('shadow', L.rect(s.x + 10, s.y + 14, s.w, s.h, { fill: L.C.shadow, opacity: 0.12 }));
    bb.add('objects', L.el('path', { d: lines.join(''), stroke: '#5d8fc2', 'stroke-width': 10, 'stroke-linecap': 'round' }));
  });
  b.wall('boathouse', 'ボートハウス', rect(900, 2700, 300, 200), L.building({ roof: '#9db0c4', seed: 95, ridge: true, vents: false }));
  b.wall('telescope', '望遠鏡', ellipse(4250, 1180, 40, 40, 10), (bb, s) => {
    bb.add('objects', L.circle(4250, 1180, 40, { fill: '#d7dbe3', stroke: '#7c8799', 'stroke-width': 4 }) + L.rect(4230, 1110, 40, 90, { rx: 12, fill: '#5b6b85', transform: 'rotate(35 4250 1160)' }));
  });
  b.wall('backstage', '楽屋', rect(2950, 90, 700, 160), L.building({ roof: '#b38a6a', seed: 96, vents: true }));
  b.wall('hedge-north', '北の生け垣', rect(1850, 700, 600, 44), L.grove({ seed: 97, size: 30, under: '#6a9e58', density: 1 }));
  b.wall('hedge-south', '南の生け垣', rect(1850, 900, 600, 44), L.grove({ seed: 98, size: 30, under: '#6a9e58', density: 1 }));
  b.wall('kiosk', '売店', rect(4500, 2700, 160, 110), L.building({ roof: '#e29a8a', seed: 99, vents: false }));

  // Stages.
  b.announcement('theater-stage', '野外劇場のステージ', rect(2900, 270, 800, 250), L.stage({ top: '#d9ad7c' }));
  b.announcement('bandstand', '湖畔の音楽堂', ellipse(2680, 1650, 150, 150, 8), (bb, s) => {
    const d = L.polyPath(s.pts);
    bb.add('shadow', L.el('path', { d, fill: L.C.shadow, opacity: 0.18, transform: 'translate(8 12)' }));
    bb.add('areas', L.el('path', { d, fill: '#f4efe6', stroke: '#b49a7a', 'stroke-width': 8 }));
    bb.add('areas', L.el('path', { d, fill: '#e6c9a0', transform: L.insetTransform(s, 22) }));
    for (const p of s.pts) bb.add('objects', L.circle(p.x, p.y, 12, { fill: '#ffffff', stroke: '#b49a7a', 'stroke-width': 3 }));
  });

  // Discussion spots.
  const fan = [];
  for (let i = 0; i <= 6; i++) { const a = (20 + (140 * i) / 6) * Math.PI / 180; fan.push([3300 + 740 * Math.cos(a), 460 + 740 * Math.sin(a)]); }
  for (let i = 4; i >= 0; i--) { const a = (20 + (140 * i) / 4) * Math.PI / 180; fan.push([3300 + 300 * Math.cos(a), 460 + 300 * Math.sin(a)]); }
  b.discussion('theater-seats', '野外劇場の客席', poly(fan), (bb, s) => {
    bb.add('areas', L.el('path', { d: L.polyPath(s.pts), fill: '#e3d6bb', stroke: '#cbb892', 'stroke-width': 6 }));
    const arcs = [];
    for (const rad of [380, 460, 540, 620, 700]) {
      const a0 = 24 * Math.PI / 180, a1 = 156 * Math.PI / 180;
      arcs.push(`M${L.n(3300 + rad * Math.cos(a0))} ${L.n(460 + rad * Math.sin(a0))}A${rad} ${rad} 0 0 1 ${L.n(3300 + rad * Math.cos(a1))} ${L.n(460 + rad * Math.sin(a1))}`);
    }
    bb.add('areas', L.el('path', { d: arcs.join(''), fill: 'none', stroke: '#c29a6c', 'stroke-width': 22, 'stroke-linecap': 'round' }));
  });
  const lawn = (id, label, s) => b.discussion(id, label, s, (bb, sh) => {
    bb.add('areas', L.rect(sh.x, sh.y, sh.w, sh.h, { rx: 60, fill: '#d6ebbb', stroke: '#bcd99a', 'stroke-width': 6 }));
    bb.add('areas', L.rect(sh.x + 40, sh.y + 40, sh.w - 80, sh.h - 80, { rx: 40, fill: 'none', stroke: '#ffffff', 'stroke-width': 3, opacity: 0.6, 'stroke-dasharray': '18 14' }));
  });
  lawn('lawn-north', '北の芝生広場', rect(2900, 1250, 600, 450));
  lawn('lawn-south', '南の芝生広場', rect(3900, 3300, 700, 450));
  lawn('lawn-east', '東の芝生広場', rect(4400, 1900, 700, 500));
  b.discussion('cafe-terrace-window', 'カフェテラス 窓側', rect(3700, 2920, 420, 240), (bb, s) => {
    L.woodFloor(bb, 0, 0, 0, 0, { base: '#e7cfa8', line: '#d5b88a', plank: 30 });
    bb.add('areas', L.rect(s.x, s.y, s.w, s.h, { rx: 16, fill: 'url(#planks-e7cfa8-30)', stroke: '#b08b60', 'stroke-width': 6 }));
    for (const [x, y] of [[3800, 3000], [3960, 3010], [3820, 3100], [4000, 3100]]) bb.add('objects', L.circle(x, y, 26, { fill: '#ffffff', stroke: '#c9b08a', 'stroke-width': 4 }) + L.circle(x, y, 46, { fill: 'none', stroke: '#e98c6b', 'stroke-width': 6, 'stroke-dasharray': '14 22' }));
  });
  b.discussion('cafe-terrace-shade', 'カフェテラス 木陰', rect(4160, 2650, 300, 300), (bb, s) => {
    bb.add('areas', L.rect(s.x, s.y, s.w, s.h, { rx: 16, fill: '#e9dcc0', stroke: '#cdb88f', 'stroke-width': 6 }));
    bb.add('objects', L.circle(4310, 2800, 90, { fill: '#f2f0e6', stroke: '#d6573f', 'stroke-width': 10, 'stroke-dasharray': '30 20', opacity: 0.95 }));
  });
  b.discussion('fountain-ring', '噴水のまわり', ellipse(3200, 2300, 330, 330, 20), L.plaza({ color: '#ece6d8', line: '#dcd2bf', size: 50 }));
  b.discussion('flower-garden', '花時計の庭', rect(480, 3050, 1000, 720), L.rug({ color: '#e6efd4', border: '#cfdfb2' }));
  b.discussion('rose-path', 'バラの小径', rect(1600, 3650, 600, 260), (bb, s) => {
    bb.add('areas', L.rect(s.x, s.y, s.w, s.h, { rx: 40, fill: '#efe3c6', stroke: '#dccba4', 'stroke-width': 6 }));
    const roses = [];
    for (let x = s.x + 30; x < s.x + s.w; x += 44) roses.push(L.circle(x, s.y + 18, 12, { fill: '#e57a8a' }) + L.circle(x + 22, s.y + s.h - 18, 12, { fill: '#f2a7b8' }));
    bb.add('objects', roses.join(''));
  });
  b.discussion('gazebo', 'あずまや', ellipse(2200, 3150, 190, 190, 8), (bb, s) => {
    const d = L.polyPath(s.pts);
    bb.add('areas', L.el('path', { d, fill: '#dcbf96', stroke: '#9c7752', 'stroke-width': 8 }));
    bb.add('areas', L.el('path', { d, fill: 'none', stroke: '#c7a57a', 'stroke-width': 4, transform: L.insetTransform(s, 40) }));
    for (const p of s.pts) bb.add('objects', L.circle(p.x, p.y, 14, { fill: '#8e6a48' }));
  });
  b.discussion('boat-pier', 'ボート乗り場', rect(1300, 2600, 420, 240), (bb, s) => {
    L.woodFloor(bb, 0, 0, 0, 0, { base: '#d9b68a', line: '#c49b6b', plank: 28 });
    bb.add('areas', L.rect(s.x, s.y, s.w, s.h, { fill: 'url(#planks-d9b68a-28)', stroke: '#9c7752', 'stroke-width': 6 }));
  });
  b.discussion('star-hill', '星見の丘', ellipse(3950, 1400, 420, 330, 20), (bb, s) => {
    bb.add('areas', L.el('path', { d: L.smoothPath(s.pts), fill: '#cfe6b0', stroke: '#b4d58f', 'stroke-width': 6 }));
    bb.add('areas', L.el('path', { d: L.smoothPath(s.pts), fill: '#dbeec2', transform: L.insetTransform(s, 70) }));
  });
  b.discussion('playground', 'こども広場', rect(4900, 3100, 800, 600), (bb, s) => {
    bb.add('areas', L.rect(s.x, s.y, s.w, s.h, { rx: 50, fill: '#f3e3bb', stroke: '#dcc48e', 'stroke-width': 6 }));
    bb.add('areas', L.circle(5250, 3590, 80, { fill: '#f8edd2', stroke: '#e0c98f', 'stroke-width': 6 }));
  });
  b.discussion('lakeside-benches', '湖畔のベンチ', rect(2520, 1900, 300, 320), (bb, s) => {
    bb.add('areas', L.rect(s.x, s.y, s.w, s.h, { rx: 30, fill: '#e7dcc0', stroke: '#cdbb92', 'stroke-width': 6 }));
    for (const y of [1960, 2060, 2160]) bb.add('objects', L.rect(2560, y, 90, 26, { rx: 6, fill: '#a0714c', stroke: '#7a5236', 'stroke-width': 3 }));
  });
  b.discussion('planetarium-front', 'プラネタリウム前', rect(4750, 1280, 500, 280), L.plaza({ color: '#e8e6ee', line: '#d4d0de', size: 44 }));
  b.discussion('hedge-garden', '生け垣の庭', rect(1800, 600, 700, 400), L.rug({ color: '#e2efcf', border: '#c5dca6' }));

  // Guide boards.
  const board = L.guideBoard();
  b.iframe('guide-park-map', '公園案内板', rect(3560, 3880, 220, 220), 'park-map', board);
  b.iframe('guide-planetarium', 'プラネタリウムの案内', rect(5300, 1300, 220, 220), 'planetarium', board);
  b.iframe('guide-flower-garden', '花時計の庭の案内', rect(1540, 3280, 200, 200), 'flower-garden', board);
  b.iframe('guide-lakeside', '湖のほとりの案内', rect(2520, 2300, 200, 200), 'lakeside', board);

  // Entrances.
  b.spawn('main-gate', '正門', rect(2900, 3860, 600, 300), L.doormat({ arrow: 'up', color: '#e6d6b4' }));
  b.spawn('east-gate', '東門', rect(6040, 1900, 330, 480), L.doormat({ arrow: 'left', color: '#e6d6b4' }));

  // Star lanterns along the walks, boats on the lake.
  const lamp = [];
  for (let y = 2720; y < 4200; y += 300) lamp.push([3110, y], [3290, y]);
  for (let x = 3700; x < 6000; x += 320) lamp.push([x, 2060]);
  for (let y = 1800; y > 1300; y -= 260) lamp.push([3120, y]);
  L.lanterns(b, lamp, 18);
  for (const [x, y, c, a] of [[1300, 1700, '#f2a7b8', -20], [1700, 2100, '#f7d774', 15], [1100, 2150, '#9fd0e6', 40]]) {
    b.add('top', L.el('ellipse', { cx: x, cy: y, rx: 60, ry: 28, fill: c, stroke: L.shade(c, -0.35), 'stroke-width': 4, transform: `rotate(${a} ${x} ${y})` }));
  }
  return b;
}
