/*
 * Exercises the map geometry from single points up to whole maps: turn direction, point on
 * segment, segment crossing, zone corners and containment, blocked moves, interior points, and the
 * rules validateGeometry applies. Small builders make zones and a 1000 by 800 map, so a case
 * spells out just the coordinates it is about. Most tests run a table of named cases through one
 * loop and print the case name when a check fails. Borders count as part of a shape throughout,
 * which is why many cases come in pairs one pixel apart. The tests share no mutable state and can
 * run in any order.
 */
#include "config/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora::config {
namespace {

// Leaves Points empty, which is what makes the zone a rectangle. Its far edges are X + W and Y +
// H, so Rect("r", "wall", 10, 10, 20, 10) reaches (30, 20).
ZoneSpec Rect(std::string id, std::string type, double x, double y, double w, double h) {
  ZoneSpec z;
  z.ID = std::move(id);
  z.Type = std::move(type);
  z.X = x;
  z.Y = y;
  z.W = w;
  z.H = h;
  return z;
}

ZoneSpec Poly(std::string id, std::string type, std::vector<Point> pts) {
  ZoneSpec z;
  z.ID = std::move(id);
  z.Type = std::move(type);
  z.Points = std::move(pts);
  // Deliberately not the bounding box: a polygon's own rectangle plays no part in geometry.
  z.X = 900;
  // The stray 1 by 1 rectangle at (900, 900) lets a test notice code that reads it: the Contains
  // case at (900.5, 900.5) lies inside this rectangle but far from the polygon, and must be false.
  z.Y = 900;
  z.W = 1;
  z.H = 1;
  return z;
}

// The initial position (500, 400) matters to the validation cases. Without a spawn zone it is
// tested against the walls, so a wall added to a case that should pass has to keep clear of that
// point.
MapSpec Map(std::vector<ZoneSpec> zones) {
  MapSpec m;
  m.Background = "bg.png";
  m.Width = 1000;
  m.Height = 800;
  m.Spawn = {500, 400};
  m.VoiceRadius = 190;
  m.Zones = std::move(zones);
  return m;
}

// Turns success into an empty string, so one comparison covers both outcomes and a table can write
// "" for a map that must pass.
std::string ErrorOf(const Status& st) { return st ? std::string() : st.error().message; }

TEST(Geometry, Orient) {
  EXPECT_EQ(orient({0, 0}, {10, 0}, {0, 10}), 100);  // y grows downwards: a clockwise turn on screen
  EXPECT_EQ(orient({0, 0}, {0, 10}, {10, 0}), -100);
  EXPECT_EQ(orient({0, 0}, {10, 10}, {20, 20}), 0);
  // Uses three points off the origin, so a formula that forgets to subtract the first point fails.
  // The expected value is 3 * -1 - 2 * 4 = -11. The check after it has products of 120000 and
  // 119999, whose difference of 1 must survive without rounding.
  EXPECT_EQ(orient({1, 2}, {4, 6}, {3, 1}), (4 - 1) * (1 - 2) - (3 - 1) * (6 - 2));
  // Whole-pixel coordinates at the largest map size stay exact.
  EXPECT_EQ(orient({0, 0}, {120000, 1}, {119999, 1}), 120000.0 * 1 - 119999.0 * 1);
}

// A point must be in line with the segment and also between its ends: (11, 0) is in line with
// (0,0)-(10,0) but past its end. A segment whose ends coincide holds just that one point, so a
// zero turn value alone is not enough there.
TEST(Geometry, On) {
  struct Case {
    Point a, b, p;
    bool want;
  };
  const std::vector<Case> cases = {
      {{0, 0}, {10, 0}, {0, 0}, true},       // endpoint
      {{0, 0}, {10, 0}, {10, 0}, true},      // other endpoint
      {{0, 0}, {10, 0}, {5, 0}, true},       // middle
      {{0, 0}, {10, 10}, {3, 3}, true},      // diagonal
      {{0, 0}, {10, 0}, {11, 0}, false},     // on the line, beyond the segment
      {{0, 0}, {10, 0}, {-1, 0}, false},     // before the segment
      {{0, 0}, {10, 0}, {5, 1}, false},      // one pixel off
      {{0, 0}, {10, 10}, {3, 4}, false},     // off the diagonal
      {{5, 5}, {5, 5}, {5, 5}, true},        // degenerate segment, same point
      {{5, 5}, {5, 5}, {5, 6}, false},       // degenerate segment, other point
      {{0, 0}, {120000, 1}, {60000, 0.5}, true},
  };
  for (const Case& c : cases) {
    // These cases have no name, so the coordinates are printed to identify the one that failed.
    EXPECT_EQ(on(c.a, c.b, c.p), c.want) << c.a.X << "," << c.a.Y << " " << c.b.X << "," << c.b.Y << " p "
                                         << c.p.X << "," << c.p.Y;
  }
}

// Touching counts as crossing, including a shared endpoint or a collinear overlap. Collinear
// segments give zero for every turn, so (0,0)-(10,0) against (5,0)-(15,0) is true and against
// (11,0)-(20,0) is false purely by their extents.
TEST(Geometry, Crosses) {
  struct Case {
    std::string name;
    Point a, b, c, d;
    bool want;
  };
  const std::vector<Case> cases = {
      {"proper crossing", {0, 0}, {10, 10}, {0, 10}, {10, 0}, true},
      {"meet at endpoints", {0, 0}, {10, 0}, {10, 0}, {10, 10}, true},
      {"endpoint touches the middle (T)", {0, 5}, {5, 5}, {5, 0}, {5, 10}, true},
      {"middle touched by other's endpoint", {5, 0}, {5, 10}, {0, 5}, {5, 5}, true},
      {"parallel one pixel apart", {0, 0}, {10, 0}, {0, 1}, {10, 1}, false},
      {"collinear overlapping", {0, 0}, {10, 0}, {5, 0}, {15, 0}, true},
      {"collinear one inside the other", {0, 0}, {10, 0}, {2, 0}, {3, 0}, true},
      {"collinear disjoint", {0, 0}, {10, 0}, {11, 0}, {20, 0}, false},
      {"disjoint", {0, 0}, {1, 1}, {5, 5}, {6, 4}, false},
      {"would cross if extended", {0, 0}, {4, 4}, {10, 0}, {6, 4}, false},
      {"one pixel short of touching", {0, 5}, {4, 5}, {5, 0}, {5, 10}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crosses(c.a, c.b, c.c, c.d), c.want) << c.name;
    // The answer must not depend on which segment comes first or on the direction of either one.
    // Running each row three ways catches a touch test that looks at the endpoints of one segment
    // only.
    EXPECT_EQ(crosses(c.c, c.d, c.a, c.b), c.want) << c.name << " (swapped)";
    EXPECT_EQ(crosses(c.b, c.a, c.d, c.c), c.want) << c.name << " (reversed)";
  }
}

TEST(Geometry, CornersOfRectangleAndPolygon) {
  // Fixes the order as well as the values: top left, top right, bottom right, bottom left, with 10
  // + 30 = 40 and 20 + 40 = 60. Neighbours in the list are therefore joined by an edge. A polygon
  // gives back its own points in their given order.
  EXPECT_EQ(Rect("r", "wall", 10, 20, 30, 40).Corners(),
            (std::vector<Point>{{10, 20}, {40, 20}, {40, 60}, {10, 60}}));
  std::vector<Point> tri = {{0, 0}, {10, 0}, {5, 8}};
  EXPECT_EQ(Poly("p", "wall", tri).Corners(), tri);
}

TEST(Geometry, Contains) {
  const ZoneSpec rect = Rect("r", "wall", 10, 10, 20, 10);  // (10,10)-(30,20)
  // L shape with a notch at the top right: (0,0) (10,0) (10,4) (4,4) (4,10) (0,10).
  const ZoneSpec ell = Poly("l", "wall", {{0, 0}, {10, 0}, {10, 4}, {4, 4}, {4, 10}, {0, 10}});
  const ZoneSpec tri = Poly("t", "wall", {{0, 0}, {10, 0}, {0, 10}});
  struct Case {
    std::string name;
    // Points at the zones declared above, which outlive the table, so several rows can share one
    // zone.
    const ZoneSpec* zone;
    Point p;
    bool want;
  };
  // Borders and corners are inside for both kinds of zone. The points (11, 4) and (-1, 0) are
  // outside yet level with vertices and a horizontal edge, where a method that counts edge
  // crossings along a row can easily count one twice or miss it.
  const std::vector<Case> cases = {
      {"rect inside", &rect, {20, 15}, true},
      {"rect top-left corner", &rect, {10, 10}, true},
      {"rect bottom-right corner", &rect, {30, 20}, true},
      {"rect top edge", &rect, {20, 10}, true},
      {"rect right edge", &rect, {30, 15}, true},
      {"rect bottom edge", &rect, {15, 20}, true},
      {"rect left edge", &rect, {10, 12}, true},
      {"rect one pixel left", &rect, {9, 15}, false},
      {"rect one pixel right", &rect, {31, 15}, false},
      {"rect one pixel above", &rect, {20, 9}, false},
      {"rect one pixel below", &rect, {20, 21}, false},
      {"rect diagonal outside corner", &rect, {31, 21}, false},
      {"ell arm", &ell, {2, 8}, true},
      {"ell top bar", &ell, {8, 2}, true},
      {"ell notch", &ell, {7, 7}, false},
      {"ell inner corner", &ell, {4, 4}, true},
      {"ell notch edge", &ell, {7, 4}, true},
      {"ell beside notch at vertex height", &ell, {11, 4}, false},
      {"triangle inside", &tri, {2, 2}, true},
      {"triangle hypotenuse", &tri, {5, 5}, true},
      {"triangle beyond hypotenuse", &tri, {6, 5}, false},
      {"triangle left of vertex at same height", &tri, {-1, 0}, false},
      {"polygon ignores its own rectangle", &tri, {900.5, 900.5}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.zone->Contains(c.p), c.want) << c.name;
}

TEST(Geometry, Blocked) {
  // Holds two walls, one of each shape, and two zones of other types that must not stop a move.
  // The sloping side of the triangle is the line x + y = 700: (350, 320) sums to 670 and is
  // inside, (380, 380) sums to 760 and is outside.
  const MapSpec m = Map({
      Rect("w", "wall", 100, 100, 50, 50),                          // (100,100)-(150,150)
      Poly("tri", "wall", {{300, 300}, {400, 300}, {300, 400}}),     // polygon wall
      Rect("d", "discussion", 500, 500, 100, 100),                  // not a wall
      Rect("s", "spawn", 700, 100, 100, 100),                       // not a wall
  });
  struct Case {
    std::string name;
    Point a, b;
    bool want;
  };
  // A move is blocked when it touches a wall, not just when it passes through. The move
  // (90,110)-(110,90) meets the square at the single point (100, 100) and is refused. The move
  // (125,125)-(126,126) crosses no edge at all, so testing the edges is not enough: an end inside
  // the wall has to count as well.
  const std::vector<Case> cases = {
      {"free move", {10, 10}, {90, 90}, false},
      {"through the wall", {50, 125}, {200, 125}, true},
      {"exactly through a corner", {90, 110}, {110, 90}, true},
      {"passing the corner at one pixel", {90, 91}, {101, 80}, false},
      {"ending on an edge", {50, 125}, {100, 125}, true},
      {"ending one pixel before the edge", {50, 125}, {99, 125}, false},
      {"along an edge", {80, 100}, {200, 100}, true},
      {"parallel one pixel above", {80, 99}, {200, 99}, false},
      {"starting inside", {125, 125}, {126, 126}, true},
      {"zero-length inside", {125, 125}, {125, 125}, true},
      {"zero-length on the border", {150, 130}, {150, 130}, true},
      {"zero-length outside", {151, 130}, {151, 130}, false},
      {"through the polygon wall", {350, 250}, {350, 320}, true},
      {"past the polygon's hypotenuse", {380, 380}, {390, 390}, false},
      {"through a discussion zone", {450, 550}, {650, 550}, false},
      {"through a spawn zone", {650, 150}, {850, 150}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(m.Blocked(c.a, c.b), c.want) << c.name;
    // The free function taking a pointer must agree with the member on every row. It also accepts
    // null, checked below.
    EXPECT_EQ(Blocked(&m, c.a, c.b), c.want) << c.name;
    // A move and its way back must get the same answer, otherwise someone could walk into a spot
    // and be unable to leave it.
    EXPECT_EQ(m.Blocked(c.b, c.a), c.want) << c.name << " (reversed)";
  }
  // Without a map there are no walls, so even a point that lies inside a wall of the map above is
  // free.
  EXPECT_FALSE(Blocked(nullptr, {125, 125}, {125, 125}));
}

TEST(Geometry, Interior) {
  struct Case {
    std::string name;
    ZoneSpec zone;
    Point want;
  };
  // The expected points follow from cutting the shape at its vertex heights, taking the middle row
  // of each band and picking the centre of the widest run inside. The triangle has one band from 0
  // to 10; its middle row y = 5 runs from x = 0 to 5, which gives (2.5, 5). Shapes without area
  // have no run of positive width and give (0, 0).
  const std::vector<Case> cases = {
      {"square polygon", Poly("sq", "spawn", {{0, 0}, {10, 0}, {10, 10}, {0, 10}}), {5, 5}},
      {"rectangle", Rect("r", "spawn", 10, 20, 30, 40), {25, 40}},
      // Bands at y 2 (width 10) and y 7 (width 4): the wider one wins.
      {"L shape", Poly("l", "spawn", {{0, 0}, {10, 0}, {10, 4}, {4, 4}, {4, 10}, {0, 10}}), {5, 2}},
      // Band y 4 holds two runs of width 3; band y 9 spans the full width 10.
      {"U shape", Poly("u", "spawn", {{0, 0}, {3, 0}, {3, 8}, {7, 8}, {7, 0}, {10, 0}, {10, 10}, {0, 10}}), {5, 9}},
      // A bar only 0.5 high but 10 wide beats two taller arms of width 3: width decides.
      {"two arms over a thin bar", Poly("n", "spawn", {{0, 0}, {3, 0}, {3, 8}, {7, 8}, {7, 0}, {10, 0}, {10, 8.5}, {0, 8.5}}),
       {5, 8.25}},
      // An extra vertex on the right side splits equal bands: the first (upper) stays.
      {"equal bands keep the first", Poly("e", "spawn", {{0, 0}, {10, 0}, {10, 5}, {10, 10}, {0, 10}}), {5, 2.5}},
      {"triangle", Poly("t", "spawn", {{0, 0}, {10, 0}, {0, 10}}), {2.5, 5}},
      {"collinear points", Poly("c", "spawn", {{0, 0}, {5, 5}, {10, 10}}), {0, 0}},
      {"zero-height rectangle", Rect("z", "spawn", 10, 10, 30, 0), {0, 0}},
  };
  for (const Case& c : cases) {
    Point p = c.zone.Interior();
    EXPECT_EQ(p, c.want) << c.name << ": got " << p.X << "," << p.Y;
    // The point (0, 0) here stands for "no interior", so it need not lie in the zone: the flat
    // rectangle starts at (10, 10). Any other result must be a point the zone contains.
    if (c.want != Point{0, 0}) {
      EXPECT_TRUE(c.zone.Contains(p)) << c.name;
    }
  }
}

// Expected messages, compared in full, so a change of wording in the validator has to be repeated
// here. The first three concern the outline of a polygon, kArea its area, the next two spawn zones
// against walls, and the last the map's initial position.
const std::string kCount = "多角形の頂点数は3〜128個です";
const std::string kVertex = "多角形の頂点が不正です";
const std::string kCrossing = "多角形の辺が交差しています";
const std::string kArea = "領域に面積が必要です";
const std::string kSpawnOverlap = "入室領域と壁が重なっています";
const std::string kWallInSpawn = "入室領域内に壁があります";
const std::string kInitial = "初期位置を壁の外に指定してください";

// Places n vertices evenly round a circle. For n = 4 and Circle(4, 300, 300, 200) they are
// (500,300), (300,500), (100,300) and (300,100).
std::vector<Point> Circle(int n, double cx, double cy, double r) {
  std::vector<Point> pts;
  for (int i = 0; i < n; ++i) {
    double a = 2 * M_PI * i / n;
    // Rounds to a thousandth of a pixel. With 128 vertices at radius 200 the neighbours are nearly
    // 10 pixels apart, so rounding cannot make two of them equal.
    pts.push_back({std::round((cx + r * std::cos(a)) * 1000) / 1000, std::round((cy + r * std::sin(a)) * 1000) / 1000});
  }
  return pts;
}

TEST(ValidateGeometry, Rules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    MapSpec map;
    std::string want;
  };
  // The rows also fix the order of the rules. The 100000 equal points report the count, not the
  // repeats, and the bow-tie reports its crossing although its signed area is zero. A triangle has
  // no pair of edges without a common vertex, so three collinear points pass the crossing rule and
  // fail on area. The 128-vertex wall passes the initial position too: (500, 400) is about 224
  // from its centre, beyond the radius of 200.
  const std::vector<Case> cases = {
      {"no zones", Map({}), ""},
      {"triangle", Map({Poly("t", "wall", {{0, 0}, {10, 0}, {0, 10}})}), ""},
      {"128 vertices", Map({Poly("c", "wall", Circle(128, 300, 300, 200))}), ""},
      {"2 vertices", Map({Poly("p", "wall", {{0, 0}, {10, 0}})}), kCount},
      {"129 vertices", Map({Poly("c", "wall", Circle(129, 300, 300, 200))}), kCount},
      {"100000 vertices", Map({Poly("c", "wall", std::vector<Point>(100000, Point{1, 1}))}), kCount},
      {"vertex at x = width", Map({Poly("t", "wall", {{0, 0}, {1000, 0}, {0, 10}})}), ""},
      {"vertex at y = height", Map({Poly("t", "wall", {{0, 0}, {10, 800}, {0, 10}})}), ""},
      {"vertex at x = width + 1", Map({Poly("t", "wall", {{0, 0}, {1001, 0}, {0, 10}})}), kVertex},
      {"vertex at negative y", Map({Poly("t", "wall", {{0, 0}, {10, -1}, {0, 10}})}), kVertex},
      {"vertex NaN", Map({Poly("t", "wall", {{0, 0}, {nan, 5}, {0, 10}})}), kVertex},
      {"last vertex repeats the first", Map({Poly("t", "wall", {{0, 0}, {10, 0}, {0, 10}, {0, 0}})}), kVertex},
      {"consecutive repeat", Map({Poly("t", "wall", {{0, 0}, {10, 0}, {10, 0}, {0, 10}})}), kVertex},
      {"bow-tie", Map({Poly("b", "wall", {{0, 0}, {10, 10}, {10, 0}, {0, 10}})}), kCrossing},
      {"edge touching a later vertex", Map({Poly("b", "wall", {{0, 0}, {10, 0}, {10, 10}, {5, 0}, {0, 10}})}),
       kCrossing},
      // Vertex 2 is outside the map and edges 0 and 2 cross: the vertex is reported.
      {"vertex checks before crossings",
       Map({Poly("b", "wall", {{0, 0}, {700, 700}, {1200, 0}, {0, 700}})}), kVertex},
      {"repeat in the middle of a bow-tie", Map({Poly("b", "wall", {{0, 0}, {10, 10}, {10, 0}, {10, 0}, {0, 10}})}),
       kVertex},
      {"collinear vertices", Map({Poly("c", "wall", {{0, 0}, {5, 0}, {10, 0}})}), kArea},
      {"tiny but positive area", Map({Poly("c", "wall", {{0, 0}, {1, 0}, {1, 1}})}), ""},
      {"polygon of any type is checked", Map({Poly("d", "discussion", {{0, 0}, {10, 0}})}), kCount},
      // Spawn zones against walls.
      {"spawn apart from wall", Map({Rect("w", "wall", 0, 0, 100, 100), Rect("s", "spawn", 101, 0, 50, 50)}), ""},
      {"spawn sharing an edge", Map({Rect("w", "wall", 0, 0, 100, 100), Rect("s", "spawn", 100, 0, 50, 50)}),
       kSpawnOverlap},
      {"spawn touching a corner", Map({Rect("w", "wall", 0, 0, 100, 100), Rect("s", "spawn", 100, 100, 50, 50)}),
       kSpawnOverlap},
      {"spawn inside a wall", Map({Rect("w", "wall", 0, 0, 100, 100), Rect("s", "spawn", 10, 10, 20, 20)}),
       kSpawnOverlap},
      {"wall crossing a spawn edge", Map({Rect("s", "spawn", 0, 0, 100, 100), Rect("w", "wall", 90, 10, 50, 10)}),
       kSpawnOverlap},
      {"small wall inside spawn", Map({Rect("s", "spawn", 0, 0, 100, 100), Rect("w", "wall", 40, 40, 10, 10)}),
       kWallInSpawn},
      {"polygon wall inside spawn",
       Map({Poly("s", "spawn", {{0, 0}, {100, 0}, {0, 100}}), Poly("w", "wall", {{10, 10}, {20, 10}, {10, 20}})}),
       kWallInSpawn},
      {"wall earlier in the list inside spawn",
       Map({Rect("w", "wall", 40, 40, 10, 10), Rect("s", "spawn", 0, 0, 100, 100)}), kWallInSpawn},
      {"non-wall zones inside spawn are fine",
       Map({Rect("s", "spawn", 0, 0, 100, 100), Rect("d", "discussion", 40, 40, 10, 10)}), ""},
      {"spawn error before a later polygon's own error",
       Map({Rect("s", "spawn", 0, 0, 100, 100), Rect("w", "wall", 40, 40, 10, 10), Poly("p", "wall", {{500, 500}})}),
       kWallInSpawn},
      {"bad spawn polygon checked before walls",
       Map({Rect("w", "wall", 0, 0, 100, 100), Poly("s", "spawn", {{0, 0}, {50, 0}})}), kCount},
      // Initial position.
      {"initial position on a wall border", [] {
         MapSpec m = Map({Rect("w", "wall", 400, 300, 100, 100)});  // right edge x = 500 holds (500, 400)
         return m;
       }(), kInitial},
      {"initial position inside a wall", Map({Rect("w", "wall", 450, 350, 100, 100)}), kInitial},
      {"initial position beside a wall", Map({Rect("w", "wall", 400, 300, 99, 100)}), ""},
      {"initial position not tested with a spawn zone",
       Map({Rect("w", "wall", 400, 300, 100, 100), Rect("s", "spawn", 0, 0, 50, 50)}), ""},
  };
  // An empty want stands for a map that passes, as ErrorOf gives "" on success.
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(validateGeometry(c.map)), c.want) << c.name;
}

}  // namespace
}  // namespace velmora::config
