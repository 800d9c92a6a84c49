// zorvane.g3d: the two-view pose estimator classes and functions, and the
// homography and fundamental-matrix functions.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "frame/binding.hpp"
#include "g3d/pose_arrays.hpp"
#include "mivra/3d/pose/fundamental.hpp"
#include "mivra/3d/pose/homography.hpp"
#include "mivra/3d/pose/twoview.hpp"

namespace zorvane {
namespace {

namespace g3d = mivra::g3d;
using mivra::core::format;

// ---- Conversions -----------------------------------------------------------

g3d::Mat3F64 to_native(const Mat3F64& m) {
  // Mat3F64 on the binding side stores columns one after the other, entry (r, c) at 3 * c + r, so
  // (1, 2) is m[7]. Reading it in row order would silently transpose the matrix.
  g3d::Mat3F64 out;
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) out(r, c) = m.m[3 * c + r];
  return out;
}

// The inverse of to_native, with the same column-by-column offsets. A matrix goes through it
// before mat3_to_py, so a change of layout has to touch both.
Mat3F64 to_py_mat(const g3d::Mat3F64& m) {
  Mat3F64 out;
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) out.m[3 * c + r] = m(r, c);
  return out;
}

std::vector<g3d::Vec2F64> to_points(const std::vector<std::array<double, 2>>& pts) {
  std::vector<g3d::Vec2F64> out(pts.size());
  for (std::size_t i = 0; i < pts.size(); ++i) out[i] = {pts[i][0], pts[i][1]};
  return out;
}

// The callers read s[0] and s[1] without looking at the length, so they depend on the two
// dimensions they request through a.array.
std::vector<std::size_t> shape_of(const py::array& a) {
  std::vector<std::size_t> s(static_cast<std::size_t>(a.ndim()));
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::size_t>(a.shape(static_cast<py::ssize_t>(i)));
  return s;
}

bool c_contiguous(const py::array& a) { return (a.flags() & py::array::c_style) != 0; }

void require_point_arrays_contiguous(const py::array& p1, const py::array& p2) {
  if (!c_contiguous(p1) || !c_contiguous(p2)) value_err("point arrays must be C-contiguous");
}

// The two point lists of matching (N, 2) arrays, after the contiguity and
// shape checks.
struct PointPair {
  // unpack_matching returns both lists with the same length, and index i in one corresponds to
  // index i in the other.
  std::vector<g3d::Vec2F64> pts1, pts2;
};

// The points of an (N, 2) array; NaN or infinite coordinates are refused
// (they would turn every model they enter into NaN).
std::vector<g3d::Vec2F64> finite_points(const py::array& a, const char* name) {
  const auto pts = unpack_pts(a);
  for (const auto& p : pts) require_finite_values(p, name);
  return to_points(pts);
}

// Checks run from cheap to costly: memory layout, then shapes, then the scan of the coordinates.
// Two (0, 2) arrays pass, so a minimum number of points is left to the estimators.
// ransac_homography repeats these steps itself because it words its shape errors differently.
PointPair unpack_matching(const py::array& p1, const py::array& p2) {
  require_point_arrays_contiguous(p1, p2);
  const auto s1 = shape_of(p1), s2 = shape_of(p2);
  if (s1[1] != 2 || s2[1] != 2 || s1[0] != s2[0]) {
    value_err(format("expected (N, 2) float64 arrays with matching length, got ({}, {}) and ({}, {})", s1[0], s1[1],
                     s2[0], s2[1]));
  }
  return {finite_points(p1, "pts1"), finite_points(p2, "pts2")};
}

// Owns native copies of the points and matrices, which is what lets run_estimate drop the
// interpreter lock while the estimator reads them.
struct TwoViewInputs {
  std::vector<g3d::Vec2F64> pts1, pts2;
  g3d::Mat3F64 k1, k2;
};

TwoViewInputs unpack_two_view_inputs(const py::array& p1, const py::array& p2, const py::array& k1,
                                     py::handle k2) {
  PointPair pp = unpack_matching(p1, p2);
  TwoViewInputs in;
  in.pts1 = std::move(pp.pts1);
  in.pts2 = std::move(pp.pts2);
  in.k1 = to_native(unpack_mat3(k1));
  // With k2 as None the second view takes over the first matrix before either is checked. As k1 is
  // checked first, a singular shared matrix is reported under the name k1, which is the argument
  // the caller did pass.
  in.k2 = k2.is_none() ? in.k1 : to_native(unpack_mat3(k2));
  in.k1 = checked_intrinsics(in.k1, "k1");
  in.k2 = checked_intrinsics(in.k2, "k2");
  return in;
}

// ---- Settings holders --------------------------------------------------------

