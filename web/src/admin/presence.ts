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

/**
 * Whole-number marks for the count axis from 0 to `max` (a `niceMax` value): steps of 1,
 * 2 or 5 times a power of ten, at most five of them, so that no mark is a fraction.
 */
export function axisTicks(max: number): number[] {
  const top = Math.max(1, Math.round(max));
  let step = 1;
  for (let p = 1; top / step > 5; p *= 10) {
    step = [1, 2, 5, 10].map((m) => m * p).find((s) => top / s <= 5) ?? 10 * p;
  }
  const ticks: number[] = [];
  for (let v = 0; v <= top; v += step) ticks.push(v);
  return ticks;
}

const HOUR_MS = 3_600_000;

/**
 * The stretch of the day the chart shows: whole hours from the first record to the end
 * of the line (now, for today) or, on a past day, to the last record when everybody had
 * left by then. Someone already present at midnight starts it at midnight. At least two
 * hours, never outside the day; the whole day when nothing was recorded.
 */
export function chartWindow(p: Presence, start: number, lineEnd: number, today: boolean): { from: number; to: number } {
  const dayEnd = start + 24 * HOUR_MS;
  if (p.points.length < 3) return { from: start, to: dayEnd };
  const first = p.points[0].count > 0 ? start : p.points[1].t;
  const lastStep = p.points[p.points.length - 2];
  const last = today || lastStep.count > 0 ? lineEnd : lastStep.t;
  let from = start + Math.floor((first - start) / HOUR_MS) * HOUR_MS;
  let to = Math.min(dayEnd, start + Math.ceil((last - start) / HOUR_MS) * HOUR_MS);
  if (to - from < 2 * HOUR_MS) to = Math.min(dayEnd, from + 2 * HOUR_MS);
  if (to - from < 2 * HOUR_MS) from = Math.max(start, to - 2 * HOUR_MS);
  return { from, to };
}

/** Hours between two labels of the time axis: at most `labels` labels over the window. */
export function hourStep(from: number, to: number, labels: number): number {
  const hours = (to - from) / HOUR_MS;
  return [1, 2, 3, 4, 6, 12].find((s) => hours / s <= labels) ?? 24;
}
