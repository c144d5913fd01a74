// Pure parts of the voice: how a requested packet length goes into SDP, and how loud a
// voice sounds with distance. Kept apart from the browser objects so they can be tested.
import { voiceZone } from "./geometry";
import type { MapSpec, Point } from "./protocol";

/**
 * Writes `a=ptime:<ms>` into every audio section of an SDP (replacing one that is there):
 * the browser takes the packet length for its encoder from the description it receives.
 * Other sections and lines are left as they are; the line ending of the input is kept.
 */
export function withPacketTime(sdp: string, ms: number): string {
  if (!Number.isInteger(ms) || ms <= 0) return sdp;
  const eol = sdp.includes("\r\n") ? "\r\n" : "\n";
  const lines = sdp.split(eol);
  const trailing = lines.length > 0 && lines[lines.length - 1] === "" ? lines.pop() : undefined;
  const out: string[] = [];
  let audio = false;
  let pending = false; // an audio section that has not got its ptime yet
  const flush = () => {
    if (pending) out.push(`a=ptime:${ms}`);
    pending = false;
  };
  for (const line of lines) {
    if (line.startsWith("m=")) {
      flush();
      audio = line.startsWith("m=audio ");
      pending = audio;
      out.push(line);
      continue;
    }
    if (audio && line.startsWith("a=ptime:")) continue;
    out.push(line);
  }
  flush();
  if (trailing !== undefined) out.push(trailing);
  return out.join(eol);
}

/** The packet length an SDP asks for in its first audio section, or 0 when it names none. */
export function packetTimeOf(sdp: string): number {
  let audio = false;
  for (const line of sdp.split(/\r?\n/)) {
    if (line.startsWith("m=")) audio = line.startsWith("m=audio ");
    else if (audio && line.startsWith("a=ptime:")) {
      const v = Number(line.slice(8));
      return Number.isFinite(v) ? v : 0;
    }
  }
  return 0;
}

/** Below this share of the radius a voice is at full strength. */
const FULL_UNTIL = 0.4;
/** The quietest a voice gets at the edge of the radius: still easy to follow. */
const FLOOR = 0.35;

/**
 * Volume (0..1) of a voice at `distance` within a hearing radius: full nearby, then a smooth
 * (cosine) fall to a floor at the edge. Never zero: who is heard at all is the server's call.
 */
export function distanceGain(distance: number, radius: number): number {
  if (!(radius > 0) || !(distance > radius * FULL_UNTIL)) return 1;
  const k = Math.min(1, (distance - radius * FULL_UNTIL) / (radius * (1 - FULL_UNTIL)));
  return FLOOR + (1 - FLOOR) * (0.5 + 0.5 * Math.cos(Math.PI * k));
}

/** How loud a speaker at `from` should play for a listener at `to`. Stage and table voices are heard fully. */
export function voiceGain(map: MapSpec | null, from: Point, to: Point): number {
  if (!map) return 1;
  const z = voiceZone(map, from);
  if (z && (z.type === "announcement" || z.type === "discussion")) return 1;
  return distanceGain(Math.hypot(from.x - to.x, from.y - to.y), map.voice_radius);
}

/** Next wait before starting voice again: 1 s, 2 s, 4 s ... up to `cap`. */
export function restartDelay(attempt: number, cap = 30000): number {
  return Math.min(cap, 1000 * 2 ** Math.max(0, Math.min(attempt, 20)));
}