struct PySolver {
  g3d::TwoViewRansacSettings settings;
  bool five_point = false;
};
// The two solver types add nothing to their base but are distinct, so each gets its own Python
// class and make_estimator can tell them apart by type.
struct PyFundamental8ptSolver : PySolver {};
struct PyEssentialNister5ptSolver : PySolver {};
struct PyLmRefiner {
  g3d::LmRefiner refiner;
};
// Has no state: the type alone tells make_estimator to install the native no-op refiner.
struct PyNoopRefiner {};
struct PyTwoViewEstimator {
  // Shared and const: run_estimate takes a share of its own, so the estimator stays alive for the
  // whole call, and calls on one Python object use the same instance.
  std::shared_ptr<const g3d::TwoViewEstimator> estimator;
};

// The arrays are built once in result_to_py and the getters hand out those same objects, so a
// change made in place through Python shows up on the next access. `points` is the row count of
// points3d, kept for the repr, and can be lower than inlier_count.
struct PyTwoViewPose {
  py::object rotation, translation, model, inliers, inlier_indices, points3d;
  std::string model_type;
  std::uint64_t inlier_count = 0;
  std::size_t points = 0;
};

const char* model_type_text(g3d::TwoViewModelKind k) {
  switch (k) {
    case g3d::TwoViewModelKind::Fundamental:
      return "fundamental";
    case g3d::TwoViewModelKind::Essential:
      return "essential";
    case g3d::TwoViewModelKind::Homography:
      return "homography";
  }
  // Reached only with a value outside the three enumerators. Leaving out a default case lets
  // compilers warn when a new enumerator is not handled.
  return "";
}

// Creates Python objects throughout, so it must run with the interpreter lock held; run_estimate
// calls it after its unlocked block has closed.
py::object result_to_py(const g3d::TwoViewResult& r) {
  PyTwoViewPose pose;
  pose.rotation = mat3_to_py(to_py_mat(r.rotation));
  // Scale cannot be observed from two views, so the translation is returned as a direction: (0, 3,
  // 4) has length 5 and becomes (0, 0.6, 0.8). The division needs a non-zero length.
  const double len = r.translation.norm();
  py::array_t<double> t(3);
  t.mutable_at(0) = r.translation.x / len;
  t.mutable_at(1) = r.translation.y / len;
  t.mutable_at(2) = r.translation.z / len;
  pose.translation = t;
  pose.model_type = model_type_text(r.model_type);
  pose.model = mat3_to_py(to_py_mat(r.model));
  pose.inliers = mask_to_py(r.inliers);
  // Adds the comparison, not the byte, so a non-zero mask byte counts as one whatever its value.
  for (std::uint8_t b : r.inliers) pose.inlier_count += b != 0;
  // The number of indices sets the size of both arrays, and points3d is read in step with them, so
  // it must have at least m entries. With m = 0 the shapes are (0,) and (0, 3), and the loop does
  // not run.
  const std::size_t m = r.inlier_indices.size();
  py::array_t<std::int64_t> idx(static_cast<py::ssize_t>(m));
  py::array_t<double> pts({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(3)});
  for (std::size_t i = 0; i < m; ++i) {
    idx.mutable_at(static_cast<py::ssize_t>(i)) = static_cast<std::int64_t>(r.inlier_indices[i]);
    const auto& p = r.points3d[i];
    pts.mutable_at(static_cast<py::ssize_t>(i), 0) = p.x;
    pts.mutable_at(static_cast<py::ssize_t>(i), 1) = p.y;
    pts.mutable_at(static_cast<py::ssize_t>(i), 2) = p.z;
  }
  pose.inlier_indices = idx;
  pose.points3d = pts;
  pose.points = m;
  return NativeClass<PyTwoViewPose>::wrap(std::move(pose));
}

py::object run_estimate(std::shared_ptr<const g3d::TwoViewEstimator> est, const TwoViewInputs& in) {
  // Lives outside the unlocked block so that the outcome can be turned into a ValueError or a
  // TwoViewPose after the lock is held again.
  std::expected<g3d::TwoViewResult, g3d::TwoViewError> r;
  {
    // Nothing in this block touches a Python object: the inputs are native copies and `est` is
    // held by value. Code that needs Python has to go after the closing brace.
    ReleaseGil nogil;
    r = est->estimate(in.pts1, in.pts2, in.k1, in.k2);
  }
  if (!r) value_err(r.error().message());
  return result_to_py(*r);
}

std::string solver_repr(const char* name, const g3d::TwoViewRansacSettings& s) {
  return format("{}(max_iterations={}, threshold={}, min_inliers={}, seed={}, refit={})", name, s.max_iterations,
                s.threshold, s.min_inliers, s.seed, s.refit);
}

// Lists the same parameters in the same order as kE5Sig, because solver_settings reads both by
// position. A new setting has to be added to both signatures, to solver_settings and to
// solver_repr.
const Signature kSolverSig{"Fundamental8ptSolver", {"max_iterations", "threshold", "min_inliers", "seed", "refit"}, 0};

