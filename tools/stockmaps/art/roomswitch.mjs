// The three built-in room-switch pictures (640 x 400): a courtyard, a library and a
// terrace, as flat illustrations in the colours of the stock maps.
import { el, rect, circle, rng, n } from '../lib/svg.mjs';

const W = 640, H = 400;
const svg = (defs, body) => `<svg xmlns="http://www.w3.org/2000/svg" width="${W}" height="${H}" viewBox="0 0 ${W} ${H}">\n<defs>${defs}</defs>\n${body}\n</svg>\n`;
const grad = (id, stops, vertical = true) => el('linearGradient', { id, x1: 0, y1: 0, x2: vertical ? 0 : 1, y2: vertical ? 1 : 0 }, stops.map(([o, c]) => el('stop', { offset: o, 'stop-color': c })).join(''));

function tree(x, y, s, c = '#7fb56c') {
  return rect(x - 5 * s, y, 10 * s, 40 * s, { fill: '#8d6a4a' }) + circle(x, y - 10 * s, 34 * s, { fill: c }) + circle(x - 22 * s, y + 4 * s, 24 * s, { fill: c }) + circle(x + 24 * s, y + 2 * s, 26 * s, { fill: c }) + circle(x - 10 * s, y - 22 * s, 14 * s, { fill: '#a9d48f', opacity: 0.8 });
}

function courtyard() {
  const arches = [];
  for (let i = 0; i < 7; i++) {
    const x = 40 + i * 85;
    arches.push(el('path', { d: `M${x} 250V170a32 32 0 0 1 64 0V250Z`, fill: '#f6e9d2', stroke: '#d8c3a0', 'stroke-width': 3 }));
    arches.push(el('path', { d: `M${x + 12} 250V178a20 20 0 0 1 40 0V250Z`, fill: '#c9a98a', opacity: 0.55 }));
  }
  const r = rng(3);
  const flowers = [];
  for (let i = 0; i < 60; i++) flowers.push(circle(r.range(0, W), r.range(300, 400), r.range(2, 4), { fill: r.pick(['#f2a7b8', '#f7d774', '#ffffff', '#b6a2e0']) }));
  return svg(grad('sky', [[0, '#bfe0f5'], [1, '#f1f7fb']]) + grad('lawn', [[0, '#b9da98'], [1, '#a3cb82']]),
    rect(0, 0, W, H, { fill: 'url(#sky)' }) +
    circle(540, 70, 34, { fill: '#fff3c4' }) +
    el('path', { d: 'M60 60q30 -20 60 0q25 -10 40 8H50q0 -8 10 -8z', fill: '#ffffff', opacity: 0.9 }) +
    rect(20, 120, 600, 140, { fill: '#f0ddc0' }) + el('path', { d: 'M10 120L320 70L630 120Z', fill: '#c9765d' }) + rect(20, 120, 600, 10, { fill: '#b0604a' }) +
    arches.join('') +
    rect(0, 250, W, 150, { fill: 'url(#lawn)' }) +
    el('path', { d: 'M260 400L300 250H340L380 400Z', fill: '#efe3c6' }) +
    el('ellipse', { cx: 320, cy: 300, rx: 90, ry: 26, fill: '#d9d3c7', stroke: '#b3aa99', 'stroke-width': 3 }) + el('ellipse', { cx: 320, cy: 298, rx: 72, ry: 18, fill: '#a9d5ea' }) +
    rect(312, 250, 16, 46, { fill: '#d9d3c7' }) + el('path', { d: 'M320 250q-30 10 -40 40M320 250q30 10 40 40M320 250q0 -20 0 -20', stroke: '#dcf0f8', 'stroke-width': 5, fill: 'none' }) +
    tree(110, 250, 1.3) + tree(540, 255, 1.2, '#71aa62') +
    rect(170, 330, 80, 12, { rx: 4, fill: '#a0714c' }) + rect(176, 342, 6, 16, { fill: '#7a5236' }) + rect(238, 342, 6, 16, { fill: '#7a5236' }) +
    rect(400, 340, 80, 12, { rx: 4, fill: '#a0714c' }) + rect(406, 352, 6, 16, { fill: '#7a5236' }) + rect(468, 352, 6, 16, { fill: '#7a5236' }) +
    flowers.join(''));
}

