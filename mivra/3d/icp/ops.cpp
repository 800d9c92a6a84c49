/*
 * Matches points to their nearest targets, drops outlying pairs by a distance threshold, and fits
 * a rigid motion to paired points. The tree queries run in parallel; the threshold then comes from
 * two serial calls to upper_median on one shared buffer. The fit centres both lists, decomposes
 * their 3x3 cross-covariance and solves for the translation last. spatial_order yields a
 * permutation that suits MatchState::order; results are stored by point index, so it alters the
 * visiting order, not the output order.
 */
#include "mivra/3d/icp/ops.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "mivra/core/internal.hpp"
#include "mivra/core/parallel.hpp"
#include "mivra/core/saturate.hpp"

namespace mivra::g3d {

namespace {

constexpr std::size_t kQueriesPerTask = 1024;

// Sort key of a double in IEEE total order (-0 before +0), every NaN mapped
// after +inf whatever its sign bit.
std::int64_t total_order_key(double v) {
  // With integer keys the comparison stays a strict weak ordering even when NaNs occur, which
  // std::nth_element requires and a plain < on doubles would not give.
  if (std::isnan(v)) return std::numeric_limits<std::int64_t>::max();
  const auto bits = std::bit_cast<std::int64_t>(v);
  // Negative doubles grow in magnitude as their bits grow, so flipping the low 63 bits reverses
  // them: -0.0 becomes -1, just below the key 0 of +0.0.
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

}  // namespace

std::pair<Point3d, Point3d> compute_centroids(std::span<const Point3d> src, std::span<const Point3d> dst) {
  Point3d cs{0.0, 0.0, 0.0}, cd{0.0, 0.0, 0.0};
  const std::size_t n = std::min(src.size(), dst.size());
  for (std::size_t i = 0; i < n; ++i) {
    for (int k = 0; k < 3; ++k) {
      cs[k] += src[i][k];
      cd[k] += dst[i][k];
    }
  }
  const double inv_s = 1.0 / static_cast<double>(src.size());
  const double inv_d = 1.0 / static_cast<double>(dst.size());
  for (int k = 0; k < 3; ++k) {
    cs[k] *= inv_s;
    cd[k] *= inv_d;
  }
  return {cs, cd};
}

std::optional<RigidMotion> fit_transformation(std::span<const Point3d> src,
                                                              std::span<const Point3d> dst) {
  // The loop below indexes dst by the length of src, and compute_centroids accepts unequal
  // lengths, so the check comes before both.
  if (src.size() != dst.size()) core::internal_failure("fit_transformation: point lists of different lengths");
  const auto [cs, cd] = compute_centroids(src, dst);
  Eigen::Matrix3d h = Eigen::Matrix3d::Zero();
  for (std::size_t i = 0; i < src.size(); ++i) {
    const Eigen::Vector3d s(src[i][0] - cs[0], src[i][1] - cs[1], src[i][2] - cs[2]);
    const Eigen::Vector3d d(dst[i][0] - cd[0], dst[i][1] - cd[1], dst[i][2] - cd[2]);
    // Source times transposed target makes the rotation V U^T; the opposite product would give its
    // inverse.
    h += s * d.transpose();
  }
  // Eigen reports a non-finite matrix as invalid input instead of decomposing it.
  if (!h.allFinite()) return std::nullopt;
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
  if (svd.info() != Eigen::Success) return std::nullopt;
  const Eigen::Matrix3d u = svd.matrixU();
  Eigen::Matrix3d v = svd.matrixV();
  Eigen::Matrix3d r = v * u.transpose();
  // The determinant's sign from an LU factorisation with partial pivoting;
  // a reflection is turned into the nearest rotation (exactly 0 stays).
  if (r.partialPivLu().determinant() < 0.0) {
    // Eigen sorts singular values in decreasing order, so column 2 belongs to the smallest and
    // flipping it costs the fit least.
    v.col(2) = -v.col(2);
    r = v * u.transpose();
  }
  RigidMotion out;
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) out.rotation[3 * row + col] = r(row, col);
  }
  // With a zero translation this only rotates, and cd - R cs then carries the source centroid onto
  // the target centroid.
  const Point3d rc = apply_motion(out.rotation, {0.0, 0.0, 0.0}, cs);
  for (int k = 0; k < 3; ++k) out.translation[k] = cd[k] - rc[k];
  return out;
}

