/*
 * Answers the geometric questions about map zones: whether a point lies in one, whether a wall
 * stops a move, where a zone has room inside, and whether a map's outlines are usable. The tests
 * build on each other, from on and crosses through containsIn to wallBlocks, and touching counts
 * as contact at each level. A zone is either a polygon or, without points, a rectangle, and both
 * are handled as a closed ring of vertices. Validation uses the same tests as movement, so the two
 * agree on what a wall covers.
 */
#include "config/geometry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

namespace velmora::config {

namespace {
// Compared with cross products and a doubled area, never with a distance, so it is measured in
// square map units.
constexpr double kEpsilon = 1e-8;
}  // namespace

// Twice the signed area of the triangle a, b, c; the sign tells on which side of a to b the point
// c lies. For (0,0), (1,0), (0,1) it is 1, and swapping the last two gives -1.
double orient(Point a, Point b, Point c) { return (b.X - a.X) * (c.Y - a.Y) - (c.X - a.X) * (b.Y - a.Y); }

// The cross product only tells that p is on the endless line; the range tests keep it between the
// ends. With a equal to b, only that very point matches.
bool on(Point a, Point b, Point p) {
  double cross = (p.Y - a.Y) * (b.X - a.X) - (p.X - a.X) * (b.Y - a.Y);
  return std::fabs(cross) < kEpsilon && std::min(a.X, b.X) <= p.X && p.X <= std::max(a.X, b.X) &&
         std::min(a.Y, b.Y) <= p.Y && p.Y <= std::max(a.Y, b.Y);
}

bool crosses(Point a, Point b, Point c, Point d) {
  // Contact has to be tested first: an end lying on the other segment makes a product below 0
  // instead of negative, and the strict test would miss it.
  if (on(a, b, c) || on(a, b, d) || on(c, d, a) || on(c, d, b)) return true;
  return orient(a, b, d) * orient(a, b, c) < 0 && orient(c, d, b) * orient(c, d, a) < 0;
}

// The corners run around the outline, so neighbours in the list, and the last with the first, form
// edges. Points win over the rectangle when both are set.
std::vector<Point> ZoneSpec::Corners() const {
  if (!Points.empty()) return Points;
  return {{X, Y}, {X + W, Y}, {X + W, Y + H}, {X, Y + H}};
}

namespace {

// A zone's outline without allocating: movement checks run it for every wall on every move.
class Outline {
 public:
  // Keeps a reference to the zone's points, so the zone must outlive the outline.
  explicit Outline(const ZoneSpec& z) : points_(z.Points) {
    if (points_.empty()) {
      rect_ = {Point{z.X, z.Y}, Point{z.X + z.W, z.Y}, Point{z.X + z.W, z.Y + z.H}, Point{z.X, z.Y + z.H}};
    }
  }
  Outline(const Outline&) = delete;
  Outline& operator=(const Outline&) = delete;

  // The span may point into rect_, so it is valid only while this object lives. Callers pass it on
  // within the expression that creates the Outline.
  std::span<const Point> points() const {
    return points_.empty() ? std::span<const Point>(rect_) : std::span<const Point>(points_);
  }

 private:
  const std::vector<Point>& points_;
  std::array<Point, 4> rect_{};
};

// Counts the edges to the right of p; an odd number means inside. For the square from (0,0) to
// (4,4) and p (1,1), only the edge at x = 4 counts. Points on an edge are inside.
bool containsIn(std::span<const Point> c, Point p) {
  bool inside = false;
  const std::size_t n = c.size();
  for (std::size_t i = 0; i < n; ++i) {
    Point a = c[i];
    Point b = c[(i + 1) % n];
    if (on(a, b, p)) return true;
    // Comparing with > on both ends counts a vertex at p's height once, not twice, and skips level
    // edges, so the division below never has a zero divisor.
    if ((a.Y > p.Y) != (b.Y > p.Y)) {
      double x = (b.X - a.X) * (p.Y - a.Y) / (b.Y - a.Y) + a.X;
      if (p.X < x) inside = !inside;
    }
  }
  return inside;
}

bool wallBlocks(std::span<const Point> wall, Point a, Point b) {
  // Whatever touches the wall lies within its vertices' bounding box, so a move whose own
  // box is apart from it cannot be blocked; this skips the full test for most walls.
  double minX = wall[0].X, maxX = wall[0].X, minY = wall[0].Y, maxY = wall[0].Y;
  for (const Point& c : wall.subspan(1)) {
    minX = std::min(minX, c.X);
    maxX = std::max(maxX, c.X);
    minY = std::min(minY, c.Y);
    maxY = std::max(maxY, c.Y);
  }
  if (std::max(a.X, b.X) < minX || std::min(a.X, b.X) > maxX || std::max(a.Y, b.Y) < minY ||
      std::min(a.Y, b.Y) > maxY) {
    return false;
  }
  // Needed besides the edge test: a move wholly inside the wall crosses none of its edges.
  if (containsIn(wall, a) || containsIn(wall, b)) return true;
  const std::size_t n = wall.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (crosses(a, b, wall[i], wall[(i + 1) % n])) return true;
  }
  return false;
}

}  // namespace