g3d::TwoViewRansacSettings solver_settings(const Args& a) {
  g3d::TwoViewRansacSettings s;
  s.max_iterations = a.get_or<std::uint64_t>(0, 2000);
  s.threshold = a.get_or<double>(1, 1.0);
  require_finite(s.threshold, "threshold");
  s.min_inliers = a.get_or<std::uint64_t>(2, 15);
  // An absent seed stays an empty optional rather than becoming 0, which leaves the choice of seed
  // to the native solver.
  s.seed = a.get_or<std::optional<std::uint64_t>>(3, std::nullopt);
  s.refit = a.get_or<bool>(4, true);
  return s;
}

const Signature kLmSig{"LmRefiner",
                       {"max_iters", "initial_lambda", "lambda_up", "lambda_down", "gradient_tol", "step_tol",
                        "cost_tol", "anneal_thresholds", "anneal_min_inliers"},
                       0};

// The objects come first, at 0 and 1, so the numeric settings that make_estimator reads start at
// index 2.
const Signature kEstimatorSig{"TwoViewEstimator",
                              {"solver", "refiner", "homography_max_iterations", "homography_threshold",
                               "homography_min_inliers", "homography_inlier_ratio", "min_parallax_deg", "seed"},
                              0};

// Separate from kTwoViewEstimateSig since the method takes just the inputs; the settings were
// fixed when the estimator was constructed.
const Signature kEstimateSig{"estimate", {"pts1", "pts2", "k1", "k2"}, 3};

const Signature kTwoViewEstimateSig{"two_view_estimate",
                                    {"pts1", "pts2", "k1", "k2", "ransac_threshold", "max_iterations",
                                     "min_inliers_f", "min_inliers_h", "homography_inlier_ratio", "min_parallax_deg",
                                     "seed", "solver", "refine"},
                                    3};

// The defaults shown here repeat the get_or arguments of two_view_estimate by hand and have to be
// changed together with them.
constexpr const char* kTwoViewEstimateDoc =
    "two_view_estimate(pts1, pts2, k1, k2=None, ransac_threshold=1.0, max_iterations=2000, min_inliers_f=15, "
    "min_inliers_h=8, homography_inlier_ratio=0.8, min_parallax_deg=1.0, seed=None, solver=\"fundamental_8pt\", "
    "refine=\"lm\")\n--\n\n"
    "Relative pose of two calibrated views from matched pixel points.\n\n"
    "pts1, pts2: (N, 2) float64 pixel coordinates; k1, k2: (3, 3) float64 intrinsics (k2 defaults to k1).\n"
    "An epipolar RANSAC arm (solver \"fundamental_8pt\" or \"essential_5pt\") and a homography arm run side by\n"
    "side; the model with more inliers is decomposed (when one arm finds no model the other's is used), a\n"
    "cheirality vote picks the pose, the inliers are triangulated and the pose is refined (refine \"lm\" or\n"
    "\"none\"). The vote counts only inliers with at least min_parallax_deg of parallax, and the winning pose\n"
    "needs at least max(8, 10 % of the model's inliers) of them: with less parallax (a pure rotation, a very\n"
    "short baseline) no pose is returned and ValueError \"too little parallax for a reliable pose: ...\" is raised,\n"
    "since such a vote rests on outliers and can be 180 degrees wrong. Returns a TwoViewPose; raises ValueError\n"
    "on bad or non-finite input or when no valid pose is found.";

