/*
 * Refines camera poses and 3-D points together by damped Gauss-Newton steps. The input is
 * converted to a single-precision pose state with double-precision points, and each pass
 * linearises around that state, solves a reduced system for the free cameras, then recovers the
 * shared intrinsics step, the camera steps and the point steps in that order. The candidate is
 * built in a second state, and the two are swapped only when the candidate's cost is lower. Lambda
 * carries the outcome of one pass into the next. Fixed poses and points are handed back from the
 * caller's input.
 */
#include "mivra/3d/ba/schur.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "mivra/3d/ba/schur_blocks.hpp"
#include "mivra/3d/ba/schur_system.hpp"
#include "mivra/core/checked.hpp"
#include "mivra/core/fmt.hpp"

namespace mivra::g3d {

namespace ba_schur_counters {
std::atomic<std::uint64_t> BA_CALLS{0};
std::atomic<std::uint64_t> BA_OBS{0};
std::atomic<std::uint64_t> BA_ITERS{0};
std::atomic<std::uint64_t> BA_NANOS{0};
std::atomic<std::uint64_t> BA_LIN_NANOS{0};
std::atomic<std::uint64_t> BA_ASM_NANOS{0};
std::atomic<std::uint64_t> BA_FACT_NANOS{0};
std::atomic<std::uint64_t> BA_TRIAL_NANOS{0};
}  // namespace ba_schur_counters

std::string SchurBaError::message() const {
  switch (kind_) {
    case Kind::CholeskyFailed:
      return "Reduced camera Cholesky failed (likely rank-deficient): " + text_;
    case Kind::AllFixed:
      return "All variables are fixed \u2014 nothing to optimise";
    case Kind::Ba:
      return ba_ ? ba_->message() : std::string();
  }
  return {};
}

namespace {

using namespace ba_schur;
using Clock = std::chrono::steady_clock;

// A negative difference becomes 0, since the cast to unsigned would otherwise turn it into a huge
// count.
std::uint64_t nanos_since(Clock::time_point t0) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// Relaxed order is enough because a counter only needs its own additions to be atomic; it
// publishes no other data.
void add(std::atomic<std::uint64_t>& counter, std::uint64_t v) { counter.fetch_add(v, std::memory_order_relaxed); }

Vec3AF32 to_f32(const Vec3F64& p) {
  return {static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z)};
}

// Rounds the pose to single precision and turns its matrix into an SO3, so later updates compose
// rotations instead of changing nine separate entries.
SE3F32 pose_to_se3(const Pose3d& pose) {
  algebra::Mat3AF32 r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r(i, j) = static_cast<float>(pose.rotation(i, j));
  SE3F32 t;
  t.rotation = algebra::SO3F32::from_matrix(r);
  t.translation = {static_cast<float>(pose.translation.x), static_cast<float>(pose.translation.y),
                   static_cast<float>(pose.translation.z)};
  return t;
}

// The matrix is rebuilt from the single-precision rotation, so a pose sent through pose_to_se3 and
// back need not equal its input exactly.
Pose3d se3_to_pose(const SE3F32& t) {
  const algebra::Mat3AF32 r = t.rotation.matrix();
  Pose3d p;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) p.rotation(i, j) = static_cast<double>(r(i, j));
  p.translation = {static_cast<double>(t.translation.x), static_cast<double>(t.translation.y),
                   static_cast<double>(t.translation.z)};
  return p;
}