bool ZoneSpec::Contains(Point p) const { return containsIn(Outline(*this).points(), p); }

bool MapSpec::Blocked(Point a, Point b) const {
  for (const ZoneSpec& z : Zones) {
    if (z.Type == kZoneWall && wallBlocks(Outline(z).points(), a, b)) return true;
  }
  return false;
}

bool Blocked(const MapSpec* spec, Point a, Point b) { return spec != nullptr && spec->Blocked(a, b); }

// Cuts the zone halfway between neighbouring vertex heights and takes the middle of the widest
// inside stretch. A rectangle 4 wide and 2 high at the origin gives (2,1). Without any such
// stretch the result is (0,0).
Point ZoneSpec::Interior() const {
  const std::vector<Point> c = Corners();
  const std::size_t n = c.size();
  std::vector<double> ys;
  ys.reserve(n);
  for (const Point& p : c) ys.push_back(p.Y);
  std::sort(ys.begin(), ys.end());

  Point best{0, 0};
  double bestWidth = 0;
  std::vector<double> xs;
  for (std::size_t j = 1; j < n; ++j) {
    if (ys[j - 1] == ys[j]) continue;
    const double ym = (ys[j - 1] + ys[j]) / 2;
    xs.clear();
    for (std::size_t i = 0; i < n; ++i) {
      Point a = c[i];
      Point b = c[(i + 1) % n];
      // No vertex lies at height ym, so the crossings come in pairs, and once sorted each pair
      // bounds a stretch inside the zone.
      if ((a.Y > ym) != (b.Y > ym)) xs.push_back((b.X - a.X) * (ym - a.Y) / (b.Y - a.Y) + a.X);
    }
    std::sort(xs.begin(), xs.end());
    for (std::size_t k = 0; k + 1 < xs.size(); k += 2) {
      double width = xs[k + 1] - xs[k];
      if (width > bestWidth) {
        bestWidth = width;
        best = {(xs[k] + xs[k + 1]) / 2, ym};
      }
    }
  }
  return best;
}

namespace {

Status validatePolygon(const MapSpec& m, const std::vector<Point>& pts) {
  // The count comes first: the crossing test below is quadratic in it.
  const std::size_t n = pts.size();
  if (n < 3 || n > 128) return Fail("多角形の頂点数は3〜128個です");
  // Every vertex is checked before any crossing: a repeated vertex makes its two
  // neighbouring edges touch, and it is the vertex that is wrong, not the outline.
  double area = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Point p = pts[i];
    const Point next = pts[(i + 1) % n];
    // Written as a negated condition so that a NaN coordinate, which fails each comparison, is
    // refused as well.
    if (!(p.X >= 0 && p.X <= m.Width && p.Y >= 0 && p.Y <= m.Height)) return Fail("多角形の頂点が不正です");
    if (p.X == next.X && p.Y == next.Y) return Fail("多角形の頂点が不正です");
    area += p.X * next.Y - p.Y * next.X;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const Point p = pts[i];
    const Point next = pts[(i + 1) % n];
    // Starts two edges on because neighbours share a vertex and would count as touching. With four
    // vertices only the pairs 0-2 and 1-3 are tested.
    for (std::size_t j = i + 2; j < n; ++j) {
      // Edge 0 and the closing edge share vertex 0.
      if (i == 0 && j == n - 1) continue;
      if (crosses(p, next, pts[j], pts[(j + 1) % n])) return Fail("多角形の辺が交差しています");
    }
  }
  // The sum is twice the signed area, 16 for a 4 by 2 rectangle, and its sign depends on the
  // drawing direction, hence fabs.
  if (!(std::fabs(area) >= kEpsilon)) return Fail("領域に面積が必要です");
  return Ok();
}

}  // namespace

Status validateGeometry(const MapSpec& m) {
  int entrances = 0;
  for (const ZoneSpec& z : m.Zones) {
    if (!z.Points.empty()) {
      if (Status st = validatePolygon(m, z.Points); !st) return st;
    }
    if (z.Type != kZoneSpawn) continue;
    const std::vector<Point> outline = z.Corners();
    for (std::size_t i = 0; i < outline.size(); ++i) {
      if (m.Blocked(outline[i], outline[(i + 1) % outline.size()])) return Fail("入室領域と壁が重なっています");
    }
    for (const ZoneSpec& wall : m.Zones) {
      if (wall.Type != kZoneWall) continue;
      // One vertex is enough: the loop above has shown that no wall touches the outline, so a wall
      // is wholly inside or wholly outside.
      Point first = wall.Points.empty() ? Point{wall.X, wall.Y} : wall.Points.front();
      if (containsIn(outline, first)) return Fail("入室領域内に壁があります");
    }
    ++entrances;
  }
  // The single spawn point matters only when there is no spawn zone. A move from the point to
  // itself tests whether it stands in or on a wall.
  if (entrances == 0 && m.Blocked(m.Spawn, m.Spawn)) return Fail("初期位置を壁の外に指定してください");
  return Ok();
}

}  // namespace velmora::config