// The one-call form of TwoViewEstimator: it builds an estimator from plain arguments, uses it once
// through run_estimate and drops it. Keep its wiring in line with make_estimator, which sets the
// same builder fields.
py::object two_view_estimate(const Args& a) {
  py::array p1 = a.array(0, NPY_DOUBLE, 2);
  py::array p2 = a.array(1, NPY_DOUBLE, 2);
  py::array k1 = a.array(2, NPY_DOUBLE, 2);
  // An omitted k2 becomes None, the marker unpack_two_view_inputs replaces with k1. The estimate
  // method does the same, so both entry points share one rule.
  py::object k2 = a.given(3) ? py::object(a.array(3, NPY_DOUBLE, 2)) : py::object(py::none());
  const double threshold = a.get_or<double>(4, 1.0);
  const auto max_iterations = a.get_or<std::uint64_t>(5, 2000);
  const auto min_f = a.get_or<std::uint64_t>(6, 15);
  const auto min_h = a.get_or<std::uint64_t>(7, 8);
  const double ratio = a.get_or<double>(8, 0.8);
  const double parallax = a.get_or<double>(9, 1.0);
  const auto seed = a.get_or<std::optional<std::uint64_t>>(10, std::nullopt);
  const auto solver = a.get_or<std::string>(11, "fundamental_8pt");
  const auto refine = a.get_or<std::string>(12, "lm");

  // The input arrays are checked before the solver and refine names, so a call with both bad
  // points and an unknown name reports the points.
  const TwoViewInputs in = unpack_two_view_inputs(p1, p2, k1, k2);
  require_finite(threshold, "ransac_threshold");
  require_finite(parallax, "min_parallax_deg");
  g3d::TwoViewEstimatorBuilder b;
  // Positional: seed, iteration cap, threshold, minimum inliers, refit. The same order is used for
  // `arm` below, and mixing up the two integer counts would still compile.
  b.homography = {seed, max_iterations, threshold, min_h, true};
  b.homography_inlier_ratio = ratio;
  b.min_parallax_deg = parallax;
  // Both arms share seed, cap and threshold and differ in the inliers they demand: by default 15
  // for the epipolar arm and 8 for the homography.
  const g3d::TwoViewRansacSettings arm{seed, max_iterations, threshold, min_f, true};
  if (solver == "essential_5pt") {
    // The setter is called on the moved builder, and the builder it returns is stored back in `b`.
    // Dropping the assignment would lose the chosen solver.
    b = std::move(b).epipolar_solver(std::make_unique<g3d::EssentialNister5ptSolver>(arm));
  } else if (solver == "fundamental_8pt") {
    b = std::move(b).epipolar_solver(std::make_unique<g3d::Fundamental8ptSolver>(arm));
  } else {
    value_err(format("unknown solver '{}': expected 'fundamental_8pt' or 'essential_5pt'", solver));
  }
  // For "lm" nothing is set, and the builder keeps its own refiner; "none" replaces it, and other
  // text is refused.
  if (refine == "none") {
    b = std::move(b).refiner(std::make_unique<g3d::NoopRefiner>());
  } else if (refine != "lm") {
    value_err(format("unknown refine '{}': expected 'lm' or 'none'", refine));
  }
  return run_estimate(std::make_shared<g3d::TwoViewEstimator>(std::move(b).build()), in);
}

// ---- Homography and fundamental functions -----------------------------------

const Signature kFindHSig{"find_homography",
                          {"pts1", "pts2", "method", "ransac_threshold", "max_iterations", "min_inliers", "seed"},
                          2};
// Must keep the same positions as kFindHSig, since both functions are instances of find_model and
// share its argument indices.
const Signature kFindFSig{"find_fundamental",
                          {"pts1", "pts2", "method", "ransac_threshold", "max_iterations", "min_inliers", "seed"},
                          2};
// Has no `method` entry, so the threshold sits at index 2 here but at 3 in find_homography; the
// reads in ransac_homography are shifted to match.
const Signature kRansacHSig{"ransac_homography", {"pts1", "pts2", "threshold", "max_iterations", "min_inliers", "seed"},
                            2};

// States min_inliers=4 where the fundamental version states 8. These are the two defaults
// find_model picks from its template flag.
constexpr const char* kFindHDoc =
    "find_homography(pts1, pts2, method=0, ransac_threshold=3.0, max_iterations=2000, min_inliers=4, seed=None)\n--\n\n"
    "Homography H mapping the points of pts1 onto those of pts2 ((N, 2) float64 arrays, pixels).\n\n"
    "method 0: normalised DLT over all points (the mask is all ones); method 8: RANSAC over 4-point\n"
    "homographies with a DLT refit on the inliers (threshold in pixels). Returns (H, inlier_mask) with H a\n"
    "(3, 3) float64 array and the mask (N,) uint8. Raises ValueError on singular or insufficient input or\n"
    "RANSAC failure.";
constexpr const char* kFindFDoc =
    "find_fundamental(pts1, pts2, method=0, ransac_threshold=3.0, max_iterations=2000, min_inliers=8, seed=None)\n--\n\n"
    "Fundamental matrix F with x2^T F x1 = 0 for corresponding homogeneous points of pts1 and pts2.\n\n"
    "method 0: normalised 8-point algorithm over all points (the mask is all ones); method 8: RANSAC over\n"
    "8-point fits (Sampson distance, threshold in pixels). Returns (F, inlier_mask). Raises ValueError on\n"
    "insufficient input or RANSAC failure.";
constexpr const char* kRansacHDoc =
    "ransac_homography(pts1, pts2, threshold=3.0, max_iterations=2000, min_inliers=15, seed=None)\n--\n\n"
    "Homography H mapping pts1 onto pts2 by RANSAC over 4-point homographies (no refit).\n\n"
    "Returns (H, inlier_mask, inlier_count). Raises ValueError on insufficient input or when no model\n"
    "reaches min_inliers inliers.";

// Builds Python objects, so find_model calls it after its unlocked blocks have ended.
py::object model_and_mask(const g3d::Mat3F64& m, std::span<const std::uint8_t> mask) {
  return py::make_tuple(mat3_to_py(to_py_mat(m)), mask_to_py(mask));
}