// Per-pose depth scales from the weighted mean log ratio of predicted to
// measured depth, shrunk by 1 + kappa and kept within [1/4, 4].
void reestimate_depth_scales(const SchurProblem& pb, SchurState& st, float kappa) {
  std::vector<double> num(pb.npose, 0.0), den(pb.npose, 0.0);
  for (const BaObservation& o : pb.observations) {
    // The negated comparison also drops a NaN depth, which a plain test for depth <= 0 would let
    // through.
    if (!o.depth || o.pose_idx >= pb.npose || !(*o.depth > 0.0f) || o.point_idx >= pb.npt) continue;
    const float z = floor_depth((st.poses[o.pose_idx] * to_f32(st.points[o.point_idx])).z);
    // floor_depth keeps the sign, so a point behind the camera is still negative here and is
    // skipped before the logarithm.
    if (!(z > 0.0f)) continue;
    // The current scale enters only the residual that sets the robust weight. The averaged ratio
    // below uses the raw depth, so the result is a whole new scale, not a correction to the old
    // one.
    const float ds = std::fmax(*o.depth * st.depth_scales[o.pose_idx], 0.001f);
    const float sp = floor_sigma(o.sigma);
    const float r = std::log(z / ds) / sp;
    const float w = pb.depth_robust(r * r).weight / (sp * sp);
    num[o.pose_idx] += static_cast<double>(w) * static_cast<double>(std::log(z / *o.depth));
    den[o.pose_idx] += static_cast<double>(w);
  }
  const double lim = std::log(4.0);
  for (std::size_t i = 0; i < pb.npose; ++i) {
    // A pose without usable depths keeps the scale it had, and the division by zero is avoided.
    if (!(den[i] > 0.0)) continue;
    // One depth of 1 predicted at 2 has a mean log ratio of 0.693; with kappa = 1 that halves to
    // 0.347, a scale of about 1.41 instead of 2.
    double l = (num[i] / den[i]) / (1.0 + static_cast<double>(kappa));
    if (l < -lim) l = -lim;
    if (l > lim) l = lim;
    st.depth_scales[i] = static_cast<float>(std::exp(l));
  }
}

}  // namespace

