#include "mivra/3d/icp/kdtree.hpp"

#include <nanoflann.hpp>

#include <cmath>
#include <optional>
#include <vector>

namespace mivra::g3d {

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

bool finite(const Point3d& p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }
bool has_nan(const Point3d& p) { return std::isnan(p[0]) || std::isnan(p[1]) || std::isnan(p[2]); }

// The finite points, as nanoflann reads them.
struct FiniteSet {
  std::vector<Point3d> points;
  std::size_t kdtree_get_point_count() const { return points.size(); }
  double kdtree_get_pt(std::uint32_t i, std::size_t dim) const { return points[i][dim]; }
  template <class Box>
  bool kdtree_get_bbox(Box&) const {
    return false;
  }
};

using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, FiniteSet, double, std::uint32_t>,
                                                 FiniteSet, 3, std::uint32_t>;

}  // namespace

// The tree holds only the finite points: their distance to a finite query is
// never NaN, and a non-finite point can never be strictly nearer than a finite
// one. Queries the tree cannot answer (non-finite, or distances that overflow)
// are settled by the rules of IEEE arithmetic below.
struct PointKdTree::Impl {
  std::span<const Point3d> all;
  FiniteSet finite_set;
  std::vector<std::uint32_t> finite_index;  // finite_set.points[i] is all[finite_index[i]]
  std::vector<std::uint32_t> finite_pos;    // the inverse, kNone for a non-finite point
  std::optional<Tree> tree;
  std::optional<std::uint32_t> first_finite;    // first point without NaN or infinity
  std::optional<std::uint32_t> first_nan_free;  // first point without NaN

  Nearest at(std::uint32_t i, const Point3d& q) const { return {i, squared_distance(q, all[i])}; }

  // Smallest distance in total order with NaN last; the first point on ties.
  // Used only when every distance is infinite or NaN, so the first infinite
  // distance ends the scan.
  Nearest scan_for_infinite(const Point3d& q) const {
    for (std::size_t i = 0; i < all.size(); ++i) {
      const double d = squared_distance(q, all[i]);
      if (!std::isnan(d)) return {static_cast<std::uint32_t>(i), d};
    }
    return at(0, q);
  }
};

PointKdTree::PointKdTree(std::span<const Point3d> points) : points_(points), impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.all = points;
  s.finite_set.points.reserve(points.size());
  s.finite_pos.assign(points.size(), kNone);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto idx = static_cast<std::uint32_t>(i);
    if (finite(points[i])) {
      s.finite_pos[i] = static_cast<std::uint32_t>(s.finite_set.points.size());
      s.finite_set.points.push_back(points[i]);
      s.finite_index.push_back(idx);
      if (!s.first_finite) s.first_finite = idx;
    }
    if (!s.first_nan_free && !has_nan(points[i])) s.first_nan_free = idx;
  }
  if (!s.finite_set.points.empty()) {
    s.tree.emplace(3, s.finite_set, nanoflann::KDTreeSingleIndexAdaptorParams(32));
  }
}

PointKdTree::~PointKdTree() = default;

Nearest PointKdTree::nearest(const Point3d& q, std::optional<std::uint32_t> hint) const {
  const Impl& s = *impl_;
  if (has_nan(q)) return s.at(0, q);  // every distance is NaN
  if (finite(q)) {
    if (s.tree) {
      std::uint32_t idx = 0;
      double dist = 0.0;
      nanoflann::KNNResultSet<double, std::uint32_t> result(1);
      result.init(&idx, &dist);
      // The search replaces the hint only by a strictly nearer point.
      if (hint && *hint < s.finite_pos.size() && s.finite_pos[*hint] != kNone) {
        const double d = squared_distance(q, s.all[*hint]);
        if (d < result.worstDist()) result.addPoint(d, s.finite_pos[*hint]);
      }
      s.tree->findNeighbors(result, q.data(), nanoflann::SearchParams());
      if (result.size() == 1) return {s.finite_index[idx], dist};
    }
    // No finite distance exists (it overflows, or no point is finite): any
    // point without NaN is at +inf.
    return s.first_nan_free ? s.at(*s.first_nan_free, q) : s.at(0, q);
  }
  // An infinite coordinate: finite points are at +inf, the others at +inf or NaN.
  if (s.first_finite) return s.at(*s.first_finite, q);
  return s.scan_for_infinite(q);
}

}  // namespace mivra::g3d
