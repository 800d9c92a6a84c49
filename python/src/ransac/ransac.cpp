// zorvane.ransac: homography, fundamental and essential matrices from point
// matches through the generic RANSAC loop (SPRT and local optimisation off).
#include <cstring>
#include <optional>
#include <vector>

#include "frame/binding.hpp"
#include "mivra/3d/ransac/two_view_estimators.hpp"

namespace zorvane {
namespace {

namespace g3d = mivra::g3d;

// Result of one run, held inside the Python object that run returns. model and inliers are filled
// together: when no model is found, model stays empty and so does inliers, while score and
// num_iters are still set.
struct PyRansacTwoViewResult {
  std::vector<bool> inliers;
  std::optional<std::array<double, 9>> model;  // row by row
  double score = 0;
  std::uint32_t num_iters = 0;
};

// Copies the array into a vector of point pairs, so the estimators never read Python memory. Shape
// is checked first because the loop below reads exactly four columns per row; N may be 0, which
// gives an empty vector.
std::vector<g3d::Match2d2d> read_matches(const py::array& arr) {
  if (arr.ndim() != 2 || arr.shape(1) != 4) value_err("expected (N, 4) float64 array of [x1.x, x1.y, x2.x, x2.y] rows");
  const auto* base = static_cast<const char*>(arr.data());
  if (reinterpret_cast<std::uintptr_t>(base) % 8 != 0) {
    value_err(mivra::core::format(
        "{} data pointer is not aligned to {} bytes for its dtype; pass a copy (np.ascontiguousarray(...) / .copy())",
        "matches", 8));
  }
  // Held until the function returns, so it covers the whole copy loop; the search itself works on
  // the copy and needs no borrow.
  const ArrayBorrow read = ArrayBorrow::shared(arr);  // refused while another call writes the matches
  const auto n = static_cast<std::size_t>(arr.shape(0));
  // Strides are in bytes and can be negative or wider than an element, so sliced and transposed
  // views read correctly. For a contiguous array rs is 32 and cs is 8, which puts element (2, 1)
  // at byte 2 * 32 + 8 = 72.
  const py::ssize_t rs = arr.strides(0), cs = arr.strides(1);
  std::vector<g3d::Match2d2d> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    double v[4];
    for (int c = 0; c < 4; ++c) std::memcpy(&v[c], base + static_cast<py::ssize_t>(i) * rs + c * cs, sizeof(double));
    require_finite_values(v, "matches");
    out[i] = {{v[0], v[1]}, {v[2], v[3]}};
  }
  return out;
}

// Shared body of the three Python functions, which differ only in Estimator and default_threshold.
// The argument indices follow the name order in the signatures below, so both must change
// together.
template <typename Estimator>
py::object run(const Args& a, double default_threshold) {
  py::array matches = a.array(0, NPY_DOUBLE, 2);
  const double threshold = a.get_or<double>(1, default_threshold);
  const auto max_iters = a.get_or<std::uint32_t>(2, 1000);
  const double confidence = a.get_or<double>(3, 0.999);
  const auto seed = a.get_or<std::optional<std::uint64_t>>(4, std::nullopt);
  const auto data = read_matches(matches);
  require_finite(threshold, "threshold");

  // A missing seed counts as 0, so seed=None and seed=0 start the sampler identically. os_rng is a
  // separate generator, seeded from entropy on every call whatever the seed.
  g3d::UniformSampler sampler(mivra::core::ChaCha12::seed_from_u64(seed.value_or(0)));
  auto os_rng = mivra::core::ChaCha12::from_entropy();
  g3d::RansacConfig config;
  config.use_sprt = false;
  config.confidence = confidence;
  config.max_iterations = max_iters;
  config.lo_every = 0;
  // The span only points into data, which therefore has to stay alive and unresized during the
  // call.
  const auto out = g3d::run_with_rng(Estimator{}, g3d::ThresholdConsensus{threshold}, sampler,
                                     std::span<const g3d::Match2d2d>(data), config, os_rng);
  PyRansacTwoViewResult r;
  r.score = out.score;
  r.num_iters = out.num_iters;
  if (out.model) {
    std::array<double, 9> rows;
    // Flattens row by row, as the model getter promises: element (1, 2) goes to index 3 * 1 + 2 =
    // 5.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) rows[3 * i + j] = (*out.model)(i, j);
    r.model = rows;
    // Skipped without a model, so the caller then sees an empty mask rather than N False values.
    r.inliers.assign(out.inliers.begin(), out.inliers.end());
  }
  return NativeClass<PyRansacTwoViewResult>::wrap(std::move(r));
}

const Signature kHomographySig{"homography", {"matches", "threshold", "max_iters", "confidence", "seed"}, 1};
const Signature kFundamentalSig{"fundamental", {"matches", "threshold", "max_iters", "confidence", "seed"}, 1};
const Signature kEssentialSig{"essential", {"matches", "threshold", "max_iters", "confidence", "seed"}, 1};

}  // namespace

void register_ransac(Entries& ransac) {
  using ResultClass = NativeClass<PyRansacTwoViewResult>;
  py::object cls = ResultClass::define(
      {"ransac.RansacTwoViewResult",
       "A 3\u00d73 model (F / E / H) returned from a RANSAC run, plus its inlier mask."});
  // Builds a new list on each access, so editing it in Python leaves the stored model unchanged.
  def_getter(cls, "model", "Best-scoring 3\u00d73 model (row-major, 9 floats).", [](py::handle self) -> py::object {
    const auto& r = ResultClass::get(self);
    if (!r.model) return py::none();
    py::list l;
    for (double v : *r.model) l.append(v);
    return l;
  });
  def_getter(cls, "inliers", "Inlier mask aligned to the input rows.", [](py::handle self) -> py::object {
    py::list l;
    for (bool b : ResultClass::get(self).inliers) l.append(py::bool_(b));
    return l;
  });
  def_getter(cls, "num_iters", "Number of hypotheses evaluated.",
             [](py::handle self) -> py::object { return py::int_(ResultClass::get(self).num_iters); });
  def_getter(cls, "score", "Best consensus score (higher is better).",
             [](py::handle self) -> py::object { return py::float_(ResultClass::get(self).score); });
  ransac.add("RansacTwoViewResult", cls);
  // The defaults in these docstrings repeat the values in run and in the lambdas; keep them equal.
  ransac.def(kFundamentalSig,
             "fundamental(matches, threshold=1.0, max_iters=1000, confidence=0.999, seed=None)\n--\n\n"
             "`cv2.findFundamentalMat` analog. Returns a `RansacTwoViewResult`.",
             [](const Args& a) { return run<g3d::FundamentalEstimator>(a, 1.0); });
  ransac.def(kEssentialSig,
             "essential(matches, threshold=1e-4, max_iters=1000, confidence=0.999, seed=None)\n--\n\n"
             "`cv2.findEssentialMat` analog. Inputs are **normalised** correspondences\n"
             "(apply `K\u207b\u00b9` before calling). Threshold is in normalised units.",
             [](const Args& a) { return run<g3d::EssentialEstimator>(a, 1e-4); });
  ransac.def(kHomographySig,
             "homography(matches, threshold=4.0, max_iters=1000, confidence=0.999, seed=None)\n--\n\n"
             "`cv2.findHomography` analog.",
             [](const Args& a) { return run<g3d::HomographyEstimator>(a, 4.0); });
}

}  // namespace zorvane
