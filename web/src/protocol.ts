// The one place that knows the wire: message shapes in both directions, the checks that
// turn untrusted JSON into typed records, and the binary movement frames.

export interface Point {
  x: number;
  y: number;
}

export type ZoneType = "spawn" | "wall" | "announcement" | "discussion" | "iframe";

export interface Zone {
  id: string;
  type: ZoneType;
  x: number;
  y: number;
  w: number;
  h: number;
  label: string;
  points?: Point[];
  hide_overlay?: boolean;
  url?: string;
  material?: string;
  material_name?: string;
  guide?: string;
}

export interface MapSpec {
  name?: string;
  background: string;
  width: number;
  height: number;
  spawn: Point;
  voice_radius: number;
  zones: Zone[];
  tile_width?: number;
  tile_height?: number;
  page?: number;
}

export interface User {
  id: string;
  name: string;
  x: number;
  y: number;
  zone: string;
  muted: boolean;
  slot?: number;
  avatar?: string;
  mute_locked?: boolean;
}

export interface RoomInfo {
  id: string;
  name: string;
  width?: number;
  height?: number;
  preview?: string;
  page?: number;
}

export type Reaction = "like" | "clap" | "heart" | "celebrate" | "no";
export const REACTIONS: readonly Reaction[] = ["like", "clap", "heart", "celebrate", "no"];

export type ServerMessage =
  | { type: "waiting"; position: number; full: boolean }
  | { type: "ready" }
  | { type: "error"; code: string; message: string }
  | { type: "maps"; grant: string; maps: RoomInfo[] }
  | { type: "password_changed" }
  | { type: "welcome"; id: string; map: MapSpec; users: User[]; imageToken: string; iceServers: IceServer[] }
  | { type: "join"; user: User }
  | { type: "leave"; id: string }
  | { type: "move"; user: Partial<User> & { id: string } }
  | { type: "chat"; from: string; name: string; text: string }
  | { type: "activity"; id: string; kind: string }
  | { type: "reaction"; id: string; reaction: Reaction }
  | { type: "avatar"; id: string; avatar: string }
  | { type: "map_updated"; map: MapSpec }
  | { type: "force_mute"; locked: boolean; message: string }
  | SfuMessage
  | { type: "ice_servers"; iceServers: IceServer[] }
  | { type: "other"; name: string };

/** Quality the server asks a speaker to send with. */
export interface AudioProfile {
  maxBitrate: number;
  packetMs: number;
}

/** The standard JSON form of one ICE candidate. */
export interface CandidateInit {
  candidate: string;
  sdpMid: string | null;
  sdpMLineIndex: number | null;
  usernameFragment: string | null;
}

export interface IceServer {
  urls: string[];
  username?: string;
  credential?: string;
}

/** Voice signalling from the server: it always offers; we only answer. */
export type SfuMessage =
  | { type: "sfu"; action: "offer"; session: string; sdp: string; quality: AudioProfile | null }
  | { type: "sfu"; action: "candidate"; session: string; candidate: CandidateInit }
  | { type: "sfu"; action: "closed"; session: string };

/** A parse result: either a message or the reason it was refused (for the log). */
export type Parsed = { ok: true; msg: ServerMessage } | { ok: false; reason: string };

type Obj = Record<string, unknown>;

const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const num = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const str = (v: unknown): v is string => typeof v === "string";

class Shape extends Error {}

function need<T>(ok: boolean, v: T, what: string): T {
  if (!ok) throw new Shape(what);
  return v;
}
const reqStr = (o: Obj, k: string) => need(str(o[k]), o[k] as string, `${k} is not text`);
const reqNum = (o: Obj, k: string) => need(num(o[k]), o[k] as number, `${k} is not a number`);
const optStr = (o: Obj, k: string) => (str(o[k]) ? (o[k] as string) : undefined);
const optBool = (o: Obj, k: string) => o[k] === true;

function parsePoint(v: unknown): Point {
  if (!isObj(v)) throw new Shape("point is not an object");
  return { x: reqNum(v, "x"), y: reqNum(v, "y") };
}

const ZONE_TYPES = new Set<string>(["spawn", "wall", "announcement", "discussion", "iframe"]);

function parseZone(v: unknown): Zone {
  if (!isObj(v)) throw new Shape("zone is not an object");
  const type = reqStr(v, "type");
  if (!ZONE_TYPES.has(type)) throw new Shape(`zone type ${JSON.stringify(type)}`);
  const zone: Zone = {
    id: reqStr(v, "id"),
    type: type as ZoneType,
    x: reqNum(v, "x"),
    y: reqNum(v, "y"),
    w: reqNum(v, "w"),
    h: reqNum(v, "h"),
    label: optStr(v, "label") ?? "",
  };
  if (Array.isArray(v.points) && v.points.length > 0) {
    const pts = v.points.map(parsePoint);
    if (pts.length < 3) throw new Shape("polygon with fewer than 3 points");
    zone.points = pts;
  }
  if (optBool(v, "hide_overlay")) zone.hide_overlay = true;
  for (const k of ["url", "material", "material_name", "guide"] as const) {
    const s = optStr(v, k);
    if (s) zone[k] = s;
  }
  return zone;
}

