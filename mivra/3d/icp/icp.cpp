/*
 * Refines a rigid motion by matching, fitting, moving and accumulating in a loop over a moved copy
 * of the source. The target's tree is built once, after the size check, while the match state
 * passes from one iteration to the next. A refused size or a failed fit comes back as an error
 * value; otherwise the loop ends when the RMS distance settles or the limit is reached.
 */
#include "mivra/3d/icp/icp.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "mivra/3d/icp/kdtree.hpp"

namespace mivra::g3d {

std::string IcpError::message() const {
  switch (kind_) {
    case Kind::SvdFailed:
      return "SVD failed in fit_transformation";
    case Kind::EmptyTarget:
      return "target point cloud is empty";
    case Kind::TooManyPoints:
      return "point cloud has too many points";
  }
  return "SVD failed in fit_transformation";
}

std::expected<void, IcpError> check_cloud_sizes(std::size_t source_points, std::size_t target_points) {
  if (source_points > PointKdTree::kMaxPoints || target_points > PointKdTree::kMaxPoints) {
    return std::unexpected(IcpError::too_many_points());
  }
  if (target_points == 0) return std::unexpected(IcpError::empty_target());
  return {};
}

namespace {

// a * b for rotations stored row by row.
Rot3d compose(const Rot3d& a, const Rot3d& b) {
  Rot3d out;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) out[3 * r + c] = (a[3 * r] * b[c] + a[3 * r + 1] * b[3 + c]) + a[3 * r + 2] * b[6 + c];
  }
  return out;
}

}  // namespace

std::expected<IcpResult, IcpError> icp_vanilla(const PointCloud& source, const PointCloud& target,
                                               const Rot3d& initial_rot, const Point3d& initial_trans,
                                               const IcpCriteria& criteria) {
  if (auto ok = check_cloud_sizes(source.points.size(), target.points.size()); !ok) {
    return std::unexpected(ok.error());
  }
  const PointKdTree tree(target.points);
  std::vector<Point3d> current;
  current.reserve(source.points.size());
  for (const Point3d& s : source.points) current.push_back(apply_motion(initial_rot, initial_trans, s));
  // The points move rigidly, so one spatial order serves every iteration.
  MatchState state;
  state.order = spatial_order(current);

  IcpResult result{initial_rot, initial_trans, 0, std::numeric_limits<double>::infinity()};
  double previous_rmse = std::numeric_limits<double>::infinity();
  while (result.num_iterations < criteria.max_iterations) {
    const Correspondences& matches = find_correspondences(tree, current, state);
    const auto fit = fit_transformation(matches.source, matches.target);
    if (!fit) return std::unexpected(IcpError::svd_failed());
    for (Point3d& p : current) p = apply_motion(fit->rotation, fit->translation, p);

    double sum = -0.0;
    for (double d : matches.sq_distances) sum += d;
    // With no kept matches this is -0.0 / 0, which is NaN, and the stop test below stays false for
    // NaN.
    const double rmse = std::sqrt(sum / static_cast<double>(matches.sq_distances.size()));

    // The new fit acts after the motion so far, so it multiplies from the left: R becomes Rf R and
    // t becomes Rf t + tf.
    result.rotation = compose(fit->rotation, result.rotation);
    result.translation = apply_motion(fit->rotation, fit->translation, result.translation);
    result.rmse = rmse;
    ++result.num_iterations;
    // The first iteration compares with +inf and cannot stop here, so convergence takes at least
    // two.
    if (std::abs(previous_rmse - rmse) < criteria.tolerance) break;
    previous_rmse = rmse;
  }
  return result;
}

}  // namespace mivra::g3d
