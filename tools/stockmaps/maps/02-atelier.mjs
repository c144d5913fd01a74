// 白いアトリエ: a bright white studio with two worktables, a circle of easels and a small
// forum stage under the skylights. The alternative picture is the studio before the forum
// stage was painted: plain boards and grey-green accents.
import { MapBuilder, rect, ellipse } from '../lib/builder.mjs';
import * as L from '../lib/looks.mjs';

export const alternatives = { 'stock-02-atelier.svg': 'plain' };

function easels(b, cx, cy, rx, ry, count, color) {
  for (let i = 0; i < count; i++) {
    const a = (2 * Math.PI * i) / count - Math.PI / 2;
    const x = cx + Math.cos(a) * rx, y = cy + Math.sin(a) * ry;
    const deg = (a * 180) / Math.PI + 90;
    b.add('objects', L.g({ transform: `rotate(${L.n(deg)} ${L.n(x)} ${L.n(y)})` },
      L.el('path', { d: `M${L.n(x - 14)} ${L.n(y + 10)}L${L.n(x)} ${L.n(y - 12)}L${L.n(x + 14)} ${L.n(y + 10)}`, stroke: '#a47a56', 'stroke-width': 3, fill: 'none' }) +
      L.rect(x - 16, y - 6, 32, 6, { fill: color, stroke: '#8c6a4c', 'stroke-width': 1.5 })));
  }
}

export function build(variant = 'main') {
  const plain = variant === 'plain';
  const b = new MapBuilder({
    name: '白いアトリエ', background: plain ? 'stock-02-atelier.svg' : 'stock-02-atelier-forum.svg',
    width: 800, height: 600, spawn: [200, 526], voiceRadius: 155,
  }, variant);

  L.woodFloor(b, 0, 0, 800, 600, { base: plain ? '#efece6' : '#f7f5f0', line: plain ? '#e2ddd3' : '#ebe6dc', plank: 28 });
  // Paint splashes on the floor.
  for (const [x, y, r, c] of [[350, 360, 10, '#f2b5a5'], [372, 372, 5, '#f2b5a5'], [430, 120, 8, '#a8c8e8'], [300, 520, 7, '#f1d487'], [690, 300, 9, '#b7dcb0']]) {
    b.add('floor', L.circle(x, y, r, { fill: c, opacity: 0.7 }));
  }
  L.roomFrame(b, {
    t: 16, color: plain ? '#9aa39b' : '#a39a91',
    doors: [{ side: 'bottom', from: 140, to: 260 }],
    windows: [{ side: 'top', from: 40, to: 240 }, { side: 'top', from: 560, to: 760 }, { side: 'right', from: 120, to: 320 }],
  });
  const accent = plain ? '#b9cbb8' : '#e8c9a9';
  b.wall('worktable-west', '大きな作業台', rect(90, 200, 200, 80), L.rectTable({ color: '#ddd2c1', chair: L.C.chairs[0], perSide: 3, ends: 1 }));
  b.wall('worktable-east', '窓側の作業台', rect(510, 200, 200, 80), L.rectTable({ color: '#ddd2c1', chair: L.C.chairs[1], perSide: 3, ends: 1 }));
  b.wall('material-shelf', '画材の棚', rect(20, 330, 40, 190), L.shelf({ seed: 8, color: '#b99a7c' }));
  b.wall('sink', '流し台', rect(20, 20, 150, 50), L.counter({ color: '#a7b3b8', top: '#e4ecef', cups: 2, seed: 5 }));
  b.wall('canvas-rack', 'キャンバス立て', rect(740, 380, 40, 190), L.shelf({ seed: 12, color: '#8f7a66' }));
  b.wall('plant', '観葉植物', ellipse(744, 60, 28, 28, 12), L.plant({ pot: '#e0e0da' }));
  b.announcement('forum-stage', 'フォーラムの全体放送', rect(280, 20, 240, 100), plain ? L.rug({ color: '#e6e9e2' }) : L.stage({ top: '#efe3d0', edge: '#c9b497' }));
  b.discussion('worktable-west-seats', '大きな作業台のまわり', rect(50, 160, 280, 160), L.rug({ color: plain ? '#eef1ea' : '#f4ece1' }));
  b.discussion('worktable-east-seats', '窓側の作業台のまわり', rect(470, 160, 280, 160), L.rug({ color: plain ? '#eef1ea' : '#e9eff3' }));
  b.discussion('easel-circle', 'イーゼルの輪', ellipse(560, 450, 130, 100, 20), (bb, s) => {
    L.rug({ color: accent })(bb, s);
    easels(bb, 560, 450, 92, 66, 6, '#fbfaf5');
  });
  b.spawn('entrance', '入口', rect(90, 470, 220, 112), L.doormat({ arrow: 'up' }));
  if (!plain) {
    // Forum benches in front of the stage: low cushions on the floor.
    for (const x of [300, 360, 420, 480]) b.add('floor', L.rect(x, 132, 40, 16, { rx: 6, fill: '#e6d2b8', opacity: 0.8 }));
  }
  return b;
}
