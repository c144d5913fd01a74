// The server's map checks (size, radius, spawn, zones, polygons, entrances), then the
// stricter rules this product holds its own stock maps to.
import { corners, contains, crosses, on, WallIndex, bbox } from './geometry.mjs';

const TYPES = new Set(['iframe', 'wall', 'spawn', 'announcement', 'discussion']);
const GUIDE_PREFIX = '/map-guides/fieldbook.html#';

function cpLength(s) {
  return [...s].length;
}

function parsesAsUrl(u, base) {
  try {
    return new URL(u, base);
  } catch {
    return null;
  }
}

// Returns null or the server's message for the first violation.
export function serverCheck(spec) {
  if (!spec) return 'map spec is nil';
  const { width: W, height: H } = spec;
  if (!(W >= 200 && W <= 120000 && H >= 200 && H <= 120000)) return 'マップサイズは 200〜120000 px の範囲で指定してください';
  if (!(spec.voice_radius >= 20 && spec.voice_radius <= 5000)) return '近接音声の範囲（voice_radius）は 20〜5000 px の範囲で指定してください';
  const s = spec.spawn;
  if (!(s.x >= 0 && s.x <= W && s.y >= 0 && s.y <= H)) return '初期スポーン座標がマップ範囲外です';
  const bg = spec.background ?? '';
  if (bg.trim() === '' || bg.includes('/') || bg.includes('\\') || bg.includes('..')) return '背景画像ファイル名が不正です';
  if (spec.zones.length > 128) return 'ゾーン数は最大128個までです';
  const seen = new Set();
  spec.zones.forEach((z, i) => {
    z.id = z.id.trim();
    z.label = z.label.trim();
    if (z.url) z.url = z.url.trim();
  });
  for (let i = 0; i < spec.zones.length; i++) {
    const z = spec.zones[i];
    const q = JSON.stringify(z.id);
    const idBytes = Buffer.byteLength(z.id, 'utf8');
    if (idBytes < 1 || idBytes > 64) return `ゾーン #${i + 1} の ID を1〜64文字で指定してください`;
    if (seen.has(z.id)) return `ゾーン ID ${q} が重複しています`;
    seen.add(z.id);
    if (!TYPES.has(z.type)) return `ゾーン ${q} の種別は iframe、wall、spawn、announcement、discussion から選んでください`;
    if (cpLength(z.label) > 60) return `ゾーン ${q} の表示名は60文字以内にしてください`;
    if (!(z.w > 0 && z.h > 0 && z.x >= 0 && z.y >= 0 && z.x + z.w <= W && z.y + z.h <= H)) return `ゾーン ${q} の位置・サイズがマップ範囲外です`;
    if (z.type === 'iframe' && z.url) {
      const guide = z.url.startsWith(GUIDE_PREFIX) && parsesAsUrl(z.url, 'http://h/');
      const abs = parsesAsUrl(z.url);
      const web = abs && (abs.protocol === 'http:' || abs.protocol === 'https:') && abs.host !== '';
      if (!guide && !web) return `ゾーン ${q} の資料 URL は http:// または https:// で指定してください`;
    }
  }
  return geometryCheck(spec);
}

function geometryCheck(spec) {
  const walls = new WallIndex(spec.zones);
  let entrances = 0;
  for (const z of spec.zones) {
    if (z.points && z.points.length) {
      const p = z.points;
      const n = p.length;
      if (n < 3 || n > 128) return '多角形の頂点数は3〜128個です';
      let area = 0;
      for (let i = 0; i < n; i++) {
        const a = p[i];
        const b = p[(i + 1) % n];
        if (!(a.x >= 0 && a.x <= spec.width && a.y >= 0 && a.y <= spec.height)) return '多角形の頂点が不正です';
        if (a.x === b.x && a.y === b.y) return '多角形の頂点が不正です';
        area += a.x * b.y - a.y * b.x;
        for (let j = i + 2; j < n; j++) {
          if (i === 0 && j === n - 1) continue;
          if (crosses(a, b, p[j], p[(j + 1) % n])) return '多角形の辺が交差しています';
        }
      }
      if (Math.abs(area) < 1e-8) return '領域に面積が必要です';
    }
    if (z.type === 'spawn') {
      const c = corners(z);
      for (let i = 0; i < c.length; i++) {
        if (walls.blocked(c[i], c[(i + 1) % c.length])) return '入室領域と壁が重なっています';
      }
      for (const w of walls.walls) {
        if (contains(z, w.c[0], c)) return '入室領域内に壁があります';
      }
      entrances++;
    }
  }
  if (entrances === 0 && walls.blocked(spec.spawn, spec.spawn)) return '初期位置を壁の外に指定してください';
  return null;
}

// Grid points of a zone that an avatar may stand on.
function freePoints(z, walls, step) {
  const c = corners(z);
  const b = bbox(c);
  const pts = [];
  for (let y = Math.ceil(b.y / step) * step; y <= b.y + b.h; y += step) {
    for (let x = Math.ceil(b.x / step) * step; x <= b.x + b.w; x += step) {
      const p = { x, y };
      if (contains(z, p, c) && !walls.blocked(p, p)) pts.push(p);
    }
  }
  return pts;
}

