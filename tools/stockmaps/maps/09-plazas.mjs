// 大学キャンパス: a compact university campus of plazas. Main gate at the bottom, west gate
// on the left; the clock tower in the middle, library and main hall at the top, the
// cafeteria and gym on the east side, and the campus radio station by the south lawn.
// Alternatives: the campus before the radio booth (spring), and the plazas in autumn.
import { MapBuilder, rect, ellipse, poly } from '../lib/builder.mjs';
import * as L from '../lib/looks.mjs';

export const alternatives = { 'stock-09-campus.svg': 'spring', 'stock-09-plazas.svg': 'autumn' };

export function build(variant = 'main') {
  const spring = variant === 'spring';
  const autumn = variant === 'autumn';
  const radio = variant === 'main';
  const b = new MapBuilder({
    name: '大学キャンパス',
    background: spring ? 'stock-09-campus.svg' : autumn ? 'stock-09-plazas.svg' : 'stock-09-campus-radio.svg',
    width: 1600, height: 1000, spawn: [800, 935], voiceRadius: 145,
  }, variant);

  const grassBase = autumn ? '#d9d9a0' : '#c6e0a6';
  L.grass(b, 0, 0, 1600, 1000, { base: grassBase, tuft: autumn ? '#c4c184' : '#b0d28f', scale: 0.7 });
  const treeOpts = autumn ? { under: '#a8743f', colors: ['#d99a4e', '#c7843f', '#e0b259', '#b9773a'] } : spring ? { blossoms: '#f6c6d4' } : {};
  const pave = { color: autumn ? '#ece3d2' : '#ebe6da', line: '#dcd3c2', size: 24 };
  // Paved walks: the north-south axis, the east-west walk and the west gate walk.
  b.add('floor', L.rect(755, 210, 90, 790, { fill: pave.color }));
  b.add('floor', L.rect(0, 560, 1600, 70, { fill: pave.color }));
  b.add('floor', L.rect(180, 250, 50, 320, { fill: pave.color }));
  b.add('floor', L.rect(1040, 200, 50, 760, { fill: pave.color }));
  b.add('floor', L.rect(0, 195, 1600, 30, { fill: pave.color }));
  L.pavedArea(b, 'M520 700H1040V900H520Z', { ...pave, size: 30 });
  L.pavedArea(b, L.smoothPath(L.ellipsePts(800, 440, 150, 110, 16).pts), { ...pave, size: 30 });

  // Buildings and other walls (20).
  const roofs = L.C.roofs;
  b.wall('club-house', '部室棟', rect(30, 30, 150, 150), L.building({ roof: roofs[4], seed: 901, vents: false }));
  b.wall('library', '図書館', poly([[250, 30], [540, 30], [540, 120], [480, 120], [480, 180], [250, 180]]), L.building({ roof: roofs[5], seed: 902 }));
  b.wall('main-hall', '本館', rect(620, 30, 360, 160), (bb, s) => {
    L.building({ roof: '#c9765d', seed: 903, vents: false })(bb, s);
    bb.add('objects', L.rect(760, 150, 80, 40, { fill: '#b0604a' }));
  });
  b.wall('lecture-b', '講義棟B', rect(1100, 30, 280, 150), L.building({ roof: roofs[1], seed: 904 }));
  b.wall('research', '研究棟', rect(1430, 30, 150, 330), L.building({ roof: roofs[3], seed: 905 }));
  b.wall('clock-tower', '時計台', rect(770, 310, 60, 60), (bb, s) => {
    bb.add('shadow', L.rect(s.x + 10, s.y + 12, s.w, s.h, { fill: L.C.shadow, opacity: 0.22 }));
    bb.add('objects', L.el('path', { d: `M${s.x} ${s.y}H${s.x + s.w}V${s.y + s.h}H${s.x}Z`, fill: '#9a6b55', stroke: '#6c4a3a', 'stroke-width': 3 }) +
      L.el('path', { d: `M${s.x} ${s.y}L${s.x + s.w} ${s.y + s.h}M${s.x + s.w} ${s.y}L${s.x} ${s.y + s.h}`, stroke: '#6c4a3a', 'stroke-width': 2 }) +
      L.circle(800, 340, 12, { fill: '#fbf6e6', stroke: '#6c4a3a', 'stroke-width': 2 }));
  });
  b.wall('pond', 'ひょうたん池', poly([[300, 400], [360, 385], [420, 400], [450, 435], [430, 470], [380, 478], [350, 495], [330, 530], [280, 540], [240, 515], [240, 470], [265, 430]]), L.water({ seed: 906, ripples: false }));
  b.wall('cafeteria', '学生食堂', rect(1110, 390, 230, 120), L.building({ roof: roofs[2], seed: 907, ridge: true, vents: false }));
  b.wall('lecture-a', '講義棟A', rect(30, 700, 280, 150), L.building({ roof: roofs[0], seed: 908 }));
  b.wall('gym', '体育館', rect(1430, 420, 150, 260), L.building({ roof: '#8fa5b8', seed: 909, ridge: true, vents: false }));
  b.wall('radio-studio', '放送室', rect(1330, 890, 220, 90), (bb, s) => {
    L.building({ roof: '#b59bc2', seed: 910, vents: false })(bb, s);
    if (radio) bb.add('objects', L.circle(1520, 915, 12, { fill: '#e8e4ee', stroke: '#6d5a8e', 'stroke-width': 3 }) + L.el('path', { d: 'M1520 915l-18 -18M1520 915l20 -16', stroke: '#6d5a8e', 'stroke-width': 3 }));
  });
  b.wall('greenhouse', '温室', rect(390, 880, 170, 100), (bb, s) => {
    bb.add('shadow', L.rect(s.x + 8, s.y + 10, s.w, s.h, { fill: L.C.shadow, opacity: 0.15 }));
    const ribs = [];
    for (let x = s.x + 20; x < s.x + s.w; x += 20) ribs.push(`M${x} ${s.y}V${s.y + s.h}`);
    bb.add('objects', L.rect(s.x, s.y, s.w, s.h, { rx: 10, fill: '#d7eef0', stroke: '#8cb7bd', 'stroke-width': 3 }) + L.el('path', { d: ribs.join(''), stroke: '#a9cfd4', 'stroke-width': 2 }) + L.rect(s.x + 20, s.y + 30, s.w - 40, 40, { fill: '#8cc27a', opacity: 0.6 }));
  });
  b.wall('bike-shed', '自転車置き場', rect(1100, 910, 190, 60), (bb, s) => {
    bb.add('objects', L.rect(s.x, s.y, s.w, s.h, { fill: '#b8c0c6', stroke: '#7f8a92', 'stroke-width': 3 }));
    const bikes = [];
    for (let x = s.x + 15; x < s.x + s.w - 5; x += 18) bikes.push(L.rect(x, s.y + 10, 6, 40, { rx: 3, fill: ['#d9534f', '#3a7bd5', '#5b5048', '#e0a800'][(x / 18) % 4 | 0] }));
    bb.add('objects', bikes.join(''));
  });
  b.wall('fountain', '噴水', ellipse(800, 800, 44, 44, 12), L.fountain());
  b.wall('notice-board', '掲示板', rect(560, 300, 110, 18), L.noticeBoard({ seed: 911 }));
  b.wall('statue', '創立者の像', ellipse(1000, 460, 24, 24, 10), L.rock({ color: '#b9b3a8' }));
  b.wall('flower-bed', '正門の花壇', rect(560, 930, 110, 50), L.flowerBed({ seed: 912 }));
  b.wall('trees-west', '西の並木', poly([[20, 260], [140, 250], [165, 320], [150, 390], [20, 400]]), L.grove({ seed: 913, size: 28, ...treeOpts }));
  b.wall('trees-east', '東の木立', poly([[1250, 680], [1400, 690], [1410, 760], [1330, 790], [1240, 760]]), L.grove({ seed: 914, size: 28, ...treeOpts }));
  b.wall('trees-south', '南の木立', poly([[20, 880], [250, 890], [300, 940], [260, 990], [20, 990]]), L.grove({ seed: 915, size: 28, ...treeOpts }));

  // Stages (3).
  b.announcement('gate-plaza-stage', '正門広場の全体放送', rect(560, 720, 120, 80), L.stage({ mic: true }));
  b.announcement('clock-stage', '時計台の全体放送', rect(730, 380, 140, 70), L.stage({ mic: false }));
  b.announcement('radio-booth', 'キャンパスラジオのブース', rect(1330, 800, 120, 80), (bb, s) => {
    if (radio) {
      L.stage({ top: '#e3d6ee', edge: '#8f7aa8', mic: true })(bb, s);
      bb.add('top', L.el('path', { d: 'M1348 812q-10 20 0 40M1432 812q10 20 0 40', stroke: '#8f7aa8', 'stroke-width': 3, fill: 'none' }));
    } else L.plaza(pave)(bb, s);
  });

  // Guide boards (4).
  const board = L.guideBoard();
  b.iframe('guide-campus-map', 'キャンパス案内板', rect(900, 910, 90, 70), 'campus-map', board);
  b.iframe('guide-library', '図書館の案内', rect(490, 130, 70, 60), 'library', board);
  b.iframe('guide-radio', 'ラジオ番組表', rect(1470, 790, 90, 80), 'radio', board);
  b.iframe('guide-cafeteria', '食堂のメニュー', rect(1350, 400, 70, 70), 'cafeteria', board);

  // Discussion spots (15).
  const spot = (id, label, s, color) => b.discussion(id, label, s, L.benchSpot({ color }));
  const lawnColor = autumn ? '#e6e2b4' : '#d8ebbd';
  spot('club-front', '部室前のベンチ', rect(200, 30, 40, 150), '#efe3cf');
  spot('library-steps', '図書館前の階段', rect(250, 240, 230, 70), '#ece4d4');
  spot('west-lawn', '池の東の芝生', ellipse(555, 450, 70, 55, 16), lawnColor);
  spot('pond-side', '池のほとり', rect(300, 550, 200, 60), '#e8e0cc');
  spot('main-lawn', '本館前の芝生', rect(600, 240, 130, 100), lawnColor);
  spot('east-lawn', '東の芝生の輪', ellipse(950, 320, 70, 55, 16), lawnColor);
  spot('lecture-b-front', '講義棟Bの前', rect(1100, 240, 260, 100), '#e6ebf1');
  spot('cafeteria-terrace-west', '食堂テラス 西', rect(1110, 650, 110, 120), '#f1e2c8');
  spot('cafeteria-terrace-east', '食堂の軒下', rect(1110, 520, 230, 50), '#f3e6cf');
  spot('gym-front', '体育館前', rect(1430, 700, 150, 70), '#e2e8ee');
  spot('courtyard-table-1', '中庭のテーブル 北', rect(880, 470, 100, 70), '#efe6d6');
  spot('courtyard-table-2', '中庭のテーブル 南', rect(880, 650, 140, 40), '#efe6d6');
  spot('lecture-a-front', '講義棟Aの前', rect(30, 640, 280, 50), '#f1e6da');
  spot('tree-shade', '並木道のベンチ', rect(330, 640, 160, 70), '#e4ecd6');
  spot('greenhouse-front', '温室の前', rect(390, 800, 140, 70), '#dcecdc');

  // Entrances (2).
  b.spawn('main-gate', '正門', rect(700, 880, 200, 110), L.doormat({ arrow: 'up', color: '#e4d8bf' }));
  b.spawn('west-gate', '西門', rect(12, 440, 150, 190), L.doormat({ arrow: 'right', color: '#e4d8bf' }));
  return b;
}
