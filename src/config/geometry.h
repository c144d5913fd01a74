#pragma once
// Geometry shared by movement, zone lookup, spawn placement and map validation. Zones are
// rectangles or simple polygons in map pixels; tolerances are absolute (1e-8), so the tests
// are exact for whole-pixel maps. ZoneSpec::Corners/Contains/Interior and MapSpec::Blocked
// are declared with the records in map_spec.h and defined in geometry.cpp.
#include "base/error.h"
#include "config/map_spec.h"

namespace velmora::config {

// Cross product of a->b and a->c: positive, negative or zero by the turn between them.
double orient(Point a, Point b, Point c);
// p lies on the closed segment a-b.
bool on(Point a, Point b, Point p);
// The closed segments a-b and c-d touch or cross (collinear overlap included).
bool crosses(Point a, Point b, Point c, Point d);

// The straight move from a to b touches a wall of the map; a missing map blocks nothing.
bool Blocked(const MapSpec* spec, Point a, Point b);

// The geometric checks that end map validation: polygon vertices, self-crossing and area,
// spawn zones against walls, the initial position against walls.
Status validateGeometry(const MapSpec& spec);

}  // namespace velmora::config