// House rules for stock maps. Returns a list of problems (empty when the map is good).
export function houseCheck(spec, { guideIds, maxVertices = 25, minSpawnPoints = 40, reachStep }) {
  const problems = [];
  const walls = new WallIndex(spec.zones);
  const say = (z, msg) => problems.push(`${z.id}: ${msg}`);
  for (const z of spec.zones) {
    if (!/^[a-z0-9][a-z0-9-]*$/.test(z.id)) say(z, 'id must be lower-case ASCII words joined by hyphens');
    if (!/[\u3040-\u30ff\u4e00-\u9fff]/.test(z.label)) say(z, 'label must be a Japanese place name');
    for (const k of ['x', 'y', 'w', 'h']) if (!Number.isInteger(z[k])) say(z, `${k} is not a whole pixel`);
    if (z.points) {
      if (z.points.length > maxVertices) say(z, `polygon has ${z.points.length} vertices (at most ${maxVertices})`);
      const b = bbox(z.points);
      if (b.x !== z.x || b.y !== z.y || b.w !== z.w || b.h !== z.h) say(z, 'x/y/w/h must be the bounding box of the points');
      if (z.points.some((p) => !Number.isInteger(p.x) || !Number.isInteger(p.y))) say(z, 'vertex is not a whole pixel');
    }
    if (z.type === 'iframe') {
      if (!z.url || !z.url.startsWith('/map-guides/fieldbook.html#')) say(z, 'iframe zone must point at the guide page');
      else if (!guideIds.has(z.url.slice(z.url.indexOf('#') + 1))) say(z, `guide page has no section ${z.url.split('#')[1]}`);
    }
    if (z.type === 'spawn') {
      const n = freePoints(z, walls, 24).length;
      if (n < minSpawnPoints) say(z, `spawn zone has room for ${n} people on a 24 px grid (need ${minSpawnPoints})`);
    }
    if (z.type !== 'wall' && z.type !== 'spawn' && freePoints(z, walls, 16).length < 4) say(z, 'zone has no room to stand in');
  }
  const spawns = spec.zones.filter((z) => z.type === 'spawn');
  if (!spawns.length) problems.push('map has no spawn zone');
  if (!spawns.some((z) => contains(z, spec.spawn))) problems.push('initial position lies in no spawn zone');
  for (const t of ['wall', 'discussion', 'announcement']) {
    if (!spec.zones.some((z) => z.type === t)) problems.push(`map has no ${t} zone`);
  }
  problems.push(...reachability(spec, walls, spawns, reachStep));
  return problems;
}

// Flood fill over a grid from the spawn zones: every zone one may stand in must be
// reachable on foot without crossing a wall.
function reachability(spec, walls, spawns, step) {
  const cols = Math.floor(spec.width / step) + 1;
  const rows = Math.floor(spec.height / step) + 1;
  const state = new Uint8Array(cols * rows); // 0 unknown, 1 free, 2 blocked
  const reached = new Uint8Array(cols * rows);
  const free = (i, j) => {
    const k = j * cols + i;
    if (!state[k]) state[k] = walls.blocked({ x: i * step, y: j * step }, { x: i * step, y: j * step }) ? 2 : 1;
    return state[k] === 1;
  };
  const queue = [];
  for (const s of spawns) {
    const b = bbox(corners(s));
    const i = Math.round((b.x + b.w / 2) / step);
    const j = Math.round((b.y + b.h / 2) / step);
    if (free(i, j) && !reached[j * cols + i]) {
      reached[j * cols + i] = 1;
      queue.push(j * cols + i);
    }
  }
  while (queue.length) {
    const k = queue.pop();
    const i = k % cols;
    const j = (k - i) / cols;
    for (const [di, dj] of [[1, 0], [-1, 0], [0, 1], [0, -1]]) {
      const ni = i + di;
      const nj = j + dj;
      if (ni < 0 || nj < 0 || ni >= cols || nj >= rows) continue;
      const nk = nj * cols + ni;
      if (reached[nk] || !free(ni, nj)) continue;
      if (walls.blocked({ x: i * step, y: j * step }, { x: ni * step, y: nj * step })) continue;
      reached[nk] = 1;
      queue.push(nk);
    }
  }
  const problems = [];
  for (const z of spec.zones) {
    if (z.type === 'wall') continue;
    const c = corners(z);
    const b = bbox(c);
    let ok = false;
    for (let j = Math.ceil(b.y / step); !ok && j * step <= b.y + b.h; j++) {
      for (let i = Math.ceil(b.x / step); !ok && i * step <= b.x + b.w; i++) {
        if (i < cols && j < rows && reached[j * cols + i] && contains(z, { x: i * step, y: j * step }, c)) ok = true;
      }
    }
    if (!ok) problems.push(`${z.id}: cannot be reached on foot from an entrance`);
  }
  return problems;
}

export { on };
