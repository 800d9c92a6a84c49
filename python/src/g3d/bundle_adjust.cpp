// zorvane.g3d.bundle_adjust: joint refinement of camera poses and 3-D points
// by the factor-graph adjuster ("lm", "dense") or the Schur-complement
// adjuster ("schur", "dense_schur"). The interpreter lock is held for the
// whole call.
#include <cmath>
#include <new>
#include <optional>
#include <unordered_set>
#include <vector>

#include "frame/binding.hpp"
#include "g3d/pose_arrays.hpp"
#include "mivra/3d/ba/dense_ba.hpp"
#include "mivra/3d/ba/schur.hpp"
#include "mivra/core/saturate.hpp"

namespace zorvane {
namespace {

namespace g3d = mivra::g3d;
using mivra::core::format;
using mivra::core::saturate_cast;

// Exposes a joint refinement of camera poses and 3-D points to Python as a single call. The
// wrapper converts its arguments, checks shapes, flattens each observation row into a solver
// record, fills the solver settings and then hands everything to one of two adjusters picked by
// name. Holding a pose or the points fixed travels as flags on each observation rather than as a
// separate list. Errors from either adjuster become Python exceptions, and a success comes back as
// new arrays plus the iteration count and convergence flag. The argument positions read in the
// body must match the order of names in this signature.
const Signature kSig{"bundle_adjust",
                     {"rotations", "translations", "points", "observations", "k", "fixed_pose_indices",
                      "fix_all_points", "max_iterations", "robust", "robust_scale", "solver", "obs_depths",
                      "obs_sigmas", "pose_prior_centers", "pose_prior_sigmas"},
                     5};

// The literals are split after "\x92" because a hex escape takes in every hex digit that follows,
// and the "c" of "camera" is one.
constexpr const char* kDoc =
    "bundle_adjust(rotations, translations, points, observations, k, fixed_pose_indices=None, fix_all_points=False, "
    "max_iterations=10, robust=\"identity\", robust_scale=1.0, solver=\"lm\", obs_depths=None, obs_sigmas=None, "
    "pose_prior_centers=None, pose_prior_sigmas=None)\n--\n\n"
    "Joint LM optimization over poses and 3D points.\n"
    "\n"
    "Args:\n"
    "    rotations: `(P, 3, 3)` float64 \xe2\x80\x94 world\xe2\x86\x92" "camera rotation per pose.\n"
    "    translations: `(P, 3)` float64 \xe2\x80\x94 world\xe2\x86\x92" "camera translation per pose.\n"
    "    points: `(N, 3)` float64 \xe2\x80\x94 initial 3D point positions (world frame).\n"
    "    observations: `(M, 4)` float64 \xe2\x80\x94 each row `[pose_idx, point_idx, u, v]`\n"
    "        where `pose_idx`/`point_idx` are integer-valued. Undistorted pixels.\n"
    "    k: `(3, 3)` float64 pinhole intrinsics. Distortion is ignored.\n"
    "    fixed_pose_indices: optional list of pose indices to hold fixed\n"
    "        (default: `[0]` to remove gauge freedom).\n"
    "    max_iterations: LM iteration cap (default 10).\n"
    "    robust: `\"identity\" | \"huber\" | \"cauchy\"` (default `\"identity\"`).\n"
    "    robust_scale: linear scale for the robust kernel in pixels\n"
    "        (default 1.0; ignored for identity).\n"
    "\n"
    "Returns:\n"
    "    `(rotations_opt, translations_opt, points_opt, iterations, converged)`.";

// Matching is case-sensitive, so the caller lower-cases the name first. The numbers are the codes
// stored in BaConfig::robust_kind.
std::uint8_t robust_kind(const std::string& name) {
  if (name == "identity") return 0;
  if (name == "huber") return 1;
  if (name == "cauchy") return 2;
  if (name == "tukey") return 3;
  value_err(format("unknown robust kernel: {:?}", name));
}

// A copy of a float32 1-D array of M entries (`what` is the length message).
std::vector<float> copy_f32(py::handle arr, std::size_t m, const char* name, const char* what) {
  // The length is checked before copying because the caller later indexes the result by
  // observation number up to m - 1.
  if (array_shape(arr)[0] != m) value_err(what);
  const auto v = c_slice<float>(arr, name);
  return {v.begin(), v.end()};
}

// Checks run in a fixed order, so with several bad arguments the earliest check decides the error;
// an unknown solver name is reported last, after all arrays have been converted.
py::object bundle_adjust(const Args& a) {
  const py::array rotations = a.array(0, NPY_DOUBLE, 3);
  const py::array translations = a.array(1, NPY_DOUBLE, 2);
  const py::array points = a.array(2, NPY_DOUBLE, 2);
  const py::array observations = a.array(3, NPY_DOUBLE, 2);
  const py::array k = a.array(4, NPY_DOUBLE, 2);
  // Kept optional because None and an empty list mean different things further down.
  const auto fixed = a.get_or<std::optional<std::vector<std::size_t>>>(5, std::nullopt);
  const bool fix_all_points = a.get_or<bool>(6, false);
  const auto max_iterations = a.get_or<std::uint64_t>(7, 10);
  const std::string robust = a.get_or<std::string>(8, "identity");
  const auto robust_scale = static_cast<float>(a.get_or<double>(9, 1.0));
  const std::string solver = a.get_or<std::string>(10, "lm");
  const std::optional<py::array> obs_depths =
      a.given(11) ? std::optional(a.array(11, NPY_FLOAT, 1)) : std::nullopt;
  const std::optional<py::array> obs_sigmas =
      a.given(12) ? std::optional(a.array(12, NPY_FLOAT, 1)) : std::nullopt;
  const std::optional<py::array> prior_centers =
      a.given(13) ? std::optional(a.array(13, NPY_FLOAT, 2)) : std::nullopt;
  const std::optional<py::array> prior_sigmas =
      a.given(14) ? std::optional(a.array(14, NPY_FLOAT, 1)) : std::nullopt;

  // 1. Shapes.
  if (rotations.shape(1) != 3 || rotations.shape(2) != 3) value_err("rotations must be (P, 3, 3) float64");
  // P comes from the rotations; translations, observation indices and pose priors are all checked
  // against it.
  const auto p = static_cast<std::size_t>(rotations.shape(0));
  if (translations.shape(1) != 3 || static_cast<std::size_t>(translations.shape(0)) != p)
    value_err("translations must be (P, 3) and match rotations[0]");
  if (points.shape(1) != 3) value_err("points must be (N, 3) float64");
  if (observations.shape(1) != 4) value_err("observations must be (M, 4) float64: [pose_idx, point_idx, u, v]");
  if (k.shape(0) != 3 || k.shape(1) != 3) value_err("k must be (3, 3) float64");

  // 2.-5. Poses, points, the fixed-pose set, observations.
  const std::vector<g3d::Pose3d> poses = poses_from_arrays(rotations, translations);
  const std::vector<mivra::algebra::Vec3F64> pts = points_from_array(points);
  // None fixes pose 0, while an empty list gives an empty set and so fixes no pose. Duplicates
  // collapse, and an index of P or more matches no observation.
  const std::unordered_set<std::size_t> fixed_set =
      fixed ? std::unordered_set<std::size_t>(fixed->begin(), fixed->end()) : std::unordered_set<std::size_t>{0};
  const auto rows = c_slice<double>(observations, "observations");
  // The rows are one flat run of doubles, four per observation, so 12 values give m = 3.
  const std::size_t m = rows.size() / 4;

  // 6. Depths and sigmas.
  std::optional<std::vector<float>> depths, sigmas;
  // Depths need sigmas, but sigmas may be given alone.
  if (obs_depths) {
    depths = copy_f32(*obs_depths, m, "obs_depths", "obs_depths must be (M,) float32 matching observations rows");
    if (!obs_sigmas) value_err("obs_sigmas is required when obs_depths is provided");
  }
  if (obs_sigmas)
    sigmas = copy_f32(*obs_sigmas, m, "obs_sigmas", "obs_sigmas must be (M,) float32 matching observations rows");

  // 7. Observations, indices truncated toward zero (NaN and negatives give 0).
  std::vector<g3d::BaObservation> obs(m);
  for (std::size_t i = 0; i < m; ++i) {
    const double* row = rows.data() + 4 * i;
    g3d::BaObservation& o = obs[i];
    o.pose_idx = saturate_cast<std::size_t>(row[0]);
    o.point_idx = saturate_cast<std::size_t>(row[1]);
    // This bound check protects the solver's indexing into poses and points. With P = 2, a pose
    // index of 1.9 truncates to 1 and passes, while 2.0 is refused.
    if (o.pose_idx >= p || o.point_idx >= pts.size())
      value_err(format("observation {} has out-of-range pose_idx={} or point_idx={}", i, o.pose_idx, o.point_idx));
    // A depth of zero, below zero or NaN fails this comparison, so the observation keeps the
    // default depth field and one array can mix rows with and without a depth.
    if (depths && (*depths)[i] > 0.0f) o.depth = (*depths)[i];
    o.u = static_cast<float>(row[2]);
    o.v = static_cast<float>(row[3]);
    o.sigma = sigmas ? (*sigmas)[i] : 1.0f;
    // The flag is set per observation, so all rows of a fixed pose carry the same value.
    o.pose_fixed = fixed_set.contains(o.pose_idx);
    o.point_fixed = fix_all_points;
  }

  // 8. Intrinsics (skew and the last row are not read).
  const auto km = c_slice<double>(k, "k");
  // The matrix is flattened row by row, so entry (row, col) sits at 3 * row + col: the focal
  // lengths are at 0 and 4, the principal point at 2 and 5. The four zeros pass no distortion, as
  // the pixels are expected to be undistorted already.
  const g3d::BaIntrinsics camera{km[0], km[4], km[2], km[5], {0.0, 0.0, 0.0, 0.0}};

  // 9. Settings.
  g3d::BaConfig config;
  config.max_iterations = max_iterations;
  config.cost_tolerance = 1e-5f;
  config.gradient_tolerance = 1e-5f;
  config.initial_lambda = 1e-3f;
  // The config takes the squared scale, so a robust_scale of 2.0 pixels is stored as 4.0.
  config.robust_scale_sq = robust_scale * robust_scale;
  config.depth_robust_scale_sq = 0.0f;
  config.scale_prior_weight = -1.0f;
  config.robust_kind = robust_kind(lower_text(robust));

  // 10. Camera-centre priors (Schur solver only).
  if (prior_centers.has_value() != prior_sigmas.has_value())
    value_err("pose_prior_centers and pose_prior_sigmas must both be provided or both omitted");
  // The outer optional says whether any prior exists at all; the inner one says whether a given
  // pose has one.
  std::optional<std::vector<std::optional<g3d::BaPosePrior>>> priors;
  if (prior_centers) {
    const auto shape = array_shape(*prior_centers);
    if (shape[0] != p || shape[1] != 3) value_err("pose_prior_centers must be (P, 3) float32 matching poses");
    if (array_shape(*prior_sigmas)[0] != p) value_err("pose_prior_sigmas must be (P,) float32 matching poses");
    const auto centers = c_slice<float>(*prior_centers, "pose_prior_centers");
    const auto sig = c_slice<float>(*prior_sigmas, "pose_prior_sigmas");
    std::vector<std::optional<g3d::BaPosePrior>> list(p);
    bool any = false;
    for (std::size_t i = 0; i < p; ++i) {
      // The negated comparison also catches NaN, which a plain "<= 0" would let through. Sigmas of
      // [0.5, 0, NaN, inf] leave a prior on pose 0 alone.
      if (!(sig[i] > 0.0f) || !std::isfinite(sig[i])) continue;
      g3d::BaPosePrior prior;
      prior.center = {centers[3 * i], centers[3 * i + 1], centers[3 * i + 2]};
      prior.sigma_center = sig[i];
      prior.sigma_up = 0.25f;
      list[i] = prior;
      any = true;
    }
    // When no sigma was usable, priors stays empty and the call is treated as if none had been
    // passed, so the "lm" solver accepts it too.
    if (any) priors = std::move(list);
  }

  // 11.-12. The solver.
  const std::string solver_name = lower_text(solver);
  std::optional<g3d::BaResult> result;
  if (solver_name == "lm" || solver_name == "dense") {
    if (priors) value_err("pose_prior_* is only supported by the 'schur' solver");
    std::expected<g3d::BaResult, g3d::BaError> r;
    // Just the solver call is guarded, so the message about the dense system is not given for a
    // failed allocation elsewhere. The code relies on memory_err not returning: r starts as a
    // default-constructed result, which would pass the check below as a success.
    try {
      r = g3d::bundle_adjust(poses, pts, obs, camera, config);
    } catch (const std::bad_alloc&) {
      memory_err("bundle_adjust: not enough memory for the dense system of the 'lm' solver; use solver='schur'");
    }
    if (!r) value_err(r.error().message());
    result = std::move(*r);
  } else if (solver_name == "schur" || solver_name == "dense_schur") {
    std::expected<g3d::BaResult, g3d::SchurBaError> r;
    try {
      // This adjuster takes the priors as an extra argument, with entry i belonging to pose i.
      r = g3d::bundle_adjust_schur_impl(poses, pts, obs, camera, config, priors, {});
    } catch (const std::bad_alloc&) {
      memory_err("bundle_adjust: not enough memory for the reduced camera system");
    }
    if (!r) value_err(r.error().message());
    result = std::move(*r);
  } else {
    // The message quotes the lower-cased name, so "Foo" is reported as "foo".
    value_err(format("unknown solver {:?} (expected 'lm' or 'schur')", solver_name));
  }

  // 13. Results.
  auto [rot_out, tr_out] = poses_to_arrays(result->poses);
  py::object pts_out = points_to_array(result->points);
  // The tuple order is part of the documented interface, since callers unpack it by position.
  return py::make_tuple(rot_out, tr_out, pts_out, result->iterations, result->converged);
}

}  // namespace

void register_g3d_bundle_adjust(Entries& g3d) { g3d.def(kSig, kDoc, &bundle_adjust); }

}  // namespace zorvane