template <bool kFundamental>
py::object find_model(const Args& a) {
  py::array p1 = a.array(0, NPY_DOUBLE, 2);
  py::array p2 = a.array(1, NPY_DOUBLE, 2);
  const auto method = a.get_or<std::int32_t>(2, 0);
  const double threshold = a.get_or<double>(3, 3.0);
  const auto max_iterations = a.get_or<std::size_t>(4, 2000);
  // The default equals the size of a minimal sample: eight points for a fundamental matrix fit,
  // four for a homography.
  const auto min_inliers = a.get_or<std::size_t>(5, kFundamental ? 8 : 4);
  const auto seed = a.get_or<std::optional<std::uint64_t>>(6, std::nullopt);
  const PointPair pp = unpack_matching(p1, p2);
  // Checked before the method is looked at, so a NaN threshold is refused even for method 0, which
  // does not use it.
  require_finite(threshold, "ransac_threshold");
  if (method == 0) {
    std::optional<g3d::Mat3F64> model;
    // The failure text is carried out of the block as a plain string, because raising a Python
    // exception needs the interpreter lock that the block has given up.
    std::string error;
    {
      ReleaseGil nogil;
      // Resolved at compile time, so each instance contains one direct fit. Both branches reduce
      // their outcome to the same pair: a model, or a message.
      if constexpr (kFundamental) {
        auto r = g3d::fundamental_8point(pp.pts1, pp.pts2);
        if (r) model = *r; else error = r.error().message();
      } else {
        auto r = g3d::homography_dlt(pp.pts1, pp.pts2);
        if (r) model = *r; else error = r.error().message();
      }
    }
    if (!model) value_err(error);
    // A direct fit uses all the points without judging them, so the mask is N ones and the return
    // shape matches that of the RANSAC path.
    const std::vector<std::uint8_t> ones(pp.pts1.size(), 1);
    return model_and_mask(*model, ones);
  }
  if (method != 8) {
    value_err(format(kFundamental ? "unsupported method {} \u2014 use 0 (8-point DLT) or 8 (RANSAC)"
                                  : "unsupported method {} \u2014 use 0 (DLT) or 8 (RANSAC)",
                     method));
  }
  // The last field is refit: true for a homography, whose model is fitted again on its inliers,
  // and false for a fundamental matrix.
  const g3d::TwoViewRansacSettings st{seed, max_iterations, threshold, min_inliers, !kFundamental};
  std::expected<g3d::RansacResult, g3d::TwoViewError> r;
  {
    ReleaseGil nogil;
    // kFundamental is known at compile time, yet a plain conditional will do here, since both
    // calls take the same arguments and give the same result type.
    r = kFundamental ? g3d::ransac_fundamental(pp.pts1, pp.pts2, st) : g3d::ransac_homography(pp.pts1, pp.pts2, st);
  }
  if (!r) value_err(r.error().message());
  return model_and_mask(r->model, r->inliers);
}

// Differs from find_homography with method 8 in three ways: no refit, a default of 15 inliers
// instead of 4, and the inlier count as a third return value.
py::object ransac_homography(const Args& a) {
  py::array p1 = a.array(0, NPY_DOUBLE, 2);
  py::array p2 = a.array(1, NPY_DOUBLE, 2);
  const double threshold = a.get_or<double>(2, 3.0);
  const auto max_iterations = a.get_or<std::size_t>(3, 2000);
  const auto min_inliers = a.get_or<std::size_t>(4, 15);
  const auto seed = a.get_or<std::optional<std::uint64_t>>(5, std::nullopt);
  // Done before the shapes and the copy, as in unpack_matching. The column and length checks that
  // follow are separate so that each gets its own message: (5, 3) fails the first, lengths 5 and 4
  // the second.
  require_point_arrays_contiguous(p1, p2);
  const auto s1 = shape_of(p1), s2 = shape_of(p2);
  if (s1[1] != 2 || s2[1] != 2) {
    value_err(format("expected (N, 2) float64 arrays, got ({}, {}) and ({}, {})", s1[0], s1[1], s2[0], s2[1]));
  }
  if (s1[0] != s2[0]) value_err(format("pts1 and pts2 must have the same length: {} vs {}", s1[0], s2[0]));
  const auto pts1 = finite_points(p1, "pts1");
  const auto pts2 = finite_points(p2, "pts2");
  require_finite(threshold, "threshold");
  // The closing false switches the refit off, so the model returned is the one RANSAC settled on.
  const g3d::TwoViewRansacSettings st{seed, max_iterations, threshold, min_inliers, false};
  std::expected<g3d::RansacResult, g3d::TwoViewError> r;
  {
    ReleaseGil nogil;
    r = g3d::ransac_homography(pts1, pts2, st);
  }
  if (!r) value_err(r.error().message());
  return py::make_tuple(mat3_to_py(to_py_mat(r->model)), mask_to_py(r->inliers), py::int_(r->inlier_count));
}