function library() {
  const r = rng(5);
  const shelves = [];
  const colors = ['#d9826b', '#7fa9c9', '#e2c26f', '#8fbf8a', '#b795c6', '#ede3cf', '#c97b6b'];
  for (const [x0, x1] of [[20, 200], [440, 620]]) {
    shelves.push(rect(x0, 40, x1 - x0, 300, { fill: '#7c5b43' }));
    for (let row = 0; row < 5; row++) {
      const y = 52 + row * 58;
      shelves.push(rect(x0 + 10, y, x1 - x0 - 20, 48, { fill: '#5f4432' }));
      let x = x0 + 12;
      while (x < x1 - 18) {
        const w = r.range(8, 16), h = r.range(32, 46);
        shelves.push(rect(x, y + 48 - h, w, h, { fill: r.pick(colors) }));
        x += w + 1;
      }
    }
  }
  return svg(grad('wall', [[0, '#efe2cb'], [1, '#e3cfae']]) + grad('light', [[0, '#fff6d6'], [1, '#fff6d6']]) + grad('glass', [[0, '#cfe6f2'], [1, '#f4f9fb']]),
    rect(0, 0, W, H, { fill: 'url(#wall)' }) +
    el('path', { d: 'M250 300V120a70 70 0 0 1 140 0V300Z', fill: 'url(#glass)', stroke: '#8a6446', 'stroke-width': 8 }) +
    el('path', { d: 'M320 50V300M250 180H390', stroke: '#8a6446', 'stroke-width': 5 }) +
    el('path', { d: 'M250 300L390 300L470 400L170 400Z', fill: '#fff6d6', opacity: 0.6 }) +
    rect(0, 330, W, 70, { fill: '#b98a5e' }) + el('path', { d: 'M0 345H640M0 370H640', stroke: '#a27650', 'stroke-width': 2 }) +
    shelves.join('') +
    rect(200, 300, 240, 18, { rx: 4, fill: '#9a6b48' }) + rect(215, 318, 10, 60, { fill: '#7a5236' }) + rect(415, 318, 10, 60, { fill: '#7a5236' }) +
    rect(250, 286, 50, 14, { fill: '#fdfbf5', stroke: '#d5ccb8' }) + rect(330, 290, 40, 10, { fill: '#7fa9c9' }) +
    rect(395, 262, 4, 38, { fill: '#5b5048' }) + el('path', { d: 'M380 262h34l-8 -20h-18z', fill: '#e9b949' }) + circle(397, 270, 40, { fill: '#ffe6a8', opacity: 0.35 }) +
    el('path', { d: 'M250 378q25 -40 50 0z', fill: '#84aca7' }) + el('path', { d: 'M345 378q25 -40 50 0z', fill: '#d7a07f' }));
}

function terrace() {
  const bulbs = [];
  for (let i = 0; i <= 16; i++) {
    const x = 20 + i * 37.5;
    const y = 60 + Math.sin((i / 16) * Math.PI) * 40;
    bulbs.push(circle(x, y + 6, 5, { fill: '#ffd978' }) + circle(x, y + 6, 12, { fill: '#ffe9a6', opacity: 0.35 }));
  }
  return svg(grad('dusk', [[0, '#f6c9a8'], [0.55, '#fbe3c4'], [1, '#cfe6f2']]) + grad('sea', [[0, '#9fcde4'], [1, '#7fb8d6']]),
    rect(0, 0, W, H, { fill: 'url(#dusk)' }) +
    circle(470, 210, 46, { fill: '#fff1c9' }) +
    rect(0, 215, W, 70, { fill: 'url(#sea)' }) + el('path', { d: 'M430 235h80M450 250h40M120 240h60', stroke: '#eaf6fb', 'stroke-width': 3, 'stroke-linecap': 'round' }) +
    el('path', { d: 'M20 60Q320 140 620 60', stroke: '#5b5048', 'stroke-width': 2, fill: 'none' }) + bulbs.join('') +
    rect(0, 285, W, 115, { fill: '#d9b68a' }) + el('path', { d: 'M0 310H640M0 340H640M0 372H640', stroke: '#c49b6b', 'stroke-width': 3 }) +
    rect(0, 255, W, 30, { fill: '#ffffff', opacity: 0.55 }) + el('path', { d: `M0 255H640${Array.from({ length: 17 }, (_, i) => `M${n(i * 40)} 255V285`).join('')}`, stroke: '#ffffff', 'stroke-width': 4 }) +
    el('path', { d: 'M220 170L320 130L420 170Z', fill: '#e98c6b' }) + el('path', { d: 'M270 170L320 130L370 170Z', fill: '#fbe3d6' }) + rect(317, 170, 6, 150, { fill: '#7a5236' }) +
    el('ellipse', { cx: 320, cy: 320, rx: 80, ry: 16, fill: '#f7f3ea', stroke: '#c9b99a', 'stroke-width': 3 }) +
    rect(260, 336, 6, 50, { fill: '#7a5236' }) + rect(374, 336, 6, 50, { fill: '#7a5236' }) +
    circle(300, 312, 7, { fill: '#fffaf0', stroke: '#c6b79c', 'stroke-width': 2 }) + circle(345, 314, 7, { fill: '#fffaf0', stroke: '#c6b79c', 'stroke-width': 2 }) +
    rect(190, 310, 44, 60, { rx: 10, fill: '#84aca7' }) + rect(406, 310, 44, 60, { rx: 10, fill: '#d7a07f' }) +
    rect(40, 300, 60, 70, { rx: 6, fill: '#c7826a' }) + circle(70, 285, 36, { fill: '#7fb56c' }) + circle(52, 270, 18, { fill: '#a9d48f' }) +
    rect(540, 300, 60, 70, { rx: 6, fill: '#c7826a' }) + circle(570, 285, 36, { fill: '#71aa62' }) + circle(586, 270, 16, { fill: '#f2a7b8' }));
}

export function roomSwitchArt() {
  return { courtyard: courtyard(), library: library(), terrace: terrace() };
}
