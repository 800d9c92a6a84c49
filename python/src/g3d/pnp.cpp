// zorvane.g3d.solve_pnp_ransac and PnPSolverMethod: robust camera pose from
// 3-D to 2-D correspondences through the native PnP RANSAC. The interpreter
// lock is held for the whole call.
#include <pybind11/numpy.h>

#include <cstring>
#include <optional>
#include <string>

#include "frame/binding.hpp"
#include "mivra/3d/pnp/pnp_ransac.hpp"
#include "g3d/pose_arrays.hpp"

namespace zorvane {
namespace {

namespace g3d = mivra::g3d;
using g3d::PnPSolverMethod;

// Gives the native enumerator a type of its own for NativeClass to wrap. method_class creates one
// instance per solver, and solve_pnp_ransac unwraps the one passed in as `method`.
struct PyPnPSolverMethod {
  static constexpr const char* kClassName = "PnPSolverMethod";
  PnPSolverMethod value;
};
using MethodClass = NativeClass<PyPnPSolverMethod>;

// Whatever is not EPnP is named AP3P, so a third enumerator would need its own branch here. The
// result serves as class attribute name, repr text and part of the failure message, which keeps
// the three in step.
const char* method_name(PnPSolverMethod m) { return m == PnPSolverMethod::EPnP ? "EPnP" : "AP3P"; }

std::string method_repr(const PyPnPSolverMethod& m) { return mivra::core::format("PnPSolverMethod.{}", method_name(m.value)); }

long method_int(const PyPnPSolverMethod& m) { return static_cast<long>(m.value); }
using MethodSlots = IntEnumSlots<MethodClass, method_int>;

// Element (i, j) of a float64 2-D array read through its strides.
double at(const py::array& a, py::ssize_t i, py::ssize_t j) {
  // NumPy strides count bytes, hence the char pointer. For a packed (N, 3) array the strides are
  // 24 and 8, so element (2, 1) lies at 2 * 24 + 1 * 8 = 56 bytes; a sliced or transposed array
  // works through the same sum. Indices are not bounds-checked here, so the caller must have
  // checked the shape.
  const auto* base = static_cast<const char*>(a.data());
  double v;
  std::memcpy(&v, base + i * a.strides(0) + j * a.strides(1), sizeof v);
  return v;
}

// The position of a name in this list is the index solve_pnp_ransac hands to Args, so reordering
// the list means renumbering the reads there. The closing 3 matches the parameters without a
// default: world, image and k.
const Signature kSig{"solve_pnp_ransac",
                     {"world", "image", "k", "method", "threshold", "max_iterations", "confidence", "lo_every", "seed",
                      "use_sprt", "sprt_epsilon", "sprt_delta"},
                     3};

// The defaults in this text are written out by hand, while the effective ones are the get_or
// arguments in solve_pnp_ransac; a change has to be made in both places.
constexpr const char* kDoc =
    "solve_pnp_ransac(world, image, k, method=..., threshold=4.0, max_iterations=1000, confidence=0.999, "
    "lo_every=0, seed=None, use_sprt=False, sprt_epsilon=0.5, sprt_delta=0.01)\n--\n\n"
    "`cv2.solvePnPRansac` analog: robust camera pose from 3-D to 2-D correspondences.\n"
    "\n"
    "`world` is (N, 3) float64, `image` (N, 2) float64 pixels, `k` the (3, 3) float64\n"
    "intrinsic matrix. RANSAC runs over the EPnP or AP3P minimal solver (`method`,\n"
    "a PnPSolverMethod) with the squared reprojection threshold `threshold`**2, and\n"
    "the winning pose is polished by Levenberg-Marquardt on its inliers. `seed`\n"
    "(default 0) makes runs reproducible; `use_sprt` enables Wald's sequential\n"
    "probability ratio test for early rejection of hypotheses.\n"
    "\n"
    "Returns (R, t, inlier_mask, inlier_count): the world-to-camera rotation (3, 3),\n"
    "the translation (3,), a uint8 mask (N,) and the number of inliers.";

// Both ends are excluded: 0.5 passes, while 0, 1, NaN and infinity do not. A sequential ratio test
// forms quotients of such probabilities and of their complements, where 0 or 1 would put a zero
// above or below the line.
bool finite_unit_open(double v) { return std::isfinite(v) && v > 0.0 && v < 1.0; }

py::object solve_pnp_ransac(const Args& a) {
  const py::array world = a.array(0, NPY_DOUBLE, 2);
  const py::array image = a.array(1, NPY_DOUBLE, 2);
  const py::array k = a.array(2, NPY_DOUBLE, 2);
  PnPSolverMethod method = PnPSolverMethod::EPnP;
  if (a.passed(3)) method = a.get<PyPnPSolverMethod>(3).value;
  const double threshold = a.get_or<double>(4, 4.0);
  // The native config takes the limit in squared pixels, which spares a square root when errors
  // are compared; the default 4.0 becomes 16.0.
  const double threshold_sq = threshold * threshold;
  const auto max_iterations = a.get_or<std::uint32_t>(5, 1000);
  const double confidence = a.get_or<double>(6, 0.999);
  const auto lo_every = a.get_or<std::uint32_t>(7, 0);
  const auto seed = a.get_or<std::optional<std::uint64_t>>(8, std::nullopt);
  const bool use_sprt = a.get_or<bool>(9, false);
  const double sprt_epsilon = a.get_or<double>(10, 0.5);
  const double sprt_delta = a.get_or<double>(11, 0.01);

  // The shapes are settled before the first element is read, because at() trusts its indices and
  // the copy loop takes its length from `world` alone while also indexing `image`.
  if (world.shape(1) != 3) value_err("world must be (N, 3) float64");
  if (image.shape(1) != 2) value_err("image must be (N, 2) float64");
  if (world.shape(0) != image.shape(0)) value_err("world and image must have matching N");
  if (k.shape(0) != 3 || k.shape(1) != 3) value_err("k must be (3, 3) float64");
  // Both SPRT values are checked even when use_sprt is false, so a bad value is refused whether or
  // not the test runs.
  if (!finite_unit_open(sprt_epsilon)) value_err("sprt_epsilon must be a finite number in (0, 1)");
  if (!finite_unit_open(sprt_delta)) value_err("sprt_delta must be a finite number in (0, 1)");
  const auto n = static_cast<std::size_t>(world.shape(0));
  // The minimum depends on the solver: three correspondences are enough for AP3P but are refused
  // for EPnP. An empty input fails one of these two checks, so the code below has at least three
  // rows.
  if (method == PnPSolverMethod::EPnP && n < 4) value_err("EPnP requires N >= 4 correspondences");
  if (method == PnPSolverMethod::AP3P && n < 3) value_err("AP3P requires N >= 3 correspondences");
  require_ptr_aligned(world.data(), 8, "world");
  require_ptr_aligned(image.data(), 8, "image");
  require_ptr_aligned(k.data(), 8, "k");
  require_finite(threshold, "threshold");

  std::vector<g3d::Match2d3d> data(n);
  // Filled in row order, entry (r, c) at 3 * r + c, so (1, 2) goes to index 5. This is the layout
  // from_rows is given below.
  std::array<double, 9> rows;
  {
    // Copied under shared borrows: refused while another call writes them.
    const ArrayBorrow read_world = ArrayBorrow::shared(world);
    const ArrayBorrow read_image = ArrayBorrow::shared(image);
    // The three borrows end with this block. The solver then works on `data` and `kf`, which are
    // copies, so the arrays need not stay borrowed during RANSAC.
    const ArrayBorrow read_k = ArrayBorrow::shared(k);
    for (std::size_t i = 0; i < n; ++i) {
      const auto r = static_cast<py::ssize_t>(i);
      const double w[3] = {at(world, r, 0), at(world, r, 1), at(world, r, 2)};
      const double p[2] = {at(image, r, 0), at(image, r, 1)};
      // The check is made on the local copies that are then stored, so the values tested are the
      // very values the solver receives.
      require_finite_values(w, "world");
      require_finite_values(p, "image");
      data[i] = {{w[0], w[1], w[2]}, {p[0], p[1]}};
    }
    // A singular or non-finite K would make every reprojection NaN.
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) rows[3 * r + c] = at(k, r, c);
  }
  // The determinant is tested in double precision, before the matrix is narrowed to float for the
  // solver.
  const auto kd = checked_intrinsics(mivra::algebra::Mat3F64::from_rows(rows), "k");
  g3d::Mat3AF32 kf;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) kf(r, c) = static_cast<float>(kd(r, c));