/** Checks a map description; zones of an unknown shape are left out and reported. */
export function parseMapSpec(v: unknown, dropped: string[] = []): MapSpec {
  if (!isObj(v)) throw new Shape("map is not an object");
  const width = reqNum(v, "width");
  const height = reqNum(v, "height");
  if (width <= 0 || height <= 0) throw new Shape("map size is not positive");
  const zones: Zone[] = [];
  if (Array.isArray(v.zones)) {
    for (const z of v.zones) {
      try {
        zones.push(parseZone(z));
      } catch (e) {
        dropped.push(e instanceof Error ? e.message : String(e));
      }
    }
  }
  const spec: MapSpec = {
    background: optStr(v, "background") ?? "",
    width,
    height,
    spawn: isObj(v.spawn) && num(v.spawn.x) && num(v.spawn.y) ? { x: v.spawn.x, y: v.spawn.y } : { x: width / 2, y: height / 2 },
    voice_radius: num(v.voice_radius) ? v.voice_radius : 0,
    zones,
  };
  const name = optStr(v, "name");
  if (name) spec.name = name;
  if (num(v.tile_width) && num(v.tile_height) && v.tile_width > 0 && v.tile_height > 0) {
    spec.tile_width = v.tile_width;
    spec.tile_height = v.tile_height;
  }
  if (num(v.page) && v.page > 0) spec.page = v.page;
  return spec;
}

export function parseUser(v: unknown): User {
  if (!isObj(v)) throw new Shape("user is not an object");
  const user: User = {
    id: reqStr(v, "id"),
    name: reqStr(v, "name"),
    x: reqNum(v, "x"),
    y: reqNum(v, "y"),
    zone: optStr(v, "zone") ?? "",
    muted: v.muted !== false,
  };
  if (num(v.slot) && Number.isInteger(v.slot) && v.slot > 0 && v.slot < 0x8000) user.slot = v.slot;
  const avatar = optStr(v, "avatar");
  if (avatar) user.avatar = avatar;
  if (optBool(v, "mute_locked")) user.mute_locked = true;
  return user;
}

function parseRoomInfo(v: unknown): RoomInfo {
  if (!isObj(v)) throw new Shape("map entry is not an object");
  const info: RoomInfo = { id: reqStr(v, "id"), name: optStr(v, "name") ?? "" };
  if (!info.name) info.name = info.id;
  if (num(v.width)) info.width = v.width;
  if (num(v.height)) info.height = v.height;
  const preview = optStr(v, "preview");
  if (preview) info.preview = preview;
  if (num(v.page)) info.page = v.page;
  return info;
}

/** Parses one text frame from the server. Never throws. */
export function parseServerMessage(text: string): Parsed {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return { ok: false, reason: "not JSON" };
  }
  if (!isObj(v) || !str(v.type)) return { ok: false, reason: "no type" };
  try {
    return { ok: true, msg: parseTyped(v, v.type) };
  } catch (e) {
    if (e instanceof Shape) return { ok: false, reason: `${v.type}: ${e.message}` };
    throw e;
  }
}