// ---- Classes -------------------------------------------------------------------

using F8Class = NativeClass<PyFundamental8ptSolver>;
using E5Class = NativeClass<PyEssentialNister5ptSolver>;
using LmClass = NativeClass<PyLmRefiner>;
using NoopClass = NativeClass<PyNoopRefiner>;
using PoseClass = NativeClass<PyTwoViewPose>;
using EstimatorClass = NativeClass<PyTwoViewEstimator>;

std::string f8_repr(const PyFundamental8ptSolver& s) { return solver_repr("Fundamental8ptSolver", s.settings); }
std::string e5_repr(const PyEssentialNister5ptSolver& s) { return solver_repr("EssentialNister5ptSolver", s.settings); }
std::string noop_repr(const PyNoopRefiner&) { return "NoopRefiner()"; }
std::string lm_repr(const PyLmRefiner& r) {
  std::string list = "[";
  for (std::size_t i = 0; i < r.refiner.anneal_thresholds.size(); ++i) {
    // Puts the separator before every entry but the first, so {0.5, 0.25} gives [0.5, 0.25] and an
    // empty list gives [].
    if (i) list += ", ";
    list += mivra::core::debug_double(r.refiner.anneal_thresholds[i]);
  }
  list += "]";
  // The list is already rendered text, so it is passed as a raw argument. Only three of the
  // settings appear; the damping and tolerance values are left out of the repr.
  return format("LmRefiner(max_iters={}, anneal_thresholds={}, anneal_min_inliers={})", r.refiner.lm.max_iters,
                mivra::core::FmtArg::raw(list), r.refiner.anneal_min_inliers);
}
std::string pose_repr(const PyTwoViewPose& p) {
  return format("TwoViewPose(model_type='{}', inlier_count={}, points3d={})", p.model_type, p.inlier_count, p.points);
}

template <typename Class, auto Render>
std::vector<PyType_Slot> repr_slots() {
  // Fills the repr and str slots with the same function, so print() and the interactive prompt
  // show the same text. Render is a template argument because a slot is a plain function pointer
  // and cannot carry state.
  return {{Py_tp_repr, reinterpret_cast<void*>(&text_slot<Class, Render>)},
          {Py_tp_str, reinterpret_cast<void*>(&text_slot<Class, Render>)}};
}

const Signature kE5Sig{"EssentialNister5ptSolver", {"max_iterations", "threshold", "min_inliers", "seed", "refit"}, 0};
const Signature kNoopSig{"NoopRefiner", {}, 0};

// The factory behind the Python constructor. Plain settings are read and checked first, then the
// two optional objects are matched by type; what is not given stays as the builder has it.
PyTwoViewEstimator make_estimator(const Args& a) {
  const auto max_it = a.get_or<std::uint64_t>(2, 2000);
  const double thr = a.get_or<double>(3, 1.0);
  const auto min_in = a.get_or<std::uint64_t>(4, 8);
  const double ratio = a.get_or<double>(5, 0.8);
  const double parallax = a.get_or<double>(6, 1.0);
  const auto seed = a.get_or<std::optional<std::uint64_t>>(7, std::nullopt);
  require_finite(thr, "homography_threshold");
  require_finite(parallax, "min_parallax_deg");
  g3d::TwoViewEstimatorBuilder b;
  b.homography = {seed, max_it, thr, min_in, true};
  b.homography_inlier_ratio = ratio;
  b.min_parallax_deg = parallax;
  // Without a solver this branch is skipped and the builder's own default stays in place, which is
  // not the same as passing Fundamental8ptSolver() with its defaults.
  if (a.given(0)) {
    py::handle s = a[0];
    // The type test has to come before get, which is used here as an unchecked read of the wrapped
    // value. An object of another type ends in a TypeError.
    if (F8Class::check(s)) {
      b = std::move(b).epipolar_solver(std::make_unique<g3d::Fundamental8ptSolver>(F8Class::get(s).settings));
    } else if (E5Class::check(s)) {
      b = std::move(b).epipolar_solver(std::make_unique<g3d::EssentialNister5ptSolver>(E5Class::get(s).settings));
    } else {
      type_err("solver must be a Fundamental8ptSolver or EssentialNister5ptSolver instance");
    }
  }
  if (a.given(1)) {
    py::handle r = a[1];
    if (LmClass::check(r)) {
      // Copies the refiner out of the Python object into one the builder owns, so the estimator
      // does not depend on the argument staying alive.
      b = std::move(b).refiner(std::make_unique<g3d::LmRefiner>(LmClass::get(r).refiner));
    } else if (NoopClass::check(r)) {
      b = std::move(b).refiner(std::make_unique<g3d::NoopRefiner>());
    } else {
      type_err("refiner must be an LmRefiner or NoopRefiner instance");
    }
  }
  return PyTwoViewEstimator{std::make_shared<g3d::TwoViewEstimator>(std::move(b).build())};
}