  g3d::RansacConfig config;
  config.use_sprt = use_sprt;
  config.sprt_epsilon = sprt_epsilon;
  config.sprt_delta = sprt_delta;
  config.sprt_scale_a = 1.0;
  config.sprt_scale_b = 1.0;
  config.confidence = confidence;
  config.threshold_sq = threshold_sq;
  config.max_iterations = max_iterations;
  config.lo_every = lo_every;

  // A missing seed becomes 0 here, so repeated calls without one start from the same seed. The
  // two-view functions differ: they pass the empty optional on to the library.
  const auto result = g3d::solve_pnp_ransac(data, kf, method, config, seed.value_or(0));
  // The code after this block dereferences `result`, so it relies on value_err leaving the
  // function by an exception.
  if (!result) {
    value_err(mivra::core::format("solve_pnp_ransac ({}): no model recovered (check threshold + iter budget)",
                                  method_name(method)));
  }
  py::array_t<double> rot({3, 3});
  // The unchecked accessor skips bounds checks on element access; the loops stay inside the fixed
  // (3, 3) shape. Its template argument must equal the number of dimensions.
  auto rv = rot.mutable_unchecked<2>();
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) rv(r, c) = static_cast<double>(result->rotation(r, c));
  py::array_t<double> t(3);
  auto tv = t.mutable_unchecked<1>();
  for (int i = 0; i < 3; ++i) tv(i) = static_cast<double>(result->translation[i]);
  return py::make_tuple(rot, t, mask_to_py(result->inliers), result->inlier_count);
}

py::object method_class() {
  return once([] {
    py::object cls = MethodClass::define(
        {"zorvane.g3d.PnPSolverMethod",
         "Defines the underlying algebraic kernel used by the PnP RANSAC estimator.",
         false,
         {{Py_tp_repr, reinterpret_cast<void*>(&text_slot<MethodClass, method_repr>)},
          {Py_tp_richcompare, reinterpret_cast<void*>(&MethodSlots::compare)},
          {Py_tp_hash, reinterpret_cast<void*>(&MethodSlots::hash)},
          {Py_nb_int, reinterpret_cast<void*>(&MethodSlots::as_int)}}});
    // The members are instances of the class itself, so they can be attached only once the class
    // exists. Python then reaches them as PnPSolverMethod.EPnP and PnPSolverMethod.AP3P.
    for (auto m : {PnPSolverMethod::EPnP, PnPSolverMethod::AP3P}) {
      cls.attr(method_name(m)) = MethodClass::wrap(PyPnPSolverMethod{m});
    }
    return cls;
  });
}

}  // namespace

void register_g3d_pnp(Entries& g3d) {
  g3d.add("PnPSolverMethod", method_class());
  g3d.def(kSig, kDoc, &solve_pnp_ransac);
}

}  // namespace zorvane
