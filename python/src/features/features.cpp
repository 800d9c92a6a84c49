// zorvane.features: FAST corners, ORB keypoints with descriptors, and the
// Hamming matcher, on NumPy arrays. Images are read in place (RGB converted to
// gray first) and descriptors copied; the native work runs without the
// interpreter lock.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <expected>
#include <utility>
#include <vector>

#include "frame/binding.hpp"
#include "mivra/features/fast/fast.hpp"
#include "mivra/features/matcher/hamming.hpp"
#include "mivra/features/orb/orb.hpp"
#include "mivra/imgproc/color/gray.hpp"

namespace zorvane {
namespace {

using Gray = mivra::image::Image<std::uint8_t, 1>;
using Rgb = mivra::image::Image<std::uint8_t, 3>;

// 32 bytes hold one 256-bit descriptor. The same constant sizes the ORB output and checks the
// matcher's input, so descriptors from one can be passed straight to the other.
constexpr std::size_t kDescriptorBytes = 32;

// ---- Gray input ------------------------------------------------------------------

Gray owned_or_raise(std::expected<Gray, mivra::image::ImageError> img) {
  // Has to leave the function by raising, because dereferencing an expected that holds an error is
  // undefined.
  if (!img) to_pyerr(img.error());
  return std::move(*img);
}

// A copy of a C-contiguous uint8 array's bytes, taken under its shared borrow.
std::vector<std::uint8_t> copy_bytes(py::handle arr) {
  // The result owns its bytes, so matching can later run without the interpreter lock while Python
  // code is free to change the source array.
  const auto bytes = c_slice<std::uint8_t>(arr, "descriptors");
  return {bytes.begin(), bytes.end()};
}

// The image argument: a (H, W) uint8 gray array, read in place, or a
// (H, W, 3) uint8 RGB array, read in place by its gray conversion; borrowed
// shared while it is read.
struct GrayInput {
  // Declared before gray so that it is destroyed after it: for a 2-D input gray is a view of this
  // array's pixels. For RGB input gray has its own pixels.
  ImageArg image;
  Gray gray;
};

// Picks the path by element type and rank, and refuses anything else with a type error. Contiguity
// is checked before a view is made, because the pixels are then read as one packed block; a sliced
// array such as img[:, ::2] is rejected rather than copied.
GrayInput gray_input(py::handle obj) {
  if (is_typed_array(obj, NPY_UBYTE, 2)) {
    if (!is_c_contiguous(obj)) value_err("gray array is not C-contiguous");
    ImageArg image = ImageArg::of_array(py::reinterpret_borrow<py::object>(obj));
    Gray gray = image.view<std::uint8_t, 1>();
    return {std::move(image), std::move(gray)};
  }
  if (is_typed_array(obj, NPY_UBYTE, 3)) {
    if (!is_c_contiguous(obj)) value_err("rgb array is not C-contiguous");
    const auto shape = array_shape(obj);
    // The view below fixes three channels at compile time, so another count has to stop here; an
    // RGBA array of 480 by 640 is reported as 480x640x4.
    if (shape[2] != 3) {
      value_err(mivra::core::format("expected HxWx3 RGB u8 or HxW gray u8, got {}x{}x{}", shape[0], shape[1],
                                    shape[2]));
    }
    ImageArg image = ImageArg::of_array(py::reinterpret_borrow<py::object>(obj));
    const Rgb rgb = image.view<std::uint8_t, 3>();
    Gray gray = owned_or_raise(Gray::from_size_val(rgb.size(), 0));
    // Both images stay alive in this frame while the lock is released, and image keeps the source
    // array borrowed.
    run_released([&] { return mivra::imgproc::color::gray::gray_from_rgb_impl(rgb, gray); });
    return {std::move(image), std::move(gray)};
  }
  type_err("expected HxW uint8 (gray) or HxWx3 uint8 (RGB) numpy array");
}

template <typename T>
py::array_t<T> new_array(std::vector<py::ssize_t> shape) {
  // The elements start uninitialised, so the caller has to write every one before the array
  // reaches Python.
  return py::array_t<T>(std::move(shape));
}

// ---- fast_detect ---------------------------------------------------------------------

const Signature kFastSig{"fast_detect", {"image", "threshold", "arc_length", "border"}, 1};
constexpr const char* kFastDoc =
    "fast_detect(image, threshold=20.0, arc_length=9, border=3)\n--\n\n"
    "FAST corners of a uint8 (H, W) gray or (H, W, 3) RGB array.\n"
    "\n"
    "`threshold` is on the 0..255 scale; a ring pixel counts as brighter or darker\n"
    "when it differs from the centre by more than it. Returns (keypoints_xy,\n"
    "responses): float32 (N, 2) positions as (x, y) = (column, row) and float32\n"
    "(N,) scores, in row-major order, without non-maximum suppression.";

// Runs in three stages: arguments and image are read under the interpreter lock, detection runs
// without it on plain C++ data, and the result arrays are created once the lock is held again.
py::object fast_detect(const Args& a) {
  const auto threshold = a.get_or<float>(1, 20.0f);
  const auto arc_length = a.get_or<std::uint64_t>(2, 9);
  const auto border = a.get_or<std::uint64_t>(3, 3);
  const GrayInput input = gray_input(a[0]);
  const Gray& gray = input.gray;

  // Maps the 0..255 scale to 0..1, so the default 20 becomes about 0.078. Negative values become 0
  // and values above 255 become 1.
  const float t = std::clamp(threshold / 255.0f, 0.0f, 1.0f);
  // FAST compares each centre with a ring of radius 3, so rows closer than 3 to the edge have no
  // full ring; a border of 0 therefore still starts at row 3.
  const std::size_t b = std::max<std::size_t>(border, 3);
  // The test avoids unsigned wrap-around. With b = 3, a height of 480 gives 477, while a height of
  // 2 gives 0 instead of a huge row number.
  const std::size_t row_end = gray.height() > b ? gray.height() - b : 0;
  mivra::features::fast::CornerList corners;
  {
    // No Python object may be created or touched in this block. The lock returns at its closing
    // brace, which is why corners is declared outside.
    ReleaseGil nogil;
    corners = mivra::features::fast::fast_detect_rows_u8_impl(gray, arc_length, border, b, row_end, true, t);
  }
  const auto n = static_cast<py::ssize_t>(corners.size());
  auto xy = new_array<float>({n, 2});
  auto responses = new_array<float>({n});
  float* pxy = xy.mutable_data();
  float* pr = responses.mutable_data();
  for (std::size_t i = 0; i < corners.size(); ++i) {
    // Column goes first: a corner at row 5, column 12 is stored as (12, 5).
    pxy[2 * i] = static_cast<float>(corners[i].col);
    pxy[2 * i + 1] = static_cast<float>(corners[i].row);
    pr[i] = corners[i].score;
  }
  return py::make_tuple(std::move(xy), std::move(responses));
}

// ---- OrbFeatures and orb_detect_and_compute -------------------------------------------------

struct PyOrbFeatures {
  // Strong references to finished arrays. The getters hand out these same arrays, so a change made
  // through one access is seen by the next.
  py::object keypoints_xy;
  py::object orientations;
  py::object descriptors;
  py::object octaves;
  // Stored separately so that len(), repr and the n getter need not inspect an array.
  std::size_t n = 0;
};

constexpr const char* kOrbFeaturesDoc =
    "ORB keypoints and descriptors: keypoints_xy (N, 2) float32 as (x, y),\n"
    "orientations (N,) float32 radians, descriptors (N, 32) uint8, octaves (N,)\n"
    "uint8 pyramid levels, and n = N.";

using OrbFeaturesClass = NativeClass<PyOrbFeatures>;

std::string orb_features_repr(const PyOrbFeatures& f) { return mivra::core::format("OrbFeatures(n={})", f.n); }

// Fills the sq_length slot, which is what makes len(features) work.
Py_ssize_t orb_features_len(PyObject* self) { return static_cast<Py_ssize_t>(OrbFeaturesClass::get(self).n); }

py::object orb_features_type() {
  // Wrapped in once so the class and its getters are set up a single time, and all results share
  // that type.
  return once([] {
    py::object cls = OrbFeaturesClass::define(
        {"zorvane.features.OrbFeatures",
         kOrbFeaturesDoc,
         false,
         {{Py_tp_repr, reinterpret_cast<void*>(&text_slot<OrbFeaturesClass, orb_features_repr>)},
          {Py_sq_length, reinterpret_cast<void*>(&orb_features_len)}}});
    // Builds one getter per array member. The member pointer is captured by value because the
    // outer call has ended by the time the getter runs, and the inner lambda returns by value,
    // giving Python a new reference to the stored array.
    const auto array_getter = [](py::object PyOrbFeatures::*member) {
      return [member](py::handle self) { return OrbFeaturesClass::get(self).*member; };
    };
    def_getter(cls, "keypoints_xy", nullptr, array_getter(&PyOrbFeatures::keypoints_xy));
    def_getter(cls, "orientations", nullptr, array_getter(&PyOrbFeatures::orientations));
    def_getter(cls, "descriptors", nullptr, array_getter(&PyOrbFeatures::descriptors));
    def_getter(cls, "octaves", nullptr, array_getter(&PyOrbFeatures::octaves));
    def_getter(cls, "n", nullptr, [](py::handle self) -> py::object { return py::int_(OrbFeaturesClass::get(self).n); });
    return cls;
  });
}

const Signature kOrbSig{"orb_detect_and_compute", {"image", "n_keypoints", "n_scales", "downscale"}, 1};
constexpr const char* kOrbDoc =
    "orb_detect_and_compute(image, n_keypoints=500, n_scales=8, downscale=1.2)\n--\n\n"
    "ORB keypoints and 256-bit descriptors of a uint8 (H, W) gray or (H, W, 3) RGB\n"
    "array over a scale pyramid of `n_scales` levels, each `downscale` times\n"
    "smaller than the previous one (larger for a downscale below 1). Returns an\n"
    "OrbFeatures.";

py::object orb_detect_and_compute(const Args& a) {
  mivra::features::orb::OrbDetector detector;
  detector.n_keypoints = a.get_or<std::uint64_t>(1, 500);
  detector.n_scales = a.get_or<std::uint64_t>(2, 8);
  detector.downscale = a.get_or<float>(3, 1.2f);
  // Checked before the image is touched, so bad parameters are reported without the cost of a gray
  // conversion.
  if (auto valid = detector.validate(); !valid) value_err(valid.error().message());
  const GrayInput input = gray_input(a[0]);
  const Gray& gray = input.gray;
  // A downscale below 1 grows the levels; one that no array could hold is
  // refused before any level is allocated.
  const auto sizes = mivra::features::orb::level_sizes(gray.width(), gray.height(), detector.n_scales,
                                                       detector.downscale);
  if (const auto big = mivra::features::orb::oversized_level(sizes)) dims_too_large({(*big)[1], (*big)[0], 1});

  // Declared outside the unlocked block so a failure is carried out as a value and turned into a
  // Python exception only when the lock is held again.
  std::expected<mivra::features::orb::OrbFeatures, mivra::image::ImageError> result;
  {
    ReleaseGil nogil;
    result = detector.detect_and_extract_u8(gray);
  }
  if (!result) to_pyerr(result.error());
  const auto& f = *result;
  const std::size_t n = f.size();
  const auto sn = static_cast<py::ssize_t>(n);
  auto xy = new_array<float>({sn, 2});
  auto angles = new_array<float>({sn});
  auto descriptors = new_array<std::uint8_t>({sn, static_cast<py::ssize_t>(kDescriptorBytes)});
  auto octaves = new_array<std::uint8_t>({sn});
  // An empty vector's data() may be null, and memcpy must not be given a null pointer even for
  // zero bytes. Without keypoints the arrays simply have length 0.
  if (n > 0) {
    // The native vectors are already packed the way NumPy lays out the arrays, so whole blocks are
    // copied. For 500 keypoints that is 4000 bytes of positions, 2000 of angles, 16000 of
    // descriptors and 500 of octaves.
    std::memcpy(xy.mutable_data(), f.keypoints_xy.data(), n * 2 * sizeof(float));
    std::memcpy(angles.mutable_data(), f.orientations.data(), n * sizeof(float));
    std::memcpy(descriptors.mutable_data(), f.descriptors.data(), n * kDescriptorBytes);
    std::memcpy(octaves.mutable_data(), f.octaves.data(), n);
  }
  return OrbFeaturesClass::wrap(
      PyOrbFeatures{std::move(xy), std::move(angles), std::move(descriptors), std::move(octaves), n});
}

// ---- match_descriptors ---------------------------------------------------------------------

const Signature kMatchSig{"match_descriptors",
                          {"descriptors1", "descriptors2", "max_distance", "cross_check", "max_ratio"}, 2};
constexpr const char* kMatchDoc =
    "match_descriptors(descriptors1, descriptors2, max_distance=None, cross_check=False, max_ratio=None)\n--\n\n"
    "Brute-force Hamming matching of uint8 (N, 32) descriptors: for every row of\n"
    "`descriptors1` the nearest row of `descriptors2` (the lowest index on ties),\n"
    "kept when its distance is at most `max_distance`, when it is mutual with\n"
    "`cross_check`, and when best / second-best < `max_ratio` (off at 1.0 or\n"
    "more). Returns an int64 (K, 2) array of (index1, index2) pairs.";

// Checks both arrays, copies their bytes, matches without the interpreter lock and writes the
// index pairs into a new array.
py::object match_descriptors(const Args& a) {
  const py::array d1 = a.array(0, NPY_UBYTE, 2);
  const py::array d2 = a.array(1, NPY_UBYTE, 2);
  mivra::features::matcher::MatchOptions options;
  // None and 0 differ: None sets no limit, while 0 keeps only identical descriptors.
  options.max_distance = a.get_or<std::optional<std::uint32_t>>(2, std::nullopt);
  options.cross_check = a.get_or<bool>(3, false);
  options.max_ratio = a.get_or<std::optional<float>>(4, std::nullopt);
  if (!is_c_contiguous(d1) || !is_c_contiguous(d2)) value_err("descriptor arrays must be C-contiguous");
  const auto s1 = array_shape(d1), s2 = array_shape(d2);
  // Both widths must be 32, since the matcher gets bare pointers with row counts and steps through
  // them in rows of kDescriptorBytes; a narrower array would be read past its end.
  if (s1[1] != kDescriptorBytes || s2[1] != kDescriptorBytes) {
    value_err(mivra::core::format("expected (N, 32) uint8 descriptors, got ({}, {}) and ({}, {})", s1[0], s1[1],
                                  s2[0], s2[1]));
  }
  const std::vector<std::uint8_t> query = copy_bytes(d1), train = copy_bytes(d2);
  std::vector<mivra::features::matcher::Match> matches;
  {
    ReleaseGil nogil;
    matches = mivra::features::matcher::match_descriptors(query.data(), s1[0], train.data(), s2[0],
                                                          kDescriptorBytes, options);
  }
  // With no matches this is a (0, 2) array and the loop below does not run, so callers can still
  // index its columns.
  auto out = new_array<std::int64_t>({static_cast<py::ssize_t>(matches.size()), 2});
  std::int64_t* p = out.mutable_data();
  for (std::size_t i = 0; i < matches.size(); ++i) {
    p[2 * i] = static_cast<std::int64_t>(matches[i].first);
    p[2 * i + 1] = static_cast<std::int64_t>(matches[i].second);
  }
  return out;
}

}  // namespace

void register_features(Entries& features) {
  // Creating the type here means it exists before orb_detect_and_compute can be called and has to
  // wrap a result in it.
  features.add("OrbFeatures", orb_features_type());
  features.def(kOrbSig, kOrbDoc, &orb_detect_and_compute);
  features.def(kFastSig, kFastDoc, &fast_detect);
  features.def(kMatchSig, kMatchDoc, &match_descriptors);
}

}  // namespace zorvane
