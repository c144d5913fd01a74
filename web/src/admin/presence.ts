// People present over one day, from the log's join, leave and kick records: each carries
// the number of participants right after it, so the count between two records is known
// exactly, and the count before the first record follows from what that record did.

export interface PresenceRecord {
  ts: string;
  event: string;
  user_count: number;
}

export interface PresencePoint {
  /** Milliseconds since the epoch. */
  t: number;
  count: number;
}

export interface Presence {
  /** A step line: each point's count holds until the next point. */
  points: PresencePoint[];
  peak: number;
  /** When the peak was first reached (ms), or null without records. */
  peakAt: number | null;
}

const CHANGES: Record<string, number> = { join: 1, leave: -1, kick: -1 };

/** Midnight at the start of a log day (the log's days are Japan Standard Time). */
export function dayStart(date: string): number {
  return Date.parse(`${date}T00:00:00+09:00`);
}

/**
 * The step line of one day from `start` to `end` (ms). Records outside the day and of
 * other events are passed over; records are taken in time order.
 */
export function presenceOverDay(records: readonly PresenceRecord[], start: number, end: number): Presence {
  const steps = records
    .filter((r) => r.event in CHANGES && Number.isFinite(r.user_count))
    .map((r, i) => ({ t: Date.parse(r.ts), count: Math.max(0, r.user_count), change: CHANGES[r.event], i }))
    .filter((r) => Number.isFinite(r.t) && r.t >= start && r.t <= end)
    .sort((a, b) => a.t - b.t || a.i - b.i);
  if (!steps.length) return { points: [], peak: 0, peakAt: null };
  const before = Math.max(0, steps[0].count - steps[0].change);
  const points: PresencePoint[] = [{ t: start, count: before }];
  let peak = before;
  let peakAt = start;
  for (const s of steps) {
    if (points[points.length - 1].t === s.t) points[points.length - 1].count = s.count;
    else points.push({ t: s.t, count: s.count });
    if (s.count > peak) {
      peak = s.count;
      peakAt = s.t;
    }
  }
  points.push({ t: end, count: points[points.length - 1].count });
  return { points, peak, peakAt };
}

/**
 * SVG path data of the step line in a box of `width` × `height` (y grows downwards),
 * time from `start` to `end` across, 0 to `max` people upwards.
 */
export function stepPath(points: readonly PresencePoint[], start: number, end: number, max: number, width: number, height: number): string {
  if (!points.length || end <= start) return "";
  const x = (t: number) => round(((Math.min(Math.max(t, start), end) - start) / (end - start)) * width);
  const y = (c: number) => round(height - (Math.min(c, max) / Math.max(max, 1)) * height);
  let d = `M${x(points[0].t)} ${y(points[0].count)}`;
  for (let i = 1; i < points.length; i++) {
    d += `H${x(points[i].t)}`;
    if (points[i].count !== points[i - 1].count) d += `V${y(points[i].count)}`;
  }
  return d;
}

const round = (v: number) => Math.round(v * 10) / 10;

/** A pleasant top of the y axis: at least 1, rounded up to 1, 2, 5 × 10^n steps. */
export function niceMax(peak: number): number {
  if (peak <= 1) return 1;
  const p = 10 ** Math.floor(Math.log10(peak));
  for (const m of [1, 2, 5, 10]) if (peak <= m * p) return m * p;
  return 10 * p;
}
