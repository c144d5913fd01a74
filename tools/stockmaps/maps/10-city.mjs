// 海辺の学園都市: a seaside university town. A river runs from the northern forests to the
// sea and is crossed by three bridges; the academy lies west of it, downtown with the
// central plaza, museum, market and park east of it; the station sits in the north, the
// harbour with its ferry pier, aquarium and lighthouse cape in the south-east, and the
// beach in the south-west. Sea and river are wall zones (the river in four reaches
// between the bridges), drawn as one body of water.
import { MapBuilder, rect, ellipse, poly, blob } from '../lib/builder.mjs';
import * as L from '../lib/looks.mjs';

const W = 12000, H = 9000;
// The coast from west to east (land to the north of it).
const COAST = [[0, 7700], [600, 7650], [1200, 7750], [1800, 7900], [2400, 7950], [3000, 7900], [3600, 7800], [4200, 7650], [4700, 7600],
  [5200, 7550], [5800, 7500], [6400, 7400], [7000, 7100], [7100, 6900], [7800, 6900], [7800, 7500], [8200, 7500], [8200, 6900], [9000, 6900],
  [9100, 7100], [9600, 7300], [10000, 7500], [10300, 8000], [10500, 8400], [10800, 8300], [11000, 7800], [11300, 7500], [12000, 7400]];
// The river's centre line (x by y) and its width; bridges leave gaps in the wall zones.
const RIVER = [[3700, 0], [3800, 800], [3650, 1600], [3850, 2400], [4000, 3200], [3900, 4000], [4050, 4800], [4300, 5600], [4450, 6400], [4600, 7200], [4650, 7800]];
const RIVER_W = 280;
const BRIDGES = [[2450, 2700], [3950, 4200], [5850, 6100]];

function riverX(y) {
  for (let i = 1; i < RIVER.length; i++) {
    const [x0, y0] = RIVER[i - 1], [x1, y1] = RIVER[i];
    if (y <= y1) {
      // Smooth between stations (cosine easing) so the banks curve gently.
      const t = (y - y0) / (y1 - y0);
      const e = (1 - Math.cos(Math.PI * t)) / 2;
      return x0 + (x1 - x0) * e;
    }
  }
  return RIVER[RIVER.length - 1][0];
}

function riverReach(y0, y1, steps = 10) {
  const left = [], right = [];
  for (let i = 0; i <= steps; i++) {
    const y = y0 + ((y1 - y0) * i) / steps;
    const x = riverX(y);
    left.push([x - RIVER_W / 2, y]);
    right.push([x + RIVER_W / 2, y]);
  }
  return [...left, ...right.reverse()];
}

