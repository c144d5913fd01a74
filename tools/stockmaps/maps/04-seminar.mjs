// ひだまりゼミ室: a sunny seminar room. Blackboard at the top, a group of desks in the
// middle, a reading corner by the windows on the right, the door at the bottom.
import { MapBuilder, rect } from '../lib/builder.mjs';
import * as L from '../lib/looks.mjs';

export function build(variant = 'main') {
  const b = new MapBuilder({
    name: 'ひだまりゼミ室', background: 'stock-04-seminar.svg',
    width: 1200, height: 800, spawn: [600, 685], voiceRadius: 190,
  }, variant);

  L.woodFloor(b, 0, 0, 1200, 800, { base: '#f0e2c8', line: '#e3cfad' });
  L.roomFrame(b, {
    doors: [{ side: 'bottom', from: 520, to: 680 }],
    windows: [{ side: 'right', from: 110, to: 330 }, { side: 'right', from: 380, to: 600 }, { side: 'top', from: 900, to: 1100 }, { side: 'top', from: 100, to: 300 }],
  });
  // Blackboard on the top wall, with a chalk tray.
  b.add('top', L.rect(390, 6, 420, 30, { rx: 3, fill: '#8a6446' }) + L.rect(398, 10, 404, 22, { fill: '#3f6353' }) +
    L.el('path', { d: 'M430 22h60M520 18h90M640 24h40M700 18h70', stroke: '#e9efe6', 'stroke-width': 2.5, 'stroke-linecap': 'round', opacity: 0.8 }));
  b.add('floor', L.rect(400, 36, 400, 8, { fill: '#b99576' }));
  // Clock and a cork board on the left wall.
  b.add('top', L.circle(1060, 9, 8, { fill: '#fbf7ee', stroke: '#5b5048', 'stroke-width': 2 }));
  b.add('top', L.rect(2, 250, 14, 160, { fill: '#d2aa78', stroke: '#9a7050', 'stroke-width': 2 }));
  // A soft rug under the reading corner and by the door.
  b.add('floor', L.rect(70, 560, 240, 160, { rx: 20, fill: '#e3ecd9', stroke: '#cbdab9', 'stroke-width': 5 }));

  b.wall('desk-lectern', '教卓', rect(530, 150, 140, 46), L.rectTable({ color: '#b88a60', perSide: 0, items: true }));
  b.wall('desk-north', '北側の机', rect(400, 306, 400, 60), L.desk({ chairs: 't', chair: L.C.chairs[0] }));
  b.wall('desk-south', '南側の机', rect(400, 386, 400, 60), L.desk({ chairs: 'b', chair: L.C.chairs[0] }));
  b.wall('desk-window', '窓辺のローテーブル', rect(990, 330, 110, 110), L.rectTable({ color: '#d6b48c', chair: L.C.chairs[3], perSide: 1, ends: 1, sides: 'tb' }));
  b.announcement('blackboard-stage', '黒板前の全体放送', rect(380, 50, 440, 174), L.stage({ front: 'bottom', mic: false }));
  b.discussion('desk-group', '机の島', rect(340, 250, 520, 300), L.rug({ color: '#d5e3ee' }));
  b.discussion('window-corner', '窓辺のひだまり', rect(930, 250, 240, 320), L.sunPatch());
  b.spawn('entrance', '入口', rect(480, 615, 240, 140), L.doormat({ arrow: 'up' }));
  return b;
}
