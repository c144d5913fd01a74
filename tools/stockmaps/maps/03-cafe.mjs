// 雨宿りの喫茶室: a small coffee house on a rainy day. An L-shaped counter, a booth by the
// rainy windows, a round table, and a piano corner that serves as the stage.
import { MapBuilder, rect, ellipse, poly } from '../lib/builder.mjs';
import * as L from '../lib/looks.mjs';

export function build(variant = 'main') {
  const b = new MapBuilder({
    name: '雨宿りの喫茶室', background: 'stock-03-cafe.svg',
    width: 880, height: 640, spawn: [735, 558], voiceRadius: 145,
  }, variant);

  L.woodFloor(b, 0, 0, 880, 640, { base: '#e6cfae', line: '#d5b98f', plank: 30 });
  // Tiled floor behind the counter.
  L.tileFloor(b, 540, 16, 324, 94, { base: '#e9e6df', line: '#d9d4c9', size: 32 });
  L.tileFloor(b, 760, 110, 104, 220, { base: '#e9e6df', line: '#d9d4c9', size: 32 });
  L.roomFrame(b, {
    t: 16, color: '#7d6b5e',
    doors: [{ side: 'bottom', from: 690, to: 790 }],
    windows: [{ side: 'left', from: 90, to: 200 }, { side: 'left', from: 220, to: 330 }, { side: 'top', from: 60, to: 230 }],
  });
  // Rain on the windows.
  const rain = [];
  for (let i = 0; i < 14; i++) rain.push(`M${3 + (i % 3) * 4} ${96 + i * 17}l-2 8`);
  for (let i = 0; i < 12; i++) rain.push(`M${70 + i * 13} ${4 + (i % 2) * 4}l-2 7`);
  b.add('top', L.el('path', { d: rain.join(''), stroke: '#6f9fbf', 'stroke-width': 2, 'stroke-linecap': 'round' }));
  // Wet footprints from the door, and a door mat.
  b.add('floor', L.rect(690, 596, 100, 28, { rx: 4, fill: '#b58d6a' }));

  b.wall('counter', 'カウンター', poly([[540, 110], [760, 110], [760, 330], [700, 330], [700, 170], [540, 170]]), L.counter({ color: '#8e6547', top: '#d9c3a0', cups: 6, seed: 21 }));
  b.wall('booth-table', 'ボックス席のテーブル', rect(40, 160, 90, 110), L.rectTable({ color: '#a97b55', chair: '#b5574b', perSide: 0, items: true }));
  b.wall('round-table', 'まるいテーブル', ellipse(340, 300, 55, 55, 16), L.roundTable({ chairs: 5, color: '#b88b60', chair: '#c7926d', gap: 16 }));
  b.wall('piano', 'ピアノ', poly([[50, 460], [150, 460], [158, 500], [184, 540], [180, 576], [150, 596], [100, 600], [60, 592], [50, 570]]), L.piano());
  b.wall('bookcase', '本棚', rect(260, 20, 200, 36), L.shelf({ seed: 31, color: '#7c5b43' }));
  b.wall('umbrella-stand', '傘立て', ellipse(590, 590, 22, 22, 12), (bb, s) => {
    bb.add('objects', L.circle(590, 590, 22, { fill: '#6d7f8c', stroke: '#4f5e69', 'stroke-width': 3 }));
    for (const [dx, dy, c] of [[-8, -6, '#e07a6a'], [7, -4, '#5d8fc2'], [0, 8, '#f0c65a']]) bb.add('objects', L.circle(590 + dx, 590 + dy, 6, { fill: c }));
  });
  b.announcement('piano-stage', 'ピアノの前の全体放送', rect(30, 430, 290, 180), L.stage({ top: '#d6b48e', edge: '#9c7352', mic: false }));
  b.discussion('window-booth', '窓際のボックス席', rect(20, 110, 200, 210), (bb, s) => {
    L.rug({ color: '#ead9c3' })(bb, s);
    // Benches on both sides of the booth table.
    bb.add('objects', L.rect(36, 124, 98, 26, { rx: 8, fill: '#b5574b' }) + L.rect(36, 280, 98, 26, { rx: 8, fill: '#b5574b' }));
  });
  b.discussion('round-table-seats', 'まるいテーブル席', ellipse(340, 300, 115, 115, 20), L.rug({ color: '#e9ddc6' }));
  b.discussion('counter-seats', 'カウンター席', rect(490, 180, 200, 160), (bb, s) => {
    L.rug({ color: '#efe2cc' })(bb, s);
    for (const y of [200, 250, 300]) bb.add('objects', L.circle(680, y, 11, { fill: '#7a5a45', stroke: '#5b4231', 'stroke-width': 2 }));
    for (const x of [570, 625]) bb.add('objects', L.circle(x, 190, 11, { fill: '#7a5a45', stroke: '#5b4231', 'stroke-width': 2 }));
  });
  b.spawn('entrance', '入口', rect(620, 496, 230, 124), L.doormat({ arrow: 'up', color: '#d8c29c' }));
  // The espresso machine on the back counter, and lamps over the tables.
  b.add('objects', L.rect(790, 40, 50, 40, { rx: 6, fill: '#c9ccce', stroke: '#8e9396', 'stroke-width': 2 }));
  for (const [x, y] of [[340, 300], [85, 215]]) b.add('top', L.circle(x, y, 60, { fill: '#ffe6a8', opacity: 0.16 }));
  return b;
}