function parseTyped(v: Obj, type: string): ServerMessage {
  switch (type) {
    case "waiting":
      return { type, position: num(v.position) ? v.position : 0, full: v.full === true };
    case "ready":
      return { type };
    case "error":
      return { type, code: reqStr(v, "code"), message: optStr(v, "message") ?? "" };
    case "maps":
      if (!Array.isArray(v.maps)) throw new Shape("maps is not a list");
      return { type, grant: reqStr(v, "grant"), maps: v.maps.map(parseRoomInfo) };
    case "password_changed":
      return { type };
    case "welcome": {
      if (!Array.isArray(v.users)) throw new Shape("users is not a list");
      return {
        type,
        id: reqStr(v, "id"),
        map: parseMapSpec(v.map),
        users: v.users.map(parseUser),
        imageToken: optStr(v, "image_token") ?? "",
        iceServers: Array.isArray(v.iceServers) ? parseIceServers(v.iceServers) : [],
      };
    }
    case "join":
      return { type, user: parseUser(v) };
    case "leave":
      return { type, id: reqStr(v, "id") };
    case "move": {
      const user: Partial<User> & { id: string } = { id: reqStr(v, "id") };
      if (num(v.x) && num(v.y)) {
        user.x = v.x;
        user.y = v.y;
      }
      if (str(v.zone)) user.zone = v.zone;
      if (typeof v.muted === "boolean") user.muted = v.muted;
      if (str(v.name)) user.name = v.name;
      if (typeof v.mute_locked === "boolean") user.mute_locked = v.mute_locked;
      return { type, user };
    }
    case "chat":
      return { type, from: reqStr(v, "from"), name: optStr(v, "name") ?? "", text: reqStr(v, "text") };
    case "activity":
      return { type, id: reqStr(v, "id"), kind: optStr(v, "kind") ?? "" };
    case "reaction": {
      const r = reqStr(v, "reaction");
      if (!(REACTIONS as readonly string[]).includes(r)) throw new Shape(`reaction ${JSON.stringify(r)}`);
      return { type, id: reqStr(v, "id"), reaction: r as Reaction };
    }
    case "avatar":
      return { type, id: reqStr(v, "id"), avatar: optStr(v, "avatar") ?? "" };
    case "map_updated":
      return { type, map: parseMapSpec(v.map) };
    case "force_mute":
      return { type, locked: v.locked === true, message: optStr(v, "message") ?? "" };
    case "sfu":
      return parseSfu(v);
    case "ice_servers":
      if (!Array.isArray(v.iceServers)) throw new Shape("iceServers is not a list");
      return { type, iceServers: parseIceServers(v.iceServers) };
    default:
      return { type: "other", name: type };
  }
}

function parseProfile(v: unknown): AudioProfile | null {
  if (!isObj(v)) return null;
  const rate = v.maxBitrate, ms = v.packetMs;
  if (!num(rate) || !num(ms) || rate <= 0 || ms <= 0 || !Number.isInteger(ms)) return null;
  return { maxBitrate: Math.round(rate), packetMs: ms };
}

export function parseCandidate(v: unknown): CandidateInit {
  if (!isObj(v)) throw new Shape("candidate is not an object");
  const idx = v.sdpMLineIndex;
  if (idx !== undefined && idx !== null && !(num(idx) && Number.isInteger(idx) && idx >= 0 && idx <= 0xffff)) throw new Shape("sdpMLineIndex is not a 16-bit index");
  return {
    candidate: reqStr(v, "candidate"),
    sdpMid: optStr(v, "sdpMid") ?? null,
    sdpMLineIndex: num(idx) ? idx : null,
    usernameFragment: optStr(v, "usernameFragment") ?? null,
  };
}

function parseSfu(v: Obj): SfuMessage {
  const action = reqStr(v, "action");
  const session = reqStr(v, "session");
  if (!session) throw new Shape("empty session");
  switch (action) {
    case "offer":
      return { type: "sfu", action, session, sdp: reqStr(v, "sdp"), quality: parseProfile(v.quality) };
    case "candidate":
      return { type: "sfu", action, session, candidate: parseCandidate(v.candidate) };
    case "closed":
      return { type: "sfu", action, session };
    default:
      throw new Shape(`action ${JSON.stringify(action)}`);
  }
}

/** ICE servers as the server lists them; an entry without any URL is left out. */
export function parseIceServers(list: unknown[]): IceServer[] {
  const out: IceServer[] = [];
  for (const e of list) {
    if (!isObj(e)) continue;
    const urls = str(e.urls) ? [e.urls] : Array.isArray(e.urls) ? e.urls.filter(str) : [];
    if (!urls.length) continue;
    const s: IceServer = { urls };
    if (str(e.username) && e.username) s.username = e.username;
    if (str(e.credential) && e.credential) s.credential = e.credential;
    out.push(s);
  }
  return out;
}

// Client to server.

/** The problems the page reports about its voice; "" once voice works again. */
export type VoiceIssue = "" | "insecure" | "webrtc" | "microphone" | "relay" | "settings" | "connection";

export const voiceStatusMessage = (issue: VoiceIssue) => JSON.stringify({ type: "voice_status", issue });
export const sfuStart = () => JSON.stringify({ type: "sfu", action: "start" });
export const sfuStop = (session: string) => JSON.stringify(session ? { type: "sfu", action: "stop", session } : { type: "sfu", action: "stop" });
export const sfuAnswer = (session: string, sdp: string) => JSON.stringify({ type: "sfu", action: "answer", session, sdp });
export function sfuCandidate(session: string, c: CandidateInit): string {
  const candidate = { candidate: c.candidate, sdpMid: c.sdpMid ?? null, sdpMLineIndex: c.sdpMLineIndex ?? null, usernameFragment: c.usernameFragment ?? null };
  return JSON.stringify({ type: "sfu", action: "candidate", session, candidate });
}

export interface JoinMessage {
  type: "join";
  grant?: string;
  name?: string;
  login_id?: string;
  password?: string;
  new_password?: string;
  avatar?: string;
  muted?: boolean;
  resume_id?: string;
}

