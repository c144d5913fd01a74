import { describe, expect, it } from "vitest";
import { axisTicks, chartWindow, dayStart, hourStep, niceMax, presenceOverDay, stepPath } from "./presence";

const day = "2025-04-01";
const start = dayStart(day);
const end = start + 86_400_000;
const at = (hhmm: string) => `${day}T${hhmm}:00+09:00`;
const ms = (hhmm: string) => Date.parse(at(hhmm));

describe("presenceOverDay", () => {
  it("starts from the count before the first record and steps at each record", () => {
    const p = presenceOverDay(
      [
        { ts: at("09:00"), event: "join", user_count: 1 },
        { ts: at("09:30"), event: "join", user_count: 2 },
        { ts: at("09:45"), event: "force_mute", user_count: 2 },
        { ts: at("10:00"), event: "kick", user_count: 1 },
        { ts: at("11:00"), event: "leave", user_count: 0 },
      ],
      start,
      end,
    );
    expect(p.points).toEqual([
      { t: start, count: 0 },
      { t: ms("09:00"), count: 1 },
      { t: ms("09:30"), count: 2 },
      { t: ms("10:00"), count: 1 },
      { t: ms("11:00"), count: 0 },
      { t: end, count: 0 },
    ]);
    expect(p.peak).toBe(2);
    expect(p.peakAt).toBe(ms("09:30"));
  });

  it.each([
    ["people stayed over midnight: a leave first", "leave", 3, 4],
    ["a kick first", "kick", 0, 1],
    ["a join first", "join", 5, 4],
  ])("%s", (_name, event, count, before) => {
    const p = presenceOverDay([{ ts: at("00:10"), event, user_count: count }], start, end);
    expect(p.points[0]).toEqual({ t: start, count: before });
    expect(p.points.at(-1)).toEqual({ t: end, count });
    expect(p.peak).toBe(Math.max(count, before));
  });

  it("records at the same moment leave one point with the last count; order in the file breaks ties", () => {
    const p = presenceOverDay(
      [
        { ts: at("12:00"), event: "join", user_count: 3 },
        { ts: at("12:00"), event: "join", user_count: 4 },
        { ts: at("08:00"), event: "join", user_count: 2 },
      ],
      start,
      end,
    );
    expect(p.points.map((q) => q.count)).toEqual([1, 2, 4, 4]);
  });

  it("ends at `end` (now, for today) and leaves out records outside the range and broken ones", () => {
    const now = ms("15:00");
    const p = presenceOverDay(
      [
        { ts: "2025-03-31T23:59:00+09:00", event: "join", user_count: 9 },
        { ts: "not a time", event: "join", user_count: 8 },
        { ts: at("10:00"), event: "join", user_count: 1 },
        { ts: at("16:00"), event: "join", user_count: 7 },
      ],
      start,
      now,
    );
    expect(p.points).toEqual([
      { t: start, count: 0 },
      { t: ms("10:00"), count: 1 },
      { t: now, count: 1 },
    ]);
  });

  it("a day without presence records has no line", () => {
    expect(presenceOverDay([{ ts: at("10:00"), event: "flagged_chat", user_count: 3 }], start, end)).toEqual({ points: [], peak: 0, peakAt: null });
  });
});

describe("stepPath", () => {
  it("draws horizontal then vertical segments across the box", () => {
    const pts = [
      { t: 0, count: 0 },
      { t: 25, count: 2 },
      { t: 50, count: 2 },
      { t: 75, count: 4 },
      { t: 100, count: 4 },
    ];
    expect(stepPath(pts, 0, 100, 4, 200, 80)).toBe("M0 80H50V40H100H150V0H200");
  });

  it("clamps to the box and is empty without points", () => {
    expect(stepPath([{ t: -10, count: 9 }, { t: 200, count: 9 }], 0, 100, 4, 100, 10)).toBe("M0 0H100");
    expect(stepPath([], 0, 100, 4, 100, 10)).toBe("");
  });
});

describe("niceMax", () => {
  it.each([
    [0, 1],
    [1, 1],
    [2, 2],
    [3, 5],
    [7, 10],
    [10, 10],
    [11, 20],
    [48, 50],
    [120, 200],
  ])("%i -> %i", (peak, max) => expect(niceMax(peak)).toBe(max));
});

describe("axisTicks", () => {
  it.each([
    [1, [0, 1]],
    [2, [0, 1, 2]],
    [5, [0, 1, 2, 3, 4, 5]],
    [10, [0, 2, 4, 6, 8, 10]],
    [20, [0, 5, 10, 15, 20]],
    [50, [0, 10, 20, 30, 40, 50]],
    [100, [0, 20, 40, 60, 80, 100]],
    [200, [0, 50, 100, 150, 200]],
    [1000, [0, 200, 400, 600, 800, 1000]],
  ])("up to %i: %j", (max, ticks) => {
    expect(axisTicks(max)).toEqual(ticks);
  });

  it("always ends at the top of the axis for every nice top", () => {
    for (let peak = 0; peak <= 3000; peak += 7) {
      const max = niceMax(peak);
      const ticks = axisTicks(max);
      expect(ticks[ticks.length - 1]).toBe(max);
      expect(ticks.length).toBeLessThanOrEqual(6);
      expect(ticks.every(Number.isInteger)).toBe(true);
    }
  });
});

describe("chartWindow", () => {
  const H = 3_600_000;
  const hour = (n: number) => start + n * H;
  const records = (...r: [string, string, number][]) => r.map(([hhmm, event, user_count]) => ({ ts: at(hhmm), event, user_count }));

  it("is the whole day without records", () => {
    expect(chartWindow(presenceOverDay([], start, end), start, end, false)).toEqual({ from: start, to: end });
  });

  it("spans the whole hours from the first record to the last one once everybody left", () => {
    const p = presenceOverDay(records(["13:10", "join", 1], ["14:05", "join", 2], ["16:20", "leave", 1], ["16:40", "kick", 0]), start, end);
    expect(chartWindow(p, start, end, false)).toEqual({ from: hour(13), to: hour(17) });
  });

  it("runs to midnight when people stayed, and from midnight when they were there before", () => {
    const stayed = presenceOverDay(records(["13:10", "join", 1]), start, end);
    expect(chartWindow(stayed, start, end, false)).toEqual({ from: hour(13), to: end });
    const early = presenceOverDay(records(["09:30", "leave", 0]), start, end);
    expect(chartWindow(early, start, end, false)).toEqual({ from: start, to: hour(10) });
  });

  it("runs to now on today's chart, and is at least two hours long within the day", () => {
    const now = ms("19:40");
    const p = presenceOverDay(records(["19:03", "join", 1], ["19:04", "leave", 0]), start, now);
    expect(chartWindow(p, start, now, true)).toEqual({ from: hour(19), to: hour(21) });
    const late = presenceOverDay(records(["23:20", "join", 1], ["23:30", "leave", 0]), start, end);
    expect(chartWindow(late, start, end, false)).toEqual({ from: hour(22), to: end });
  });
});

describe("hourStep", () => {
  const H = 3_600_000;
  it.each([
    [2, 8, 1],
    [8, 8, 1],
    [9, 8, 2],
    [24, 8, 3],
    [24, 4, 6],
    [24, 1, 24],
  ])("%i hours with up to %i labels: every %i", (hours, labels, step) => {
    expect(hourStep(0, hours * H, labels)).toBe(step);
  });
});
