// zorvane.augmentations.ColorJitter: random brightness, contrast, saturation
// and hue of an 8-bit Image through the fused jitter kernel.
#include <array>
#include <vector>

#include "augmentations/common.hpp"
#include "mivra/imgproc/jitter/color_jitter.hpp"

namespace zorvane::augment {
namespace {

namespace jit = mivra::imgproc::jitter;
using mivra::core::format;

// Passed to the shared helpers, which put it in front of their error messages.
constexpr const char* kOwner = "ColorJitter";

// The index k means the same adjustment in ranges, kNeutral, values, kKeys and the numbers stored
// in order. Reordering one of them means reordering them all.
struct PyColorJitter : SampledParams {
  // brightness, contrast, saturation, hue
  std::array<Range, 4> ranges;
};
using JitterClass = NativeClass<PyColorJitter>;

// The value at which each adjustment does nothing (its range then is that
// single point, and sampling skips it).
constexpr std::array<double, 4> kNeutral = {0.0, 1.0, 1.0, 0.0};

// A kind that was not drawn keeps its neutral value and is absent from order. The sequence in
// order is the one handed to the kernel.
struct Jitter {
  std::array<double, 4> values = kNeutral;
  std::vector<std::uint8_t> order;
};

// Exact comparison is enough here: a constructor value of 0 makes both ends equal to the centre,
// and the -0.0 that arises for brightness and hue compares equal to 0.0.
bool active(const PyColorJitter& j, std::size_t k) {
  return !(j.ranges[k].lo == kNeutral[k] && j.ranges[k].hi == kNeutral[k]);
}

// Takes one draw per active adjustment in ascending k, then shuffles. This sequence decides what a
// given seed yields, so changing it changes seeded results. With only brightness and hue active,
// order starts as {0, 3} and may end as {3, 0}.
Jitter sample_jitter(const PyColorJitter& j) {
  for (std::size_t k = 0; k < 4; ++k) {
    // An infinite contrast passes the constructor as (0, inf) and is refused at this point because
    // its width is not finite. Neutral ranges are left out since nothing is drawn from them.
    if (active(j, k)) require_drawable(kOwner, j.ranges[k]);
  }
  ChaCha12& g = thread_generator();
  Jitter out;
  out.order.reserve(4);
  for (std::size_t k = 0; k < 4; ++k) {
    if (!active(j, k)) continue;
    out.values[k] = range_draw(g, j.ranges[k]);
    out.order.push_back(static_cast<std::uint8_t>(k));
  }
  // With fewer than two kinds there is nothing to permute, and the generator stays where the draws
  // left it.
  if (out.order.size() >= 2) g.shuffle(std::span<std::uint8_t>(out.order));
  return out;
}

constexpr const char* kKeys[4] = {"brightness", "contrast", "saturation", "hue"};

// The order travels as a bytes object with one byte per kind, which read_params turns back into
// the vector.
py::dict params_dict(const Jitter& p) {
  py::dict d;
  for (std::size_t k = 0; k < 4; ++k) d[kKeys[k]] = py::float_(p.values[k]);
  d["order"] = py::bytes(reinterpret_cast<const char*>(p.order.data()), p.order.size());
  return d;
}

// Needs all five keys, even for adjustments that order leaves out. The transform's own ranges are
// not consulted, so a dict sampled from one ColorJitter can be applied by another.
Jitter read_params(py::handle params) {
  Jitter p;
  for (std::size_t k = 0; k < 4; ++k) p.values[k] = dict_get_double(kOwner, params, kKeys[k]);
  p.order = from_py<std::vector<std::uint8_t>>(dict_get_object(kOwner, params, "order"));
  for (const std::uint8_t kind : p.order) {
    if (kind > 3) {
      runtime_err(format("ColorJitter: \"order\" holds the kind {}; the kinds are 0 (brightness), 1 (contrast), "
                         "2 (saturation) and 3 (hue)",
                         kind));
    }
  }
  return p;
}

const Signature kCtorSig{"ColorJitter", {"brightness", "contrast", "saturation", "hue"}, 0};

// Shows how one number becomes a range: brightness 0.4 gives (-0.4, 0.4), contrast 0.4 gives (0.6,
// 1.4), and contrast 1.5 gives (0, 2.5) because the lower end is clipped. Hue 0.6 raises, since
// its range would leave (-0.5, 0.5).
PyColorJitter construct(const Args& a) {
  std::array<double, 4> v{};
  for (std::size_t k = 0; k < 4; ++k) v[k] = a.get_or<double>(k, 0.0);
  PyColorJitter j{};
  j.ranges[0] = check_input(v[0], 0.0, std::pair{-1.0, 1.0});
  j.ranges[1] = check_input(v[1], 1.0, std::nullopt);
  j.ranges[2] = check_input(v[2], 1.0, std::nullopt);
  j.ranges[3] = check_input(v[3], 0.0, std::pair{-0.5, 0.5});
  j.last_params = py::none();
  return j;
}

std::string jitter_repr(const PyColorJitter& j) {
  return format("ColorJitter(brightness={}, contrast={}, saturation={}, hue={})", pair_text(j.ranges[0]),
                pair_text(j.ranges[1]), pair_text(j.ranges[2]), pair_text(j.ranges[3]));
}

py::object call(py::handle self, const Args& a) {
  PyColorJitter& j = JitterClass::get(self);
  // Held for the whole call, because last_params is replaced and the interpreter lock is released
  // midway, when another thread could reach this same transform.
  ExclusiveBorrow use(j.borrow);
  const ImageObject img = a.get<ImageObject>(0);
  const PyImageApi& s = img.state();
  SharedBorrow read(s);
  const auto params = params_arg(a, 1);
  const Jitter p = params ? read_params(*params) : sample_jitter(j);
  // Stored before the image is checked, so a call that is refused for its dtype has already
  // updated last_params.
  j.last_params = params_dict(p);

  ensure_host(s);
  require_u8(s.dtype, kOwner);
  const std::size_t n = byte_len(s.height, s.width, s.channels, Dtype::U8);
  // The memory starts without defined contents. When the kernel reports an error, it is dropped
  // unread.
  AlignedBytes out = AlignedBytes::uninitialized(n);
  const auto src = raw_bytes(s);  // borrowed while read without the lock
  const jit::JitterParams kp{p.values[0], p.values[1], p.values[2], p.values[3], p.order};
  std::expected<void, mivra::image::ImageError> result;
  {
    // The scope ends before to_pyerr and make_image, which work with Python state and need the
    // lock back.
    ReleaseGil nogil;
    result = jit::color_jitter_u8(src, {out.data(), n}, s.height, s.width, s.channels, kp);
  }
  if (!result) to_pyerr(result.error());
  return make_image(
      PyImageApi(Backing(std::move(out)), s.mode, s.height, s.width, s.channels, nullptr, Dtype::U8, s.color_space));
}

constexpr const char* kDoc =
    "ColorJitter(brightness=0.0, contrast=0.0, saturation=0.0, hue=0.0)\n--\n\n"
    "Randomly change brightness, contrast, saturation, and hue.\n\nAll four operations are fused into a single pass "
    "over the pixel data,\navoiding intermediate allocations.\n\nUse ``sample()`` to pre-generate parameters (e.g. "
    "to apply the same\njitter to an image and its mask), and ``last_params`` to inspect\nwhat was applied.";

}  // namespace

void define_color_jitter(Entries& entries) {
  py::object cls = JitterClass::define(
      {"zorvane.augmentations.ColorJitter", kDoc, false, {{Py_tp_repr, reinterpret_cast<void*>(&shared_repr<JitterClass, jitter_repr>)}}},
      &kCtorSig, &construct);
  def_method(cls, {"sample", {}, 0},
             "sample($self)\n--\n\nDraw a params dict {\"brightness\", \"contrast\", \"saturation\", \"hue\", "
             "\"order\"} without applying it.",
             [](py::handle self, const Args&) -> py::object {
               PyColorJitter& j = JitterClass::get(self);
               // A shared borrow is enough, as sampling advances the thread's generator but leaves
               // last_params alone.
               SharedBorrow use(j.borrow);
               return params_dict(sample_jitter(j));
             });
  def_method(cls, {"__call__", {"img", "params"}, 1},
             "__call__($self, img, params=None)\n--\n\nApply the jitter (drawn, or from a params dict) to a uint8 "
             "Image; returns a new Image.",
             &call);
  def_getter(cls, "last_params", "The params dict of the latest call, or None.", [](py::handle self) -> py::object {
    PyColorJitter& j = JitterClass::get(self);
    SharedBorrow use(j.borrow);
    return j.last_params;
  });
  entries.add("ColorJitter", cls);
}

}  // namespace zorvane::augment
