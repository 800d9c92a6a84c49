// Schur-complement bundle adjustment (namespace mivra::g3d): damped
// Gauss-Newton (Levenberg-Marquardt) on a robust cost over camera poses and
// 3-D points, the points eliminated so that only the 6*nc system of the free
// cameras is factorised (dense, or sparse with a fill-reducing ordering).
// Beyond reprojection it takes per-observation depths with optional per-pose
// depth scales (re-estimated on request), camera-centre and up priors per
// pose, constant-motion priors over pose triples, and refines a focal scale
// and the radial k1 shared by all cameras on request.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mivra/3d/ba/types.hpp"

namespace mivra::g3d {

class SchurBaError {
 public:
  enum class Kind { CholeskyFailed, AllFixed, Ba };

  static SchurBaError cholesky_failed(std::string t) { return {Kind::CholeskyFailed, std::move(t), std::nullopt}; }
  static SchurBaError all_fixed() { return {Kind::AllFixed, {}, std::nullopt}; }
  static SchurBaError wrap(BaError e) { return {Kind::Ba, {}, std::move(e)}; }

  Kind kind() const { return kind_; }
  // "Reduced camera Cholesky failed (likely rank-deficient): {}",
  // "All variables are fixed — nothing to optimise", or the wrapped error's text.
  std::string message() const;
  friend bool operator==(const SchurBaError&, const SchurBaError&) = default;

 private:
  SchurBaError(Kind kind, std::string text, std::optional<BaError> ba)
      : kind_(kind), text_(std::move(text)), ba_(std::move(ba)) {}
  Kind kind_;
  std::string text_;           // CholeskyFailed
  std::optional<BaError> ba_;  // Ba
};

// Refines `poses` and `points` from `observations` (see BaConfig for the
// settings this solver reads). `pose_priors`, when present, holds one optional
// prior per pose; `motion_priors` may be empty. Observations with an index out
// of range are ignored.
//
// Errors: Ba(Invalid input "pose_priors length {} != poses length {}"),
// AllFixed when no pose is free, CholeskyFailed when the reduced system cannot
// be factorised even at the largest damping. Sizes too large for the machine
// throw std::bad_alloc.
[[nodiscard]] std::expected<BaResult, SchurBaError> bundle_adjust_schur_impl(
    std::span<const Pose3d> poses, std::span<const algebra::Vec3F64> points,
    std::span<const BaObservation> observations, const BaIntrinsics& camera, const BaConfig& config,
    const std::optional<std::vector<std::optional<BaPosePrior>>>& pose_priors,
    std::span<const BaMotionPrior> motion_priors);

// Process-wide counters for outside profiling (relaxed atomics, never read by
// the library): calls past the input checks, terms of the latest
// linearisation, iterations, and monotonic nanoseconds of whole calls,
// linearisation, assembly, factorisation and trials.
namespace ba_schur_counters {
extern std::atomic<std::uint64_t> BA_CALLS;
extern std::atomic<std::uint64_t> BA_OBS;
extern std::atomic<std::uint64_t> BA_ITERS;
extern std::atomic<std::uint64_t> BA_NANOS;
extern std::atomic<std::uint64_t> BA_LIN_NANOS;
extern std::atomic<std::uint64_t> BA_ASM_NANOS;
extern std::atomic<std::uint64_t> BA_FACT_NANOS;
extern std::atomic<std::uint64_t> BA_TRIAL_NANOS;
}  // namespace ba_schur_counters

}  // namespace mivra::g3d