std::expected<BaResult, SchurBaError> bundle_adjust_schur_impl(
    std::span<const Pose3d> poses, std::span<const algebra::Vec3F64> points,
    std::span<const BaObservation> observations, const BaIntrinsics& camera, const BaConfig& config,
    const std::optional<std::vector<std::optional<BaPosePrior>>>& pose_priors,
    std::span<const BaMotionPrior> motion_priors) {
  using namespace ba_schur_counters;
  const std::size_t npose = poses.size(), npt = points.size();
  if (pose_priors && pose_priors->size() != npose) {
    return std::unexpected(SchurBaError::wrap(BaError::invalid_input(
        core::format("pose_priors length {} != poses length {}", pose_priors->size(), npose))));
  }

  // Free variables: referenced by an in-range observation that does not fix them.
  SchurProblem pb;
  pb.observations = observations;
  if (pose_priors) pb.pose_priors = *pose_priors;
  pb.motion_priors = motion_priors;
  pb.npose = npose;
  pb.npt = npt;
  choose_free_variables(pb);
  if (pb.nc == 0) return std::unexpected(SchurBaError::all_fixed());

  // The reduced system's sizes, checked before any of it is allocated.
  const auto n_checked = core::checked_mul(6, pb.nc);
  // An overflowing size is reported as an allocation failure, not as a SchurBaError.
  if (!n_checked) throw std::bad_alloc();
  const std::size_t n = *n_checked;
  if (config.use_sparse_solver) {
    checked_elements<std::ptrdiff_t>(pb.nc, pb.nc);
  } else {
    checked_elements<double>(n, n);
  }

  pb.refine_focal = config.refine_focal;
  pb.refine_k1 = config.refine_k1;
  // Number of border columns, 0 to 2. The focal scale takes column 0 when refined; k1 takes column
  // 1 beside it, or column 0 alone.
  pb.nb = static_cast<std::size_t>(config.refine_focal) + static_cast<std::size_t>(config.refine_k1);
  pb.use_depth_scales = config.use_depth_scales;
  pb.fx0 = static_cast<float>(camera.fx);
  pb.fy0 = static_cast<float>(camera.fy);

  SchurState st;
  st.poses.reserve(npose);
  for (const Pose3d& p : poses) st.poses.push_back(pose_to_se3(p));
  st.points.assign(points.begin(), points.end());
  st.camera = SchurCamera{pb.fx0, pb.fy0, static_cast<float>(camera.cx), static_cast<float>(camera.cy),
                          config.refine_k1 ? static_cast<float>(camera.distortion[0]) : 0.0f, config.refine_k1};
  st.focal_scale = 1.0f;

  pb.robust = RobustKernel::from_config(config.robust_kind, config.robust_scale_sq);
  // with_scale keeps the kernel kind, so an Identity kernel stays Identity whatever the depth
  // scale is.
  pb.depth_robust =
      config.depth_robust_scale_sq > 0.0f ? pb.robust.with_scale(config.depth_robust_scale_sq) : pb.robust;
  float lambda = config.initial_lambda;
  if (lambda < 0.0f) lambda = 0.0f;
  if (lambda > 1e10f) lambda = 1e10f;

  const Clock::time_point start = Clock::now();
  add(BA_CALLS, 1);

  st.depth_scales.assign(npose, 1.0f);
  if (config.use_depth_scales) {
    // Missing and non-positive entries keep scale 1: four poses with given scales {2, -1} start at
    // 2, 1, 1, 1.
    const std::size_t m = std::min(npose, config.depth_scales.size());
    for (std::size_t i = 0; i < m; ++i)
      if (config.depth_scales[i] > 0.0f) st.depth_scales[i] = config.depth_scales[i];
  }

  std::size_t iterations = 0;
  float cost = std::numeric_limits<float>::quiet_NaN();
  bool converged = false;
  // Captures by reference, so it records the iteration count at the moment of the call. Both exits
  // after this point must call it.
  auto finish_counters = [&] {
    add(BA_ITERS, iterations);
    add(BA_NANOS, nanos_since(start));
  };

  if (config.max_iterations > 0) {
    // A negative prior weight keeps the scales in use but holds them at their starting values.
    const bool reestimate = config.use_depth_scales && config.scale_prior_weight >= 0.0f;
    const float kappa = std::fmax(config.scale_prior_weight, 0.0f);
    NormalEquations ne(pb);
    std::optional<BlockAccum> accum;
    ReducedSystem sys;
    std::vector<std::array<float, 3>> dp;
    SchurState trial;
    while (true) {
      // Must run before linearize, because it changes the accepted state in place and the cost to
      // beat has to be measured with the new scales.
      if (reestimate) reestimate_depth_scales(pb, st, kappa);

      Clock::time_point t = Clock::now();
      const LinearizationStats stats = ne.linearize(pb, st);
      cost = stats.cost;
      BA_OBS.store(stats.terms, std::memory_order_relaxed);
      add(BA_LIN_NANOS, nanos_since(t));
      ++iterations;

      t = Clock::now();
      ne.damp(lambda);
      ne.invert_points();
      // The sparse pattern is built in the first pass and reused, as the set of free variables
      // does not change during the loop.
      if (config.use_sparse_solver && !accum) accum = ne.build_pattern(pb);
      ne.assemble(pb, sys, accum ? &*accum : nullptr);
      add(BA_ASM_NANOS, nanos_since(t));

      t = Clock::now();
      auto solved = solve_reduced(sys, accum ? &*accum : nullptr);
      if (!solved) {
        add(BA_FACT_NANOS, nanos_since(t));
        // A failed factorisation leaves the state alone and retries with ten times the damping.
        // The attempt counts as an iteration; when the iterations run out the current state is
        // returned as a normal, unconverged result, while passing the damping limit gives an
        // error.
        if (solved.error().retryable()) {
          lambda = 10.0f * lambda;
          if (lambda <= 1e10f) {
            if (iterations < config.max_iterations) continue;
            break;
          }
        }
        finish_counters();
        return std::unexpected(SchurBaError::cholesky_failed(solved.error().message()));
      }
      const DenseMatrixF64& x = *solved;
      std::array<double, 2> db = eliminate_border(sys.c, sys.gb, sys.e, x, n, pb.nb);

      // Intrinsics of the trial: focal scale in [0.1, 10], |k1 r^2| <= 0.9 on inlier radii.
      trial.camera = st.camera;
      trial.focal_scale = st.focal_scale;
      if (pb.refine_focal) {
        float s = st.focal_scale + static_cast<float>(db[0]);
        if (s < 0.1f) s = 0.1f;
        if (s > 10.0f) s = 10.0f;
        // Stores the step really taken, because the camera and point steps below are computed from
        // it. From scale 0.15 a step of -0.1 stops at 0.1, so db[0] becomes -0.05.
        db[0] = static_cast<double>(s - st.focal_scale);
        trial.focal_scale = s;
        trial.camera.fx = pb.fx0 * s;
        trial.camera.fy = pb.fy0 * s;
      }
      if (pb.refine_k1) {
        const std::size_t k = pb.refine_focal ? 1 : 0;
        // With r2max = 0.5 the bound on k1 is 1.8. Holding |k1 r^2| to 0.9 keeps the distortion
        // factor 1 + k1 r^2 at 0.1 or more on those radii.
        const float beta = stats.r2max > 0.0f ? 0.9f / stats.r2max : std::numeric_limits<float>::infinity();
        db[k] = clamped_step(st.camera.k1, db[k], -beta, beta);
        trial.camera.k1 = st.camera.k1 + static_cast<float>(db[k]);
      }
      // Needs the clamped border step, and back_substitute in turn needs both, so these calls
      // cannot be reordered.
      const std::vector<double> dc = pose_step_from_border(x, n, pb.nb, db[0], db[1]);
      ne.back_substitute(dc, db, dp);
      add(BA_FACT_NANOS, nanos_since(t));

      t = Clock::now();
      // After a swap the trial holds the previous state, so every field is copied again from the
      // accepted one before the steps are applied.
      trial.poses = st.poses;
      for (std::size_t i = 0; i < npose; ++i) {
        const std::size_t c = pb.camera_of_pose[i];
        if (c == kNotFree) continue;
        std::array<float, 6> d;
        for (std::size_t k = 0; k < 6; ++k) d[k] = static_cast<float>(dc[6 * c + k]);
        trial.poses[i] = st.poses[i].retract(d);
      }
      trial.points = st.points;
      for (std::size_t j = 0; j < npt; ++j) {
        const std::size_t k = pb.index_of_point[j];
        if (k == kNotFree) continue;
        // Point steps are single precision but are added to double coordinates, so small steps are
        // not lost on large coordinates.
        trial.points[j].x += static_cast<double>(dp[k][0]);
        trial.points[j].y += static_cast<double>(dp[k][1]);
        trial.points[j].z += static_cast<double>(dp[k][2]);
      }
      // The same scales as in the linearisation make the two costs comparable.
      trial.depth_scales = st.depth_scales;
      const float trial_cost = total_cost(pb, trial);
      add(BA_TRIAL_NANOS, nanos_since(t));

      // A NaN trial cost fails this comparison and is treated as a rejected step.
      if (trial_cost < cost) {
        // A drop from 100 to 99 gives 0.01. A cost that is already almost zero counts as no
        // relative gain, which ends the loop for any positive tolerance.
        const float rel = cost > 1e-12f ? (cost - trial_cost) / cost : 0.0f;
        std::swap(st, trial);
        cost = trial_cost;
        if (rel < config.cost_tolerance) {
          converged = true;
          break;
        }
        lambda = std::max(lambda / 3.0f, 1e-7f);
      } else {
        lambda = 10.0f * lambda;
        // Giving up here is not an error: the last accepted state is returned with converged still
        // false.
        if (lambda > 1e10f) break;
      }
      if (iterations >= config.max_iterations) break;
    }
  }

  BaResult result;
  if (pb.nb > 0) {
    // Starting from the caller's camera keeps the principal point and the other distortion terms
    // as given.
    BaIntrinsics out = camera;
    out.fx = static_cast<double>(st.camera.fx);
    out.fy = static_cast<double>(st.camera.fy);
    if (config.refine_k1) out.distortion[0] = static_cast<double>(st.camera.k1);
    result.camera = out;
  }
  result.poses.reserve(npose);
  // Fixed poses are copied from the input to spare them the rounding through single precision.
  for (std::size_t i = 0; i < npose; ++i)
    result.poses.push_back(pb.camera_of_pose[i] == kNotFree ? poses[i] : se3_to_pose(st.poses[i]));
  result.points.reserve(npt);
  for (std::size_t j = 0; j < npt; ++j)
    result.points.push_back(pb.index_of_point[j] == kNotFree ? points[j] : st.points[j]);
  if (config.use_depth_scales) result.depth_scales = st.depth_scales;
  result.iterations = iterations;
  // Stays NaN when max_iterations is 0, since no cost was ever evaluated.
  result.final_cost = cost;
  result.converged = converged;
  finish_counters();
  return result;
}

}  // namespace mivra::g3d
