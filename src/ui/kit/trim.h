#pragma once
// Partial drawing of a path: the part between two fractions of its length.
// The length runs across all subpaths in their order; moves add none.
// Curves are cut exactly (de Casteljau) at the cut points.
#include <QPainterPath>

namespace pelorin::kit {

// `from` and `to` are clamped to [0, 1]. 0 → 1 gives the path itself;
// to ≤ from gives an empty path.
QPainterPath trimmedPath(const QPainterPath& path, double from, double to);
// The length of the path as trimmedPath measures it.
double pathLength(const QPainterPath& path);

}  // namespace pelorin::kit