export const chatMessage = (text: string) => JSON.stringify({ type: "chat", text });
export const reactionMessage = (reaction: Reaction) => JSON.stringify({ type: "reaction", reaction });
export const avatarMessage = (avatar: string) => JSON.stringify({ type: "avatar", avatar });

// Binary movement. Coordinates travel as signed fixed point in sixteenths.

export const FRAME_POSITIONS = 0xd1;
export const FRAME_RELATIVE = 0xd2;
export const FRAME_ABSOLUTE = 0xd3;

/** v × 16 rounded to the nearest integer, halves away from zero (as the server rounds). */
export function toSixteenths(v: number): number {
  return Math.sign(v) * Math.round(Math.abs(v) * 16) || 0;
}

export function encodeAbsolute(muted: boolean, x16: number, y16: number): Uint8Array {
  const out = new Uint8Array(10);
  const dv = new DataView(out.buffer);
  out[0] = FRAME_ABSOLUTE;
  out[1] = muted ? 1 : 0;
  dv.setInt32(2, x16);
  dv.setInt32(6, y16);
  return out;
}

export function encodeRelative(muted: boolean, dx16: number, dy16: number): Uint8Array {
  const out = new Uint8Array(6);
  const dv = new DataView(out.buffer);
  out[0] = FRAME_RELATIVE;
  out[1] = muted ? 1 : 0;
  dv.setInt16(2, dx16);
  dv.setInt16(4, dy16);
  return out;
}

const I16_MIN = -32768;
const I16_MAX = 32767;
const I32_LIMIT = 2 ** 31;

/**
 * Chooses the smallest frame for each move: relative to the last absolute frame while the
 * difference fits in 16 bits, otherwise a new absolute frame that becomes the base.
 */
export class MoveEncoder {
  private base: { x: number; y: number } | null = null;

  reset(): void {
    this.base = null;
  }

  encode(muted: boolean, x: number, y: number): Uint8Array {
    const x16 = clampI32(toSixteenths(x));
    const y16 = clampI32(toSixteenths(y));
    if (this.base) {
      const dx = x16 - this.base.x;
      const dy = y16 - this.base.y;
      if (dx >= I16_MIN && dx <= I16_MAX && dy >= I16_MIN && dy <= I16_MAX) return encodeRelative(muted, dx, dy);
    }
    this.base = { x: x16, y: y16 };
    return encodeAbsolute(muted, x16, y16);
  }
}

function clampI32(v: number): number {
  return Math.max(-I32_LIMIT, Math.min(I32_LIMIT - 1, v));
}

export interface MotionEntry {
  slot: number;
  absolute: boolean;
  /** Sixteenths: absolute position, or the difference to the receiver's base for the slot. */
  x: number;
  y: number;
}

export interface MotionFrame {
  entries: MotionEntry[];
  /** Bytes at the end that did not make a whole entry (a damaged frame). */
  trailing: number;
}

/** Decodes a 0xD1 frame; returns null when the first byte is something else. */
export function decodeMotionFrame(buf: ArrayBuffer): MotionFrame | null {
  const bytes = new Uint8Array(buf);
  if (bytes.length < 1 || bytes[0] !== FRAME_POSITIONS) return null;
  const dv = new DataView(buf);
  const entries: MotionEntry[] = [];
  let off = 1;
  while (off + 2 <= bytes.length) {
    const head = dv.getUint16(off);
    const absolute = (head & 0x8000) !== 0;
    const size = absolute ? 10 : 6;
    if (off + size > bytes.length) break;
    const slot = head & 0x7fff;
    if (absolute) entries.push({ slot, absolute, x: dv.getInt32(off + 2), y: dv.getInt32(off + 6) });
    else entries.push({ slot, absolute, x: dv.getInt16(off + 2), y: dv.getInt16(off + 4) });
    off += size;
  }
  return { entries, trailing: bytes.length - off };
}

/**
 * The receiver's side of the relative encoding: one base per slot, set at join from the
 * announced position and by every absolute entry.
 */
export class MotionBases {
  private bases = new Map<number, { x: number; y: number }>();

  setFromPosition(slot: number, x: number, y: number): void {
    this.bases.set(slot, { x: toSixteenths(x), y: toSixteenths(y) });
  }

  forget(slot: number): void {
    this.bases.delete(slot);
  }

  clear(): void {
    this.bases.clear();
  }

  /** Map position for an entry, or null when a relative entry has no base. */
  apply(e: MotionEntry): Point | null {
    if (e.absolute) {
      this.bases.set(e.slot, { x: e.x, y: e.y });
      return { x: e.x / 16, y: e.y / 16 };
    }
    const b = this.bases.get(e.slot);
    if (!b) return null;
    return { x: (b.x + e.x) / 16, y: (b.y + e.y) / 16 };
  }
}
