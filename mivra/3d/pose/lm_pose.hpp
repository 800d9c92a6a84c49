// Relative-pose refinement between two calibrated views: Levenberg–Marquardt
// on the summed Sampson distances of the fundamental matrix a pose induces,
// over a rotation vector and a two-parameter move of the unit translation.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include "mivra/3d/pose/mat3_util.hpp"

namespace mivra::g3d {

enum class LmRobustKind : std::uint8_t { None = 0, Huber = 1, Cauchy = 2, Tukey = 3 };

struct LmPoseSettings {
  std::uint64_t max_iters = 10;
  double initial_lambda = 1e-3;
  double lambda_up = 10.0;
  double lambda_down = 0.5;
  double gradient_tol = 1e-9;
  double step_tol = 1e-9;
  double cost_tol = 1e-12;
  double robust_scale_sq = std::numeric_limits<double>::infinity();
  std::uint8_t robust_kind = 0;  // LmRobustKind; values above 3 act as Tukey
};

// F = k2_inv_t·[t]×·R·k1_inv.
Mat3F64 fundamental_from_rt(const Mat3F64& rotation, const Vec3F64& translation, const Mat3F64& k1_inv,
                            const Mat3F64& k2_inv_t);

// R·Exp(ω) and the unit translation moved by α·b1 + β·b2, for δ = (ω, α, β).
std::pair<Mat3F64, Vec3F64> retract(const Mat3F64& rotation, const Vec3F64& translation, const Vec3F64& b1,
                                    const Vec3F64& b2, const std::array<double, 5>& delta);

// The refined pose (unit translation). Fewer than six or unequal
// correspondences, or a zero or non-finite translation, return the input
// unchanged; a final cost that is not
// finite or above the start returns the start with a unit translation.
std::pair<Mat3F64, Vec3F64> refine_pose_lm(const Mat3F64& rotation, const Vec3F64& translation,
                                           std::span<const Vec2F64> x1, std::span<const Vec2F64> x2,
                                           const Mat3F64& k1, const Mat3F64& k2, const LmPoseSettings& settings);

}  // namespace mivra::g3d
