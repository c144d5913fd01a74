import { describe, expect, it } from "vitest";
import { PathFinder, blocked, contains, crosses, detectZone, inVoiceRange, interior, stepWithWalls } from "./geometry";
import type { MapSpec, Point, Zone } from "./protocol";

const rect = (id: string, type: Zone["type"], x: number, y: number, w: number, h: number): Zone => ({ id, type, x, y, w, h, label: id });
const poly = (id: string, type: Zone["type"], points: Point[]): Zone => ({ id, type, x: 0, y: 0, w: 1, h: 1, label: id, points });
const mapOf = (zones: Zone[], w = 400, h = 300, r = 100): MapSpec => ({ background: "b", width: w, height: h, spawn: { x: 10, y: 10 }, voice_radius: r, zones });

describe("containment and crossing", () => {
  const z = rect("r", "wall", 10, 10, 20, 20);
  it.each([
    [{ x: 10, y: 10 }, true], // corner
    [{ x: 30, y: 20 }, true], // edge
    [{ x: 20, y: 20 }, true],
    [{ x: 31, y: 20 }, false],
    [{ x: 9, y: 9 }, false],
  ])("rectangle contains %j: %s", (p, want) => {
    expect(contains(z, p)).toBe(want);
  });

  it("uses the even-odd rule on polygons (L shape)", () => {
    const l = poly("l", "wall", [{ x: 0, y: 0 }, { x: 10, y: 0 }, { x: 10, y: 4 }, { x: 4, y: 4 }, { x: 4, y: 10 }, { x: 0, y: 10 }]);
    expect(contains(l, { x: 2, y: 8 })).toBe(true);
    expect(contains(l, { x: 8, y: 8 })).toBe(false);
    const p = interior(l);
    expect(contains(l, p)).toBe(true);
    expect(p).toEqual({ x: 5, y: 2 });
  });

  it("finds the middle of a square", () => {
    expect(interior(poly("s", "spawn", [{ x: 0, y: 0 }, { x: 10, y: 0 }, { x: 10, y: 10 }, { x: 0, y: 10 }]))).toEqual({ x: 5, y: 5 });
  });

  it.each([
    ["meeting at an end", [0, 0, 5, 5, 5, 5, 9, 0], true],
    ["parallel one apart", [0, 0, 10, 0, 0, 1, 10, 1], false],
    ["collinear overlapping", [0, 0, 10, 0, 5, 0, 15, 0], true],
    ["proper crossing", [0, 0, 10, 10, 0, 10, 10, 0], true],
    ["apart", [0, 0, 1, 1, 5, 5, 6, 7], false],
  ])("segments %s", (_n, c, want) => {
    expect(crosses({ x: c[0], y: c[1] }, { x: c[2], y: c[3] }, { x: c[4], y: c[5] }, { x: c[6], y: c[7] })).toBe(want);
  });
});

describe("walls", () => {
  const map = mapOf([rect("w", "wall", 100, 100, 50, 50)]);
  it.each([
    ["through a corner", { x: 90, y: 90 }, { x: 110, y: 110 }, true],
    ["exactly through the corner point", { x: 90, y: 110 }, { x: 110, y: 90 }, true],
    ["ending on an edge", { x: 50, y: 120 }, { x: 100, y: 120 }, true],
    ["passing beside", { x: 50, y: 99 }, { x: 200, y: 99 }, false],
    ["standing inside", { x: 120, y: 120 }, { x: 120, y: 120 }, true],
  ])("a move %s", (_n, a, b, want) => {
    expect(blocked(map, a, b)).toBe(want);
  });

  it("slides along a wall when the diagonal step is blocked", () => {
    expect(stepWithWalls(map, { x: 95, y: 90 }, { x: 105, y: 100 })).toEqual({ x: 105, y: 90 });
    expect(stepWithWalls(map, { x: 90, y: 120 }, { x: 100, y: 130 })).toEqual({ x: 90, y: 130 });
    expect(stepWithWalls(map, { x: 99, y: 120 }, { x: 101, y: 120 })).toEqual({ x: 99, y: 120 });
    expect(stepWithWalls(map, { x: 50, y: 50 }, { x: -5, y: 9999 })).toEqual({ x: 0, y: 300 });
  });
});

describe("zones and voice range", () => {
  const map = mapOf([
    rect("stage", "announcement", 0, 0, 50, 50),
    rect("table", "discussion", 200, 0, 100, 100),
    rect("other", "discussion", 200, 150, 100, 100),
    rect("s", "spawn", 300, 280, 10, 10),
  ]);
  it("names the first zone that is neither spawn nor wall", () => {
    expect(detectZone(map, { x: 250, y: 50 })?.id).toBe("table");
    expect(detectZone(map, { x: 305, y: 285 })).toBeNull();
  });

  it.each([
    ["stage reaches anyone", { x: 10, y: 10 }, { x: 390, y: 290 }, true],
    ["no one reaches the stage", { x: 60, y: 10 }, { x: 10, y: 10 }, false],
    ["distance below the radius", { x: 100, y: 200 }, { x: 199, y: 200 }, true],
    ["distance equal to the radius", { x: 100, y: 200 }, { x: 200, y: 200 }, false],
    ["outside voice enters a table", { x: 150, y: 50 }, { x: 210, y: 50 }, true],
    ["table voice stays in", { x: 210, y: 50 }, { x: 150, y: 50 }, false],
    ["same table at any distance", { x: 201, y: 1 }, { x: 299, y: 99 }, true],
    ["other table", { x: 250, y: 99 }, { x: 250, y: 151 }, false],
  ])("%s", (_n, from, to, want) => {
    expect(inVoiceRange(map, from, to)).toBe(want);
  });
});

describe("PathFinder", () => {
  // A wall across the middle with a gap at the bottom.
  const map = mapOf([rect("w", "wall", 190, 0, 20, 250)]);
  const walk = (pts: Point[], from: Point) => {
    let cur = from;
    for (const p of pts) {
      expect(blocked(map, cur, p)).toBe(false);
      cur = p;
    }
    return cur;
  };

  it("walks straight when nothing is in the way", () => {
    expect(new PathFinder(map).find({ x: 10, y: 10 }, { x: 150, y: 200 })).toEqual([{ x: 150, y: 200 }]);
  });

  it("goes around the wall through the gap with legs the wall test allows", () => {
    const pts = new PathFinder(map).find({ x: 50, y: 50 }, { x: 350, y: 50 });
    expect(pts.length).toBeGreaterThan(1);
    expect(pts.length).toBeLessThan(6);
    expect(pts.some((p) => p.y > 250)).toBe(true);
    expect(walk(pts, { x: 50, y: 50 })).toEqual({ x: 350, y: 50 });
  });

  it("stops beside a wall when the target lies inside it", () => {
    const pts = new PathFinder(map).find({ x: 50, y: 50 }, { x: 200, y: 100 });
    const end = walk(pts, { x: 50, y: 50 });
    expect(blocked(map, end, end)).toBe(false);
    expect(Math.hypot(end.x - 200, end.y - 100)).toBeLessThan(30);
  });

  it("has no way into a closed room", () => {
    const closed = mapOf([
      rect("top", "wall", 250, 50, 100, 10),
      rect("bottom", "wall", 250, 140, 100, 10),
      rect("left", "wall", 250, 50, 10, 100),
      rect("right", "wall", 340, 50, 10, 100),
    ]);
    expect(new PathFinder(closed).find({ x: 20, y: 20 }, { x: 300, y: 100 })).toEqual([]);
  });
});
