// Writes maps/stock/*.json and the stock SVG backgrounds from the descriptions in maps/,
// refusing any map the server or the house rules would refuse. Also writes the room-switch
// illustrations (SVG) into the folder given as second argument for generate.sh to convert.
//   node generate.mjs <repo root> <art output dir>
import fs from 'node:fs';
import path from 'node:path';
import { serverCheck, houseCheck } from './lib/validate.mjs';
import { serverJSON } from './lib/builder.mjs';
import { blankSVG } from './maps/blank.mjs';
import { roomSwitchArt } from './art/roomswitch.mjs';

const [root, artDir] = process.argv.slice(2);
if (!root || !artDir) {
  console.error('usage: node generate.mjs <repo root> <art output dir>');
  process.exit(2);
}

// The ten stock maps: identifier, name, background, width, height, voice radius, zones.
const TABLE = [
  ['01-round', '丸テーブル', 'stock-01-round-trio.svg', 800, 600, 185, 13],
  ['02-atelier', '白いアトリエ', 'stock-02-atelier-forum.svg', 800, 600, 155, 11],
  ['03-cafe', '雨宿りの喫茶室', 'stock-03-cafe.svg', 880, 640, 145, 11],
  ['04-seminar', 'ひだまりゼミ室', 'stock-04-seminar.svg', 1200, 800, 190, 8],
  ['05-camp', '木もれびキャンプ場', 'stock-05-camp.svg', 2000, 1400, 215, 9],
  ['06-posters', 'ポスター回廊', 'stock-06-posters.svg', 3600, 2400, 260, 19],
  ['07-guild', '空島の冒険者ギルド', 'stock-07-guild.svg', 4000, 2800, 300, 10],
  ['08-park', '星灯りパーク', 'stock-08-park.svg', 6400, 4200, 340, 48],
  ['09-plazas', '大学キャンパス', 'stock-09-campus-radio.svg', 1600, 1000, 145, 44],
  ['10-city', '海辺の学園都市', 'stock-10-city.svg', 12000, 9000, 420, 95],
];
// Maps whose iframe zones are required.
const WITH_GUIDES = new Set(['08-park', '09-plazas', '10-city']);

const stockDir = path.join(root, 'maps/stock');
const guideIds = (() => {
  const sets = ['fieldbook.html', 'fieldbook.en.html'].map((f) => {
    const text = fs.readFileSync(path.join(root, 'web/public/map-guides', f), 'utf8');
    return new Set([...text.matchAll(/\sid="([^"]+)"/g)].map((m) => m[1]));
  });
  // A fragment counts only when both the Japanese page and its English twin have it.
  return new Set([...sets[0]].filter((id) => sets[1].has(id)));
})();

fs.mkdirSync(stockDir, { recursive: true });
fs.mkdirSync(artDir, { recursive: true });
let failed = false;
// Files are written only when every map passes, so the tree never holds a half-updated set.
const pending = [];
const write = (file, text) => pending.push([file, text]);

// STOCK_ONLY=04-seminar,05-camp limits a run to some maps while drawing (nothing else changes).
const only = process.env.STOCK_ONLY ? new Set(process.env.STOCK_ONLY.split(',')) : null;
for (const [id, name, background, width, height, radius, count] of TABLE) {
  if (only && !only.has(id)) continue;
  const mod = await import(`./maps/${id}.mjs`);
  const b = mod.build('main');
  const spec = b.spec();
  const problems = [];
  const want = { name, background, width, height, voice_radius: radius };
  for (const [k, v] of Object.entries(want)) if (spec[k] !== v) problems.push(`${k} is ${spec[k]}, table says ${v}`);
  if (spec.zones.length !== count) problems.push(`${spec.zones.length} zones, table says ${count}`);
  if (WITH_GUIDES.has(id) && !spec.zones.some((z) => z.type === 'iframe')) problems.push('map needs iframe zones');
  const serverError = serverCheck(structuredClone(spec));
  if (serverError) problems.push(`server would refuse it: ${serverError}`);
  else problems.push(...houseCheck(spec, { guideIds, reachStep: Math.max(16, Math.round(Math.max(width, height) / 300)) }));
  const json = serverJSON(spec);
  // Alternative backgrounds draw the same zones in another mood.
  const svgs = [[background, b.svg()]];
  for (const [file, variant] of Object.entries(mod.alternatives ?? {})) {
    const alt = mod.build(variant);
    if (serverJSON(alt.spec()) !== json.replace(background, alt.meta.background)) problems.push(`${file}: zones differ from the main drawing`);
    svgs.push([file, alt.svg()]);
  }
  if (problems.length) {
    failed = true;
    console.error(`${id}:\n  ${problems.join('\n  ')}`);
    continue;
  }
  write(path.join(stockDir, `${id}.json`), json);
  for (const [file, svg] of svgs) write(path.join(stockDir, file), svg);
  const kinds = {};
  for (const z of spec.zones) kinds[z.type] = (kinds[z.type] ?? 0) + 1;
  console.log(`${id}: ${spec.zones.length} zones ${JSON.stringify(kinds)}`);
}

write(path.join(stockDir, 'stock-blank.svg'), blankSVG());
for (const [name, svg] of Object.entries(roomSwitchArt())) write(path.join(artDir, `${name}.svg`), svg);

if (failed) {
  console.error('stock maps: refused; nothing was written');
  process.exit(1);
}
for (const [file, text] of pending) fs.writeFileSync(file, text);
console.log(`wrote ${pending.length} files`);