export function build(variant = 'main') {
  const b = new MapBuilder({
    name: '海辺の学園都市', background: 'stock-10-city.svg',
    width: W, height: H, spawn: [6050, 2300], voiceRadius: 420,
  }, variant);
  const r = L.rng(1010);

  L.grass(b, 0, 0, W, H, { base: '#c6dfa6', tuft: '#b1d18f', scale: 2.5 });
  for (let i = 0; i < 90; i++) b.add('floor', L.el('ellipse', { cx: r.range(0, W), cy: r.range(0, H), rx: r.range(150, 400), ry: r.range(90, 220), fill: '#d3e8b8', opacity: 0.45 }));
  // Town ground east of the river: light paving.
  b.add('floor', L.el('path', { d: 'M4300 1650H12000V6200H9700V6650H6300V6250H4300Z', fill: '#e9e5dc' }));
  // Beach sand and harbour quay along the coast.
  const coastPts = COAST.map(([x, y]) => ({ x, y }));
  b.add('floor', L.el('path', { d: L.smoothLine(coastPts, 0.3), fill: 'none', stroke: L.C.sand, 'stroke-width': 1100 }));
  b.add('floor', L.rect(6300, 6250, 3400, 1300, { fill: '#d9d6cf' }));

  // Roads.
  const road = { color: '#f4f1ea', edge: '#d6d0c3', smooth: false };
  L.path(b, [[0, 2575], [W, 2575]], 150, road);
  L.path(b, [[0, 4075], [W, 4075]], 150, road);
  L.path(b, [[0, 5975], [9500, 5975]], 150, road);
  L.path(b, [[1500, 0], [1500, 700], [1500, 2575]], 130, road);
  L.path(b, [[5900, 4075], [5900, 6300]], 150, road);
  L.path(b, [[6050, 2575], [6050, 3240]], 150, road);
  L.path(b, [[9450, 1900], [9450, 6300]], 130, road);
  L.path(b, [[7300, 2575], [7300, 6300]], 130, road);
  L.path(b, [[2000, 6050], [2000, 7000]], 100, { color: '#e8d8b4', edge: '#d6c39a', smooth: false });
  L.path(b, [[500, 2575], [500, 5975]], 120, road);
  L.path(b, [[3450, 2575], [3450, 5975]], 110, road);
  L.path(b, [[8000, 5975], [8000, 6300]], 150, road);
  L.path(b, [[5000, 2575], [5000, 1750]], 120, road);
  L.path(b, [[8400, 2575], [8400, 1550]], 110, road);
  // The whole sea and the whole river as one water body.
  const sea = [...coastPts, { x: W, y: H }, { x: 0, y: H }];
  L.water({ seed: 1011, smooth: false })(b, { kind: 'poly', pts: sea, x: 0, y: 6900, w: W, h: H - 6900 });
  const riverPts = riverReach(0, 7800, 24).map(([x, y]) => ({ x, y }));
  L.water({ seed: 1012, smooth: false, ripples: false })(b, { kind: 'poly', pts: riverPts, x: 3500, y: 0, w: 1300, h: 7800 });

  // ---- walls (50)
  b.wall('sea-west', '西の海', poly([[0, H], ...COAST.slice(0, 9), [4700, H]]), null);
  b.wall('sea-east', '東の海', poly([[4700, H], ...COAST.slice(8), [W, H]]), null);
  const reaches = [[0, BRIDGES[0][0]], [BRIDGES[0][1], BRIDGES[1][0]], [BRIDGES[1][1], BRIDGES[2][0]], [BRIDGES[2][1], 7800]];
  const reachNames = ['上流の川', '学園橋と中央橋のあいだの川', '中央橋と南橋のあいだの川', '河口'];
  reaches.forEach(([y0, y1], i) => b.wall(`river-${i + 1}`, reachNames[i], poly(riverReach(y0, y1)), null));
  const forest = L.grove({ seed: 1013, size: 110 });
  b.wall('forest-northwest', '北西の森', poly([[0, 0], [1300, 0], [1250, 250], [1300, 500], [1200, 750], [900, 900], [600, 1150], [300, 1200], [0, 1300]]), forest);
  b.wall('forest-north', '北の森', poly([[1900, 0], [3400, 0], [3450, 300], [3350, 650], [3100, 850], [2700, 900], [2300, 850], [2000, 700], [1900, 400]]), L.grove({ seed: 1014, size: 110 }));
  b.wall('forest-northeast', '北東の森', poly([[9000, 0], [W, 0], [W, 1800], [11500, 1700], [11000, 1750], [10500, 1600], [10000, 1650], [9500, 1450], [9200, 1100], [9050, 600]]), L.grove({ seed: 1015, size: 110 }));
  b.wall('pine-grove', '海辺の松林', poly([[2800, 6250], [3250, 6200], [3600, 6300], [3700, 6550], [3500, 6800], [3000, 6820], [2780, 6600]]), L.grove({ seed: 1016, size: 80, colors: ['#6f9f6a', '#5f8f5e', '#7aa974'] }));
  b.wall('station', '中央駅', rect(5700, 1700, 700, 300), (bb, s) => {
    L.building({ roof: '#a7b6c6', seed: 1017, vents: false })(bb, s);
    bb.add('objects', L.el('path', { d: 'M5760 1850H6340', stroke: '#7d8ea3', 'stroke-width': 8 }) + L.circle(6050, 1780, 30, { fill: '#fbf6e6', stroke: '#6c7a8c', 'stroke-width': 5 }));
  });
  b.wall('railway', '線路', rect(5980, 0, 160, 1700), (bb, s) => {
    const ties = [];
    for (let y = 20; y < 1700; y += 40) ties.push(`M${s.x + 10} ${y}H${s.x + s.w - 10}`);
    bb.add('objects', L.rect(s.x, s.y, s.w, s.h, { fill: '#bdb6aa' }) + L.el('path', { d: ties.join(''), stroke: '#8b6f55', 'stroke-width': 14 }) +
      L.el('path', { d: `M${s.x + 45} 0V1700M${s.x + 115} 0V1700`, stroke: '#6f7782', 'stroke-width': 8 }));
    bb.add('objects', L.rect(6000, 900, 120, 420, { rx: 30, fill: '#e9eef3', stroke: '#6b8bb3', 'stroke-width': 6 }) + L.rect(6010, 940, 100, 340, { fill: '#6b8bb3', opacity: 0.4 }));
  });
  const roof = L.C.roofs;
  const bld = (id, label, s, i, extra = {}) => b.wall(id, label, s, L.building({ roof: roof[i % roof.length], seed: 1100 + i, ...extra }));
  bld('academy-main', '学園本館', rect(600, 1600, 900, 300), 0, { vents: false, ridge: true });
  bld('academy-library', '学園図書館', rect(2600, 1600, 600, 400), 5);
  b.wall('lecture-hall', '学園講堂', poly([[1700, 2000], [2300, 2000], [2400, 2200], [2300, 2450], [1700, 2450], [1600, 2200]]), (bb, s) => {
    L.building({ roof: '#c9765d', seed: 1102, vents: false })(bb, s);
    bb.add('objects', L.circle(2000, 2225, 120, { fill: '#d98c73', stroke: '#a95d48', 'stroke-width': 6 }));
  });
  b.wall('clock-tower', '学園の時計台', rect(1940, 3300, 120, 120), (bb, s) => {
    bb.add('shadow', L.rect(s.x + 20, s.y + 26, s.w, s.h, { fill: L.C.shadow, opacity: 0.22 }));
    bb.add('objects', L.rect(s.x, s.y, s.w, s.h, { fill: '#9a6b55', stroke: '#6c4a3a', 'stroke-width': 5 }) + L.circle(2000, 3360, 34, { fill: '#fbf6e6', stroke: '#6c4a3a', 'stroke-width': 4 }) +
      L.el('path', { d: 'M2000 3360V3336M2000 3360H2018', stroke: '#6c4a3a', 'stroke-width': 4 }));
  });
  bld('academy-lab', '学園研究棟', rect(600, 3300, 600, 350), 3);
  bld('academy-gym', '学園体育館', rect(2700, 3400, 500, 400), 1, { ridge: true, vents: false });
  bld('dormitory-a', '学生寮A', rect(600, 4200, 700, 250), 2);
  bld('dormitory-b', '学生寮B', rect(600, 4600, 700, 250), 4);
  bld('city-hall', '市役所', rect(5600, 2650, 800, 260), 1);
  b.wall('museum', '海の博物館', rect(4600, 2900, 700, 550), (bb, s) => {
    L.building({ roof: '#d8cdb8', seed: 1103, vents: false })(bb, s);
    bb.add('objects', L.el('path', { d: 'M4680 3175H5220M4950 2980V3370', stroke: '#b9ab90', 'stroke-width': 10 }) + L.circle(4950, 3175, 90, { fill: '#cfe3ee', stroke: '#9fb9c8', 'stroke-width': 6 }));
  });
  bld('department-store', '百貨店', rect(6700, 3000, 700, 500), 2);
  bld('hotel', '海風ホテル', rect(7600, 2700, 500, 800), 0);
  bld('cinema', '映画館', rect(6700, 4200, 600, 350), 4);
  bld('office-a', 'オフィスビル東', rect(7600, 3700, 450, 300), 1);
  bld('office-b', 'オフィスビル西', rect(8250, 3700, 450, 300), 3);
  bld('shop-1', '本屋', rect(4500, 4250, 450, 300), 5);
  bld('shop-2', '雑貨店', rect(5100, 4250, 450, 300), 2);
  bld('shop-3', 'パン屋', rect(6250, 4250, 350, 300), 0);
  const stall = (id, label, s, c) => b.wall(id, label, s, (bb, sh) => {
    bb.add('shadow', L.rect(sh.x + 12, sh.y + 16, sh.w, sh.h, { fill: L.C.shadow, opacity: 0.16 }));
    const stripes = [];
    for (let x = sh.x; x < sh.x + sh.w; x += 40) stripes.push(L.rect(x, sh.y, 20, sh.h, { fill: '#ffffff', opacity: 0.75 }));
    bb.add('objects', L.rect(sh.x, sh.y, sh.w, sh.h, { fill: c, stroke: L.shade(c, -0.3), 'stroke-width': 5 }) + stripes.join(''));
  });
  stall('market-stall-1', '魚屋の屋台', rect(4700, 5150, 320, 130), '#e58a7a');
  stall('market-stall-2', '八百屋の屋台', rect(5200, 5150, 320, 130), '#7fb56c');
  stall('market-stall-3', '花屋の屋台', rect(4700, 5560, 320, 130), '#e7a1c0');
  stall('market-stall-4', '果物屋の屋台', rect(5200, 5560, 320, 130), '#f2c14e');
  bld('ferry-terminal', '旅客ターミナル', rect(7400, 6300, 1000, 380), 1, { vents: false });
  bld('warehouse-1', '赤れんが倉庫1', rect(8700, 6200, 450, 350), 0, { ridge: true, vents: false });
  bld('warehouse-2', '赤れんが倉庫2', rect(9250, 6200, 350, 350), 0, { ridge: true, vents: false });
  bld('warehouse-3', '赤れんが倉庫3', rect(6400, 6150, 500, 300), 0, { ridge: true, vents: false });
  b.wall('lighthouse', '岬の灯台', ellipse(10520, 8080, 80, 80, 12), (bb, s) => {
    bb.add('shadow', L.circle(10545, 8110, 80, { fill: L.C.shadow, opacity: 0.2 }));
    bb.add('objects', L.circle(10520, 8080, 80, { fill: '#ffffff', stroke: '#c9483b', 'stroke-width': 14 }) + L.circle(10520, 8080, 40, { fill: '#c9483b' }) + L.circle(10520, 8080, 18, { fill: '#ffe07a' }));
    bb.add('top', L.el('path', { d: 'M10520 8080L10100 8500L10250 8650Z', fill: '#fff3b0', opacity: 0.35 }));
  });
  b.wall('aquarium', '水族館', rect(9800, 6000, 800, 550), (bb, s) => {
    L.building({ roof: '#9fcbe0', seed: 1104, vents: false })(bb, s);
    bb.add('objects', L.el('path', { d: 'M10000 6275q100 -80 200 0q-100 80 -200 0zM10200 6275l60 -40v80z', fill: '#5b8fb0' }));
  });
  bld('beach-hut-west', '西の海の家', rect(600, 7100, 300, 180), 2, { ridge: true, vents: false });
  bld('beach-hut-east', '東の海の家', rect(3650, 7050, 300, 180), 4, { ridge: true, vents: false });
  b.wall('rocks', '磯の岩場', poly([[180, 7420], [320, 7380], [460, 7430], [480, 7520], [380, 7590], [220, 7580], [150, 7500]]), L.rock());
  bld('houses-west-1', '西の住宅街', rect(800, 5400, 700, 450), 5);
  bld('houses-west-2', '浜への住宅街', rect(1800, 5400, 700, 450), 2);
  bld('houses-east-1', '東の住宅街 北', rect(9700, 2700, 700, 500), 4);
  bld('houses-east-2', '東の住宅街 南', rect(10650, 2700, 700, 500), 3);
  b.wall('observatory', '丘の天文台', ellipse(8000, 900, 260, 260, 16), L.dome({ color: '#e3e6ee', line: '#a2abbf' }));
  b.wall('park-pond', '公園の池', blob(7900, 5250, 380, 230, 14, 0.06, L.rng(1018)), L.water({ seed: 1019 }));
  b.wall('plaza-fountain', '中央広場の噴水', ellipse(6000, 3600, 140, 140, 16), L.fountain());

  // ---- stages (4)
  b.announcement('plaza-stage', '中央広場の全体放送', rect(5700, 2990, 600, 220), L.stage({ top: '#d9ad7c' }));
  b.announcement('academy-stage', '学園講堂前の全体放送', rect(1700, 2700, 600, 220), L.stage({ top: '#d5a877' }));
  b.announcement('harbor-stage', '港の特設ステージ', rect(6650, 6620, 600, 230), L.stage({ top: '#c9d6e2', edge: '#6f8399' }));
  b.announcement('beach-stage', '浜辺のステージ', rect(2200, 7000, 600, 250), L.stage({ top: '#e6c99b', edge: '#a57e50' }));

  // ---- guide boards (8)
  const board = L.guideBoard();
  b.iframe('guide-city-map', '学園都市の案内図', rect(5480, 2150, 220, 220), 'city-map', board);
  b.iframe('guide-station', '駅の時刻表', rect(6400, 2150, 220, 220), 'station', board);
  b.iframe('guide-museum', '博物館の案内', rect(5350, 2950, 200, 200), 'museum', board);
  b.iframe('guide-market', '市場の案内', rect(6400, 5300, 220, 220), 'market', board);
  b.iframe('guide-port', '港の案内', rect(7450, 6740, 200, 140), 'port', board);
  b.iframe('guide-aquarium', '水族館の案内', rect(10450, 6650, 220, 220), 'aquarium', board);
  b.iframe('guide-lighthouse', '灯台の案内', rect(10620, 7880, 200, 200), 'lighthouse', board);
  b.iframe('guide-beach', '浜辺の案内', rect(1950, 7000, 200, 200), 'beach', board);

  // ---- discussion spots (30)
  const spot = (id, label, s, color) => b.discussion(id, label, s, L.benchSpot({ color }));
  const lawn = (id, label, s) => b.discussion(id, label, s, (bb, sh) => {
    bb.add('areas', L.rect(sh.x, sh.y, sh.w, sh.h, { rx: 60, fill: '#d6ebbb', stroke: '#bcd99a', 'stroke-width': 8 }));
  });
  spot('station-cafe', '駅前カフェのテラス', rect(6700, 1750, 500, 300), '#f1e2c8');
  spot('bus-terminal', 'バスのりば', rect(5000, 1750, 600, 300), '#e6e9ee');
  lawn('forest-clearing', '森のはずれの広場', rect(2300, 1000, 600, 350));
  spot('observatory-deck', '天文台の展望デッキ', rect(7600, 1250, 800, 300), '#e6e1f0');
  lawn('academy-lawn-west', '学園の芝生 西', rect(600, 2000, 800, 450));
  lawn('academy-lawn-east', '学園の芝生 東', rect(2500, 2950, 700, 350));
  spot('library-steps', '図書館前の階段', rect(2600, 2050, 600, 250), '#ece4d4');
  spot('academy-courtyard', '学園の中庭', rect(1500, 3500, 500, 350), '#efe6d6');
  spot('cafeteria-terrace', '学食テラス', rect(600, 3750, 600, 300), '#f3e3c9');
  b.discussion('sports-field', 'グラウンド', ellipse(2200, 4450, 500, 330, 20), (bb, s) => {
    bb.add('areas', L.el('path', { d: L.smoothPath(s.pts), fill: '#d9825f', stroke: '#b8694b', 'stroke-width': 8 }));
    bb.add('areas', L.el('ellipse', { cx: 2200, cy: 4450, rx: 390, ry: 220, fill: '#a9d48f', stroke: '#ffffff', 'stroke-width': 6 }));
    bb.add('areas', L.el('path', { d: 'M2200 4230V4670', stroke: '#ffffff', 'stroke-width': 6 }) + L.circle(2200, 4450, 70, { fill: 'none', stroke: '#ffffff', 'stroke-width': 6 }));
  });
  b.discussion('plaza-ring', '中央広場', ellipse(6000, 3600, 420, 360, 20), L.plaza({ color: '#ece6d8', line: '#dcd2bf', size: 70 }));
  spot('city-hall-steps', '市役所前の階段', rect(6450, 2650, 300, 300), '#e8e4dc');
  lawn('museum-garden', '博物館の庭', rect(4600, 3550, 700, 300));
  spot('cafe-street-west', 'カフェ通り 西', rect(4500, 4600, 750, 180), '#f1e6d6');
  spot('cafe-street-east', 'カフェ通り 東', rect(5350, 4600, 800, 180), '#f1e6d6');
  spot('cinema-front', '映画館前', rect(6700, 4600, 600, 200), '#ebe1ee');
  spot('hotel-terrace', 'ホテルのテラス', rect(8250, 2700, 450, 300), '#eee6da');
  spot('market-lane', '市場の通り', rect(4650, 5300, 900, 240), '#f3e6cf');
  spot('market-square', '市場の広場', rect(5700, 5150, 600, 550), '#f0e4cc');
  spot('riverside-west', '川べりのベンチ 西', rect(3300, 3600, 350, 500), '#e4ecd6');
  spot('riverside-east', '川べりのベンチ 東', rect(4350, 4820, 300, 280), '#e4ecd6');
  lawn('park-lawn-west', '公園の芝生 西', rect(6800, 4900, 550, 400));
  lawn('park-lawn-south', '公園の芝生 南', rect(7400, 5620, 900, 300));
  spot('harbor-promenade', '港の遊歩道', rect(8300, 6740, 650, 140), '#e1e7ee');
  spot('fish-market', '朝の魚市場', rect(9200, 6650, 450, 250), '#e3ecf2');
  spot('aquarium-plaza', '水族館前の広場', rect(9800, 6650, 600, 300), '#dcebf2');
  spot('beach-umbrellas-west', 'ビーチパラソル 西', rect(1300, 7250, 600, 300), '#f6e7c2');
  spot('beach-umbrellas-east', 'ビーチパラソル 東', rect(3000, 7250, 550, 300), '#f6e7c2');
  b.discussion('beach-bonfire', '浜辺のたき火', ellipse(2500, 7550, 220, 120, 16), (bb, s) => {
    bb.add('areas', L.el('path', { d: L.smoothPath(s.pts), fill: '#ecd8aa', stroke: '#d6bd86', 'stroke-width': 6 }));
    bb.add('objects', L.circle(2500, 7550, 40, { fill: '#f4a340' }) + L.circle(2500, 7550, 22, { fill: '#fbd35e' }) + L.circle(2500, 7550, 90, { fill: '#ffd27a', opacity: 0.2 }));
  });
  spot('pocket-park', '住宅街の小公園', rect(9800, 3400, 1200, 450), '#e2eed3');

  // ---- entrances (3)
  b.spawn('station-plaza', '中央駅前広場', rect(5750, 2100, 600, 400), L.doormat({ arrow: 'down', color: '#e4dccb' }));
  b.spawn('ferry-pier', 'フェリー乗り場', rect(7840, 7000, 320, 440), L.doormat({ arrow: 'up', color: '#e4dccb' }));
  b.spawn('north-gate', '北の森の入口', rect(1350, 200, 500, 400), L.doormat({ arrow: 'down', color: '#e8d8b4' }));

  // ---- details: bridges, beach umbrellas, boats, a ferry.
  for (const [y0, y1] of BRIDGES) {
    const ym = (y0 + y1) / 2;
    const x = riverX(ym);
    b.add('top', L.rect(x - RIVER_W / 2 - 60, y0 + 10, RIVER_W + 120, y1 - y0 - 20, { fill: '#d9cfbf', stroke: '#9f927d', 'stroke-width': 8 }) +
      L.el('path', { d: `M${x - RIVER_W / 2 - 60} ${y0 + 30}h${RIVER_W + 120}M${x - RIVER_W / 2 - 60} ${y1 - 30}h${RIVER_W + 120}`, stroke: '#9f927d', 'stroke-width': 10 }));
  }
  const umbrellas = [];
  for (const [x, y, c] of [[1420, 7330, '#f2a7b8'], [1600, 7420, '#9fd0e6'], [1780, 7330, '#f7d774'], [3120, 7330, '#b6a2e0'], [3300, 7440, '#f39c7a'], [3450, 7330, '#a9d48f']]) {
    const seg = [];
    for (let i = 0; i < 8; i++) {
      const a0 = (Math.PI * i) / 4, a1 = (Math.PI * (i + 1)) / 4;
      seg.push(L.el('path', { d: `M${x} ${y}L${L.n(x + 60 * Math.cos(a0))} ${L.n(y + 60 * Math.sin(a0))}L${L.n(x + 60 * Math.cos(a1))} ${L.n(y + 60 * Math.sin(a1))}Z`, fill: i % 2 ? c : '#ffffff' }));
    }
    umbrellas.push(seg.join(''));
  }
  b.add('top', umbrellas.join(''));
  b.add('top', L.el('path', { d: 'M8600 7700h700l120 120l-120 120h-700z', fill: '#ffffff', stroke: '#5b7893', 'stroke-width': 10 }) + L.rect(8700, 7760, 420, 120, { rx: 20, fill: '#d8e4ee' }));
  for (const [x, y, c] of [[5500, 8200, '#f2a7b8'], [6600, 8000, '#f7d774'], [11500, 8300, '#9fd0e6']]) {
    b.add('top', L.el('ellipse', { cx: x, cy: y, rx: 110, ry: 40, fill: c, stroke: L.shade(c, -0.35), 'stroke-width': 6 }));
  }
  return b;
}