double upper_median(std::span<double> values) {
  // For four values this is index 2, the larger of the two middle ones. An empty list has no
  // element to return, so callers must exclude it.
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end(),
                   [](double a, double b) { return total_order_key(a) < total_order_key(b); });
  return *mid;
}

std::vector<std::uint32_t> spatial_order(std::span<const Point3d> points) {
  Point3d lo, hi;
  lo.fill(std::numeric_limits<double>::infinity());
  hi.fill(-std::numeric_limits<double>::infinity());
  for (const Point3d& p : points) {
    for (int k = 0; k < 3; ++k) {
      if (!std::isfinite(p[k])) continue;
      lo[k] = std::min(lo[k], p[k]);
      hi[k] = std::max(hi[k], p[k]);
    }
  }
  std::array<double, 3> scale{};
  for (int k = 0; k < 3; ++k) {
    const double span = hi[k] - lo[k];
    // The lowest coordinate maps to 0 and the highest to 1023. Flat axes, and axes without finite
    // coordinates (span -inf), get scale 0.
    scale[k] = std::isfinite(span) && span > 0.0 ? 1023.0 / span : 0.0;
  }
  // Spreads the low 10 bits of v to every third bit.
  const auto spread = [](std::uint64_t v) {
    std::uint64_t r = 0;
    // For example, v = 5 (bits 0 and 2) becomes 65 (bits 0 and 6).
    for (int b = 0; b < 10; ++b) r |= ((v >> b) & 1u) << (3 * b);
    return r;
  };
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    std::uint64_t key = 0;
    for (int k = 0; k < 3; ++k) {
      // Non-finite coordinates land in a border cell (NaN in cell 0).
      const auto cell = std::min<std::uint32_t>(1023, core::saturate_cast<std::uint32_t>((points[i][k] - lo[k]) * scale[k]));
      key |= spread(cell) << k;
    }
    keyed[i] = {key, static_cast<std::uint32_t>(i)};
  }
  // Equal keys fall back to the index, so points sharing a cell keep their input order.
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::uint32_t> order(points.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = keyed[i].second;
  return order;
}

Correspondences find_correspondences(const PointKdTree& tree, std::span<const Point3d> current) {
  MatchState state;
  return std::move(find_correspondences(tree, current, state));
}

Correspondences& find_correspondences(const PointKdTree& tree, std::span<const Point3d> current, MatchState& state) {
  const std::size_t n = current.size();
  std::vector<Nearest>& nearest = state.nearest;
  std::vector<double>& work = state.work;
  nearest.resize(n);
  work.resize(n);
  const std::span<const std::uint32_t> order = state.order;
  // Read before the resize, after which the sizes would match and zero-filled entries would pass
  // for hints.
  const bool hinted = state.last.size() == n;
  state.last.resize(n);
  // The queries are independent: spread over the pool in fixed chunks, each
  // writing its own slots, so the matches never depend on the thread count.
  core::parallel_for_items(
      n,
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t j = begin; j < end; ++j) {
          // A non-empty order must be a permutation of 0..n-1: a repeated index would let two
          // tasks write one slot.
          const std::size_t i = order.empty() ? j : order[j];
          nearest[i] = tree.nearest(current[i], hinted ? std::optional(state.last[i]) : std::nullopt);
          work[i] = nearest[i].sq_distance;
          state.last[i] = nearest[i].index;
        }
      },
      kQueriesPerTask);
  Correspondences& out = state.kept;
  out.source.clear();
  out.target.clear();
  out.sq_distances.clear();
  if (n == 0) return out;
  const double m = upper_median(work);
  // upper_median has reordered work, so the deviations are rebuilt from nearest, which is still in
  // point order.
  for (std::size_t i = 0; i < n; ++i) work[i] = std::abs(nearest[i].sq_distance - m);
  const double mad = upper_median(work);
  // Distances 1, 2, 3, 4, 100 give m = 3, MAD = 1 and tau = 7.4478, so only 100 is dropped.
  const double tau = m + (mad * 1.4826) * 3.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (nearest[i].sq_distance <= tau) {
      out.source.push_back(current[i]);
      out.target.push_back(tree.point(nearest[i].index));
      out.sq_distances.push_back(nearest[i].sq_distance);
    }
  }
  return out;
}

}  // namespace mivra::g3d
