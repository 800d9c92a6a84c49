// zorvane.g3d.pose_graph_optimize: pose-graph optimisation of world-to-camera
// poses from weighted relative-pose measurements. The interpreter lock is
// held for the whole call.
#include <new>
#include <vector>

#include "frame/binding.hpp"
#include "g3d/pose_arrays.hpp"
#include "mivra/3d/pgo/pose_graph.hpp"
#include "mivra/3d/pose/pose_params.hpp"
#include "mivra/core/saturate.hpp"

namespace zorvane {
namespace {

namespace g3d = mivra::g3d;
using mivra::core::format;
using mivra::core::saturate_cast;

// The closing 4 leaves max_iterations as the one optional parameter; the fixed poses have to be
// named by the caller, who thereby decides how the gauge is anchored.
const Signature kSig{"pose_graph_optimize",
                     {"rotations", "translations", "edges", "fixed_pose_indices", "max_iterations"},
                     4};

// The literals are split before "camera" because a hex escape takes in the hex digits that follow
// it: without the break, the letters c and a would be read as part of \x92.
constexpr const char* kDoc =
    "pose_graph_optimize(rotations, translations, edges, fixed_pose_indices, max_iterations=30)\n--\n\n"
    "Solve a pose graph.\n"
    "\n"
    "Args:\n"
    "    rotations: `(P, 3, 3)` float64 \xe2\x80\x94 world\xe2\x86\x92" "camera rotation per pose.\n"
    "    translations: `(P, 3)` float64 \xe2\x80\x94 world\xe2\x86\x92" "camera translation per pose.\n"
    "    edges: `(E, 15)` float64 \xe2\x80\x94 each row\n"
    "        `[pose_a, pose_b, R(9), t(3), weight]` where `R` (row by row) and `t`\n"
    "        form `T_ab_meas` = transform from cam_a to cam_b.\n"
    "    fixed_pose_indices: sequence of pose indices held constant (e.g. `[0]`\n"
    "        to anchor the gauge).\n"
    "    max_iterations: LM iteration cap (default 30).\n"
    "\n"
    "Returns:\n"
    "    `(rotations_opt, translations_opt, iterations, converged)`.";

// The measured motion of an edge row: a row-major rotation and a translation.
mivra::algebra::SE3F32 se3_from_slice(const double* rotation_rows, const double* translation) {
  // Reads nine values from the first pointer and three from the second, with no length to check
  // against. The matrix is assembled in double, and se3_from_f64 makes the float transform from
  // it.
  mivra::algebra::Mat3F64 r;
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col) r(row, col) = rotation_rows[3 * row + col];
  return g3d::se3_from_f64(r, {translation[0], translation[1], translation[2]});
}

py::object pose_graph_optimize(const Args& a) {
  const py::array rotations = a.array(0, NPY_DOUBLE, 3);
  const py::array translations = a.array(1, NPY_DOUBLE, 2);
  const py::array edges = a.array(2, NPY_DOUBLE, 2);
  const auto fixed = a.get<std::vector<std::size_t>>(3);
  const auto max_iterations = a.get_or<std::size_t>(4, 30);

  if (rotations.shape(1) != 3 || rotations.shape(2) != 3) value_err("rotations must be (P, 3, 3) float64");
  const auto p = static_cast<std::size_t>(rotations.shape(0));
  // The pose count is taken from the rotations, and poses_from_arrays indexes the translations by
  // that same count, so a shorter translation array has to be refused here.
  if (static_cast<std::size_t>(translations.shape(0)) != p || translations.shape(1) != 3)
    value_err("translations must be (P, 3) matching rotations[0]");
  if (edges.shape(1) != 15) value_err("edges must be (E, 15) float64: [pose_a, pose_b, R(9), t(3), weight]");

  const std::vector<g3d::Pose3d> poses = poses_from_arrays(rotations, translations);
  const auto rows = c_slice<double>(edges, "edges");
  // The column count was checked above, so the division is exact: 30 values are 2 edges. No edges
  // gives an empty list, and the decision is left to the optimizer.
  const std::size_t count = rows.size() / 15;
  std::vector<g3d::PgoEdge> native(count);
  for (std::size_t k = 0; k < count; ++k) {
    const double* row = rows.data() + 15 * k;
    const auto ia = saturate_cast<std::size_t>(row[0]);  // truncation; NaN and negatives give 0
    const auto ib = saturate_cast<std::size_t>(row[1]);
    // The indices are unsigned by now, so the upper bound is the one left to test. With no poses p
    // is 0, and the first edge is refused.
    if (ia >= p || ib >= p)
      value_err(format("edge {} has out-of-range pose index (a={}, b={}, n={})", k, ia, ib, p));
    // Row layout: 0 and 1 are the pose indices, 2 to 10 the rotation, 11 to 13 the translation and
    // 14 the weight. Hence the offsets 2 and 2 + 9 = 11.
    native[k] = {se3_from_slice(row + 2, row + 11), ia, ib, static_cast<float>(row[14])};
  }

  // The iteration cap is the caller's; the three other values are fixed here. The initializer is
  // positional and depends on the field order of PgoConfig.
  const g3d::PgoConfig config{max_iterations, 1e-6f, 1e-6f, 1e-3f};
  // Declared outside the try block so that it outlives it. A default-constructed expected holds a
  // value, not an error, so memory_err must leave the function, or an empty result would pass for
  // success.
  std::expected<g3d::PgoResult, g3d::PgoError> result;
  try {
    result = g3d::pose_graph_optimize(poses, native, fixed, config);
  } catch (const std::bad_alloc&) {
    memory_err("pose_graph_optimize: not enough memory for the dense system of the movable poses");
  }
  if (!result) value_err(result.error().message());
  auto [rot_out, tr_out] = poses_to_arrays(result->poses);
  return py::make_tuple(rot_out, tr_out, result->iterations, result->converged);
}

}  // namespace

void register_g3d_pose_graph(Entries& g3d) { g3d.def(kSig, kDoc, &pose_graph_optimize); }

}  // namespace zorvane