PyLmRefiner make_lm_refiner(const Args& a) {
  PyLmRefiner r;
  r.refiner.lm.max_iters = a.get_or<std::uint64_t>(0, 10);
  r.refiner.lm.initial_lambda = a.get_or<double>(1, 1e-3);
  r.refiner.lm.lambda_up = a.get_or<double>(2, 10.0);
  r.refiner.lm.lambda_down = a.get_or<double>(3, 0.5);
  r.refiner.lm.gradient_tol = a.get_or<double>(4, 1e-9);
  r.refiner.lm.step_tol = a.get_or<double>(5, 1e-9);
  r.refiner.lm.cost_tol = a.get_or<double>(6, 1e-12);
  // Assigned only when passed, so leaving it out keeps the library's default list. An explicit
  // empty list is different: it replaces the default and turns the annealing passes off.
  if (a.passed(7)) r.refiner.anneal_thresholds = a.get<std::vector<double>>(7);
  require_finite_values(r.refiner.anneal_thresholds, "anneal_thresholds");
  r.refiner.anneal_min_inliers = a.get_or<std::uint64_t>(8, 30);
  return r;
}

// No signature or factory is given to define here, unlike the solver and refiner classes;
// instances are wrapped by result_to_py.
void define_pose_class(Entries& entries) {
  py::object pose = PoseClass::define({"zorvane.g3d.TwoViewPose",
                                       "Relative pose of two views; the fields mirror the library's TwoViewResult. "
                                       "All matrices are row-major float64.",
                                       false, repr_slots<PoseClass, pose_repr>()});
  const auto field = [&](const char* name, const char* doc, py::object PyTwoViewPose::*member) {
    // Captures `member` by value because the getter runs long after `field` has returned; a
    // reference would dangle by then. The outer lambda may capture by reference, as it is used
    // only inside this function.
    def_getter(pose, name, doc, [member](py::handle self) { return PoseClass::get(self).*member; });
  };
  field("rotation", "(3, 3) float64 rotation from view 1 to view 2, row-major.", &PyTwoViewPose::rotation);
  field("translation",
        "(3,) float64 unit-length translation direction from view 1 to view 2 (scale is unobservable).",
        &PyTwoViewPose::translation);
  // Held as a C++ string rather than a Python object, so `field` does not fit; a new str is made
  // on access. inlier_count is handled the same way.
  def_getter(pose, "model_type",
             "\"fundamental\", \"essential\" or \"homography\": which model won the inlier selection.",
             [](py::handle self) -> py::object { return py::str(PoseClass::get(self).model_type); });
  field("model", "(3, 3) float64 winning model matrix (F, E or H), row-major.", &PyTwoViewPose::model);
  field("inliers", "(N,) uint8 inlier mask over the input correspondences (1 = inlier).", &PyTwoViewPose::inliers);
  def_getter(pose, "inlier_count", "int, the number of ones in inliers.",
             [](py::handle self) -> py::object { return py::int_(PoseClass::get(self).inlier_count); });
  field("inlier_indices",
        "(M,) int64 indices into pts1/pts2 of the triangulated points, M <= inlier_count (cheirality and the "
        "parallax gate drop points).",
        &PyTwoViewPose::inlier_indices);
  field("points3d", "(M, 3) float64 triangulated points in the view-1 camera frame.", &PyTwoViewPose::points3d);
  entries.add("TwoViewPose", pose);
}

