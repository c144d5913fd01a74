// 丸テーブル: a small lounge with three round tables, a low stage for announcements, a sofa
// corner and a coffee counter. The alternative picture is the same room in evening colours.
import { MapBuilder, rect, ellipse } from '../lib/builder.mjs';
import * as L from '../lib/looks.mjs';

export const alternatives = { 'stock-01-round.svg': 'evening' };

export function build(variant = 'main') {
  const eve = variant === 'evening';
  const b = new MapBuilder({
    name: '丸テーブル', background: eve ? 'stock-01-round.svg' : 'stock-01-round-trio.svg',
    width: 800, height: 600, spawn: [400, 526], voiceRadius: 185,
  }, variant);

  if (eve) L.woodFloor(b, 0, 0, 800, 600, { base: '#dcc3a0', line: '#cdb08a', plank: 30 });
  else L.tileFloor(b, 0, 0, 800, 600, { base: '#f4f1ea', line: '#e7e2d6', size: 50 });
  L.roomFrame(b, {
    t: 16, color: eve ? '#7a6a5e' : L.C.wall,
    doors: [{ side: 'bottom', from: 340, to: 460 }],
    windows: [{ side: 'left', from: 130, to: 330 }, { side: 'right', from: 130, to: 330 }],
  });
  // Whiteboard above the stage.
  b.add('top', L.rect(310, 3, 180, 12, { fill: '#fbfbf8', stroke: '#a9a39a', 'stroke-width': 2 }));
  const rugs = eve ? ['#ead2b8', '#d9c9e2', '#cfdcc4'] : ['#dbe8d2', '#d6e2ee', '#f3e0cf'];
  const chairs = eve ? ['#b5806a', '#8a8fb5', '#8aa88a'] : [L.C.chairs[0], L.C.chairs[2], L.C.chairs[1]];

  b.wall('table-west', '西の丸テーブル', ellipse(165, 230, 52, 52, 16), L.roundTable({ chairs: 6, chair: chairs[0], gap: 18 }));
  b.wall('table-east', '東の丸テーブル', ellipse(635, 230, 52, 52, 16), L.roundTable({ chairs: 6, chair: chairs[1], gap: 18 }));
  b.wall('table-center', '中央の丸テーブル', ellipse(400, 350, 50, 50, 16), L.roundTable({ chairs: 5, chair: chairs[2], gap: 18 }));
  b.wall('bookshelf', '本棚', rect(30, 22, 200, 34), L.shelf({ seed: 4 }));
  b.wall('coffee-counter', 'コーヒーカウンター', rect(712, 400, 66, 170), L.counter({ cups: 4, color: '#9c7556' }));
  b.wall('sofa', 'ソファ', rect(24, 430, 56, 140), L.sofa({ color: eve ? '#c49a86' : '#9bb6a4' }));
  b.wall('plant', '観葉植物', ellipse(744, 58, 30, 30, 12), L.plant());
  b.announcement('stage', '全体放送', rect(300, 24, 200, 90), L.stage({ front: 'bottom' }));
  b.discussion('round-west', '西の丸テーブル席', ellipse(165, 230, 110, 110, 20), L.rug({ color: rugs[0] }));
  b.discussion('round-east', '東の丸テーブル席', ellipse(635, 230, 110, 110, 20), L.rug({ color: rugs[1] }));
  b.discussion('round-center', '中央の丸テーブル席', ellipse(400, 350, 100, 100, 20), L.rug({ color: rugs[2] }));
  b.discussion('sofa-corner', 'ソファコーナー', rect(20, 400, 230, 180), L.rug({ color: eve ? '#e7d9c0' : '#efe6d2' }));
  b.spawn('entrance', '入口', rect(290, 470, 220, 112), L.doormat({ arrow: 'up' }));
  return b;
}
