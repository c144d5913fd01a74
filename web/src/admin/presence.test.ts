import { describe, expect, it } from "vitest";
import { dayStart, niceMax, presenceOverDay, stepPath } from "./presence";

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
