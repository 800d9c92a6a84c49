// Point-to-point ICP registration (Besl and McKay 1992): the source cloud is
// matched to its nearest target points, gross outliers are dropped by a
// median/MAD rule on the squared distances, the rigid motion of the kept
// pairs is fitted in closed form, and the source moves by it, until the RMS
// match distance stops changing or the iteration limit is reached.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "mivra/3d/icp/ops.hpp"
#include "mivra/3d/icp/pointcloud.hpp"

namespace mivra::g3d {

struct IcpCriteria {
  std::uint64_t max_iterations;
  double tolerance;
};

struct IcpResult {
  Rot3d rotation;  // row by row
  Point3d translation;
  std::uint64_t num_iterations;
  double rmse;
};

class IcpError {
 public:
  enum class Kind : std::uint8_t { SvdFailed, EmptyTarget, TooManyPoints };

  static IcpError svd_failed() { return IcpError(Kind::SvdFailed); }
  static IcpError empty_target() { return IcpError(Kind::EmptyTarget); }
  static IcpError too_many_points() { return IcpError(Kind::TooManyPoints); }

  Kind kind() const { return kind_; }
  std::string message() const;
  friend bool operator==(const IcpError&, const IcpError&) = default;

 private:
  explicit IcpError(Kind kind) : kind_(kind) {}
  Kind kind_;
};

// The refusal of clouds the registration cannot index: an empty target
// (no nearest neighbour exists) or a cloud of 2^32 points or more.
[[nodiscard]] std::expected<void, IcpError> check_cloud_sizes(std::size_t source_points, std::size_t target_points);

// Registers `source` to `target` starting from (initial_rot, initial_trans).
// Returns the accumulated motion carrying the given source points onto the
// target, the number of iterations run and the RMS distance of the last
// iteration's kept matches (measured before its correction); +inf and the
// initial motion when max_iterations is 0. Fails on the size refusals above,
// or when a fit's singular value decomposition fails (non-finite input).
[[nodiscard]] std::expected<IcpResult, IcpError> icp_vanilla(const PointCloud& source, const PointCloud& target,
                                                             const Rot3d& initial_rot, const Point3d& initial_trans,
                                                             const IcpCriteria& criteria);

}  // namespace mivra::g3d