void define_classes(Entries& entries) {
  define_pose_class(entries);
  entries.add("Fundamental8ptSolver",
              F8Class::define(
                  {"zorvane.g3d.Fundamental8ptSolver",
                   "Fundamental8ptSolver(max_iterations=2000, threshold=1.0, min_inliers=15, seed=None, refit=True)"
                   "\n--\n\n"
                   "Eight-point epipolar solver: F by the normalised DLT inside RANSAC (Sampson distance, threshold "
                   "in\npixels), lifted to E = K2^T F K1 and projected onto the essential manifold. The faster path "
                   "with the\nbetter rotation; the default of TwoViewEstimator. seed None draws from the OS-seeded "
                   "generator; refit\nruns the local optimisation and the plane check after the main loop.",
                   false, repr_slots<F8Class, f8_repr>()},
                  &kSolverSig, [](const Args& a) { return PyFundamental8ptSolver{{solver_settings(a), false}}; }));
  // Uses the same solver_settings as the eight-point class, but with its own signature, which
  // carries the name of this class.
  entries.add("EssentialNister5ptSolver",
              E5Class::define(
                  {"zorvane.g3d.EssentialNister5ptSolver",
                   "EssentialNister5ptSolver(max_iterations=2000, threshold=1.0, min_inliers=15, seed=None, "
                   "refit=True)\n--\n\n"
                   "Five-point epipolar solver: E from the minimal five-point problem on calibrated rays inside "
                   "RANSAC,\nscored in pixels. On the essential manifold by construction; the better translation "
                   "direction at the\ncost of the degree-10 solve.",
                   false, repr_slots<E5Class, e5_repr>()},
                  &kE5Sig, [](const Args& a) { return PyEssentialNister5ptSolver{{solver_settings(a), true}}; }));
  // The parameter defaults in this text mirror make_lm_refiner, apart from anneal_thresholds,
  // whose default is set by the library.
  entries.add("LmRefiner",
              LmClass::define(
                  {"zorvane.g3d.LmRefiner",
                   "LmRefiner(max_iters=10, initial_lambda=1e-3, lambda_up=10.0, lambda_down=0.5, gradient_tol=1e-9, "
                   "step_tol=1e-9, cost_tol=1e-12, anneal_thresholds=..., anneal_min_inliers=30)\n--\n\n"
                   "Levenberg-Marquardt pose refiner on Sampson distances over the inliers. For epipolar models and "
                   "a\nnon-empty anneal_thresholds (default [0.5, 0.25]) it then runs one pass at the RANSAC threshold "
                   "and one\nper multiplier, each refitting on the correspondences within that threshold of the "
                   "current pose; a\npass that raises the truncated Sampson cost at the RANSAC threshold is dropped "
                   "and ends the passes.",
                   false, repr_slots<LmClass, lm_repr>()},
                  &kLmSig, &make_lm_refiner));
  entries.add("NoopRefiner",
              NoopClass::define({"zorvane.g3d.NoopRefiner",
                                 "NoopRefiner()\n--\n\nPasses the pose of the cheirality vote through unchanged.", false,
                                 repr_slots<NoopClass, noop_repr>()},
                                &kNoopSig, [](const Args&) { return PyNoopRefiner{}; }));
  // Kept in a local variable so that the estimate method can be attached before the class is added
  // to the module entries.
  py::object est = EstimatorClass::define(
      {"zorvane.g3d.TwoViewEstimator",
       "TwoViewEstimator(solver=None, refiner=None, homography_max_iterations=2000, homography_threshold=1.0, "
       "homography_min_inliers=8, homography_inlier_ratio=0.8, min_parallax_deg=1.0, seed=None)\n--\n\n"
       "A reusable two-view pose estimator. solver: a Fundamental8ptSolver or EssentialNister5ptSolver (None:\n"
       "the library default, an 8-point solver with seed 0 and no refit); refiner: an LmRefiner or NoopRefiner\n"
       "(None: LmRefiner defaults). The homography arm always refits; seed seeds it (None: OS-seeded).\n"
       "estimate() uses the arm that finds a model when the other finds none, and refuses a pose voted for by\n"
       "fewer than max(8, 10 % of the inliers) correspondences with enough parallax (ValueError \"too little\n"
       "parallax for a reliable pose: ...\"); see two_view_estimate."},
      &kEstimatorSig, &make_estimator);
  def_method(est, kEstimateSig,
             "estimate($self, pts1, pts2, k1, k2=None)\n--\n\n"
             "Relative pose from (N, 2) float64 pixel points and (3, 3) intrinsics (k2 defaults to k1); returns a "
             "TwoViewPose, raises ValueError when no valid pose is found.",
             [](py::handle self, const Args& a) -> py::object {
               py::array p1 = a.array(0, NPY_DOUBLE, 2);
               py::array p2 = a.array(1, NPY_DOUBLE, 2);
               py::array k1 = a.array(2, NPY_DOUBLE, 2);
               py::object k2 = a.given(3) ? py::object(a.array(3, NPY_DOUBLE, 2)) : py::object(py::none());
               const TwoViewInputs in = unpack_two_view_inputs(p1, p2, k1, k2);
               // Fetches the estimator from `self` and passes the shared pointer by value, so the
               // call holds its own share while the interpreter lock is released.
               return run_estimate(EstimatorClass::cast(self, "TwoViewEstimator").estimator, in);
             });
  entries.add("TwoViewEstimator", est);
}

}  // namespace

// find_homography and find_fundamental are registered from one template: false selects the
// homography, true the fundamental matrix. Swapping the flags would still compile, as both have
// the same function type.
void register_g3d_two_view(Entries& g3d_entries) {
  define_classes(g3d_entries);
  g3d_entries.def(kTwoViewEstimateSig, kTwoViewEstimateDoc, &two_view_estimate);
  g3d_entries.def(kRansacHSig, kRansacHDoc, &ransac_homography);
  g3d_entries.def(kFindHSig, kFindHDoc, &find_model<false>);
  g3d_entries.def(kFindFSig, kFindFDoc, &find_model<true>);
}

}  // namespace zorvane
