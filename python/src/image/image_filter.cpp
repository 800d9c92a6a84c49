// Filters and photometric adjustments of the Image class: box and Gaussian
// blur, colormap, brightness, contrast, saturation, hue, normalize and the
// fused resize-normalize-to-tensor. All are 8-bit only.
#include <pybind11/pybind11.h>

#include "image/image_ops_common.hpp"
#include "mivra/imgproc/color/colormap.hpp"
#include "mivra/imgproc/enhance/enhance.hpp"
#include "mivra/imgproc/filter/gaussian_blur.hpp"
#include "mivra/imgproc/jitter/adjust.hpp"
#include "mivra/imgproc/normalize/normalize.hpp"
#include "mivra/imgproc/resize/fused.hpp"

namespace zorvane {

using mivra::core::format;
using namespace image_ops;
namespace jitter = mivra::imgproc::jitter;
namespace filter = mivra::imgproc::filter;

namespace {

// Host check and the 8-bit gate with the method's name.
void prologue(const PyImageApi& s, const char* name) {
  // Each operation below calls this before it touches pixels, because their views and spans read
  // the buffer as host uint8 samples.
  ensure_host(s);
  require_u8(s.dtype, name);
}

// A new owned uint8 image with the source's layout, mode and tag whose bytes
// `fill(src, dst)` writes.
template <typename Fill>
PyImageApi same_layout(const PyImageApi& s, Fill&& fill) {
  // With one byte per sample, `n` is both the byte size and the sample count, so `src` and `dst`
  // have equal length. The source must already have passed prologue.
  const std::size_t n = byte_len(s.height, s.width, s.channels, Dtype::U8);
  AlignedBytes bytes = AlignedBytes::zeroed(n);
  fill(samples<std::uint8_t>(s), std::span<std::uint8_t>(bytes.data(), n));
  return owned_state(std::move(bytes), s.mode, s.height, s.width, s.channels, Dtype::U8, s.color_space);
}

// Shared frame of both blurs: `run` receives typed three-channel views and returns the filter's
// status. An image with another channel count comes back as a clone, and `run`, with its kernel
// size, is then never looked at.
template <typename Blur>
PyImageApi blur(const PyImageApi& s, const char* name, Blur&& run) {
  prologue(s, name);
  if (s.channels != 3) return clone_handle(s);
  const auto src = view_of<std::uint8_t, 3>(s);
  return owned_result<3, std::uint8_t>(s, s.mode, s.color_space, Dtype::U8,
                                       [&](mi::Image<std::uint8_t, 3>& dst) { return run(src, dst); });
}

// Turns one channel into three through a named map. The result is labelled "RGB" and Rgb whatever
// the source's own mode and tag were.
PyImageApi colormap(const PyImageApi& s, const std::string& name) {
  prologue(s, "colormap");
  if (s.channels != 1) value_err(format("colormap() requires a single-channel image, got {} channels", s.channels));
  namespace cm = mivra::imgproc::color::colormap;
  const auto map = cm::parse_colormap(name);
  if (!map) {
    // The list of names is built only on failure, from the same table the library exports, so the
    // message follows that table when maps are added.
    std::string names;
    for (const auto& entry : cm::kColormapNames) {
      if (!names.empty()) names += ", ";
      names += entry.name;
    }
    value_err(format("unknown colormap '{}'; valid names: {}", name, names));
  }
  const auto src = view_of<std::uint8_t, 1>(s);
  return owned_result<3, std::uint8_t>(s, "RGB", mi::ColorSpace::Rgb, Dtype::U8,
                                       [&](mi::Image<std::uint8_t, 3>& dst) { return cm::apply_colormap(src, dst, *map); });
}

PyImageApi adjust_brightness(const PyImageApi& s, double factor) {
  prologue(s, "adjust_brightness");
  // The factor is a fraction of the full 8-bit range: 0.2 gives a delta of 51, and -0.2 gives -51.
  // brightness_offset turns it into the integer that is applied to the whole buffer.
  const float delta = static_cast<float>(factor) * 255.0f;
  const std::int32_t offset = mivra::imgproc::enhance::brightness_offset(delta);
  return same_layout(s, [&](auto src, auto dst) {
    mivra::imgproc::enhance::adjust_brightness(src.data(), dst.data(), src.size(), offset);
  });
}

// Reads the source twice: first to sum its bytes, then to map each byte through the table. Sum and
// sample count go in together, so the table depends on the whole image and cannot be reused for
// another one.
PyImageApi adjust_contrast(const PyImageApi& s, double factor) {
  prologue(s, "adjust_contrast");
  return same_layout(s, [&](auto src, auto dst) {
    jitter::apply_table(src, dst, jitter::contrast_table(jitter::byte_sum(src), src.size(), factor));
  });
}

PyImageApi adjust_saturation(const PyImageApi& s, double factor) {
  prologue(s, "adjust_saturation");
  // Saturation needs three colour channels to work on, so other layouts are cloned unchanged.
  if (s.channels != 3) return clone_handle(s);
  return same_layout(s, [&](auto src, auto dst) { jitter::adjust_saturation_rgb(src, dst, static_cast<float>(factor)); });
}

PyImageApi adjust_hue(const PyImageApi& s, double factor) {
  prologue(s, "adjust_hue");
  // A zero shift skips the pixel work and gives an exact copy. The comparison is also true for
  // -0.0.
  if (factor == 0.0 || s.channels != 3) return clone_handle(s);
  return same_layout(s, [&](auto src, auto dst) { jitter::adjust_hue_rgb(src, dst, static_cast<float>(factor)); });
}

// Returns a NumPy float array of shape (height, width, channels), not an Image. Division by 255,
// the mean and the standard deviation are folded into one scale and one bias per channel, so each
// sample needs only a multiplication and an addition.
py::object normalize(const PyImageApi& s, const std::array<float, 3>& mean, const std::array<float, 3>& std_dev) {
  prologue(s, "normalize");
  std::array<float, 3> scale{}, bias{};
  // Mean and std have three entries, which caps the loop. A one-channel image uses only the first;
  // the other entries of scale and bias stay zero.
  for (std::size_t i = 0; i < std::min<std::size_t>(s.channels, 3); ++i) {
    const float r = 1.0f / std_dev[i];
    // The constant is 1/255 in float precision. With mean 0.5 and std 0.5, r is 2, the scale is
    // about 0.00784 and the bias is -1, so byte 0 maps to -1 and byte 255 to about 1.
    scale[i] = r * 0.003921569f;
    bias[i] = -(mean[i] * r);
  }
  const std::size_t shape[3] = {s.height, s.width, s.channels};
  py::object out = detail::new_array(NPY_FLOAT, shape, false);
  const auto src = samples<std::uint8_t>(s);
  // One float per source sample, which matches the shape the array was created with.
  const std::span<float> dst(static_cast<float*>(array_data(out)), src.size());
  // The RGB kernel is given the number of pixels, while the general one is given the channel
  // count: 640 by 480 passes 307200, not 921600.
  if (s.channels == 3) {
    mivra::imgproc::normalize::normalize_rgb_u8(src, dst, s.height * s.width, scale, bias);
  } else {
    mivra::imgproc::normalize::normalize_any(src, dst, s.channels, scale, bias);
  }
  return out;
}

// Resizes, normalizes and reorders to channel-first in a single kernel call. All checks and the
// allocation come first, so the kernel gets a non-empty target and an output span of exactly the
// right length.
PyImageApi resize_normalize_to_tensor(const PyImageApi& s, std::size_t width, std::size_t height,
                                      const std::array<float, 3>& mean, const std::array<float, 3>& std_dev) {
  prologue(s, "resize_normalize_to_tensor");
  if (s.channels != 3) value_err(format("expected 3 channels (RGB), got {}", s.channels));
  if (width == 0 || height == 0) value_err("target width and height must be > 0");
  mivra::imgproc::resize::NormalizeParams params{};
  for (std::size_t c = 0; c < 3; ++c) {
    // The same mapping as in normalize, written per byte value. With mean 0.5 and std 0.25 the
    // scale is 1/63.75 and the bias is -2, so byte 255 becomes 4 - 2 = 2, equal to (1 - 0.5) /
    // 0.25.
    params.scale[c] = 1.0f / (std_dev[c] * 255.0f);
    params.bias[c] = -mean[c] / std_dev[c];
  }
  // Counts floats, not bytes, and is validated for 4-byte elements before the multiplication
  // below. A 224 by 224 target gives 3 * 224 * 224 = 150528 floats, or 602112 bytes.
  const std::size_t count = checked_numel({3, height, width}, 4);
  AlignedBytes bytes = AlignedBytes::zeroed(count * 4);
  const auto src = samples<std::uint8_t>(s);
  const std::span<float> out(reinterpret_cast<float*>(bytes.data()), count);
  // The lambda uses only spans, sizes and parameters prepared above and no Python object; keep it
  // so. It captures by reference, and `bytes` is moved away only after the call. The kernel takes
  // width before height, the reverse of the shape order.
  run_released([&] {
    return mivra::imgproc::resize::resize_normalize_to_tensor_u8_to_f32_bilinear(src, s.width, s.height, out, width,
                                                                                  height, params);
  });
  // The tensor is channel-first, so the state's height, width and channels fields hold 3, the
  // target height and the target width. For a target 640 wide and 480 high that is (3, 480, 640),
  // and code that reads `channels` will see 640.
  return owned_state(std::move(bytes), "RGBf", 3, height, width, Dtype::F32, s.color_space);
}

// A method that converts `factor` first, then maps the state under a shared borrow.
MethodBody factor_method(PyImageApi (*op)(const PyImageApi&, double)) {
  // Captures a plain function pointer, so the operations registered through it must have exactly
  // this signature. The factor stays double here, and each operation decides for itself whether to
  // narrow it to float.
  return [op](py::handle self, const Args& a) -> py::object {
    const auto factor = a.get<double>(0);
    const PyImageApi& s = self_state(self);
    SharedBorrow borrow(s);
    return make_image(op(s, factor));
  };
}

// The names are written out by hand, unlike those in the error message of colormap, so this text
// and its count need an edit when the table changes.
constexpr const char* kColormapDoc =
    "colormap($self, colormap)\n--\n\n"
    "Apply a colormap to a single-channel (L) image, producing an RGB image.\n\nAccepts any of the 21 OpenCV "
    "colormap names (case-insensitive):\n``autumn``, ``bone``, ``jet``, ``winter``, ``rainbow``, ``ocean``,\n"
    "``summer``, ``spring``, ``cool``, ``hsv``, ``pink``, ``hot``,\n``parula``, ``magma``, ``inferno``, ``plasma``, "
    "``viridis``,\n``cividis``, ``twilight``, ``turbo``, ``deepgreen``.\n\nOn aarch64 the LUT lookup is "
    "NEON-accelerated (16 px/iter).";

// The literal is split before "CHW" on purpose: C is a hex digit, and joined to the escape in
// front of it, it would be read as part of that escape.
constexpr const char* kTensorDoc =
    "resize_normalize_to_tensor($self, width, height, mean, std)\n--\n\n"
    "Fused **resize + per-channel normalize + HWC\xE2\x86\x92" "CHW** into an owned float32\ntensor `Image`, for **any** "
    "target size. General bilinear (NEON/AVX2\nvectorized, single pass); exact 2\xC3\x97 downscale takes a faster "
    "fused box path.\n\nThe whole path is copy-free: the input numpy buffer is borrowed in place,\nthe `(3, height, "
    "width)` output is allocated once and written directly, and\nthe returned `Image` wraps that same buffer. Use "
    "`.numpy()` for a zero-copy\nview and `.data_ptr` for the host address to hand to an external library.\n\n"
    "`mean`/`std` are per-channel in `[0, 1]` (PyTorch convention); the output is\n`(x/255 \xE2\x88\x92 mean) / std`. "
    "Input must be `(H, W, 3)` uint8, C-contiguous.";

}  // namespace

void image_filter_members(ImageMembers& m) {
  m.method({"resize_normalize_to_tensor", {"width", "height", "mean", "std"}, 4}, kTensorDoc,
           [](py::handle self, const Args& a) -> py::object {
             // The arguments are converted in signature order before the borrow, so the first bad
             // one decides the error.
             const auto width = a.get<std::size_t>(0);
             const auto height = a.get<std::size_t>(1);
             const auto mean = a.get<std::array<float, 3>>(2);
             const auto std_dev = a.get<std::array<float, 3>>(3);
             const PyImageApi& s = self_state(self);
             SharedBorrow borrow(s);
             return make_image(resize_normalize_to_tensor(s, width, height, mean, std_dev));
           });
  m.method({"gaussian_blur", {"kernel_size", "sigma"}, 0},
           "gaussian_blur($self, kernel_size=3, sigma=1.0)\n--\n\nApply Gaussian blur. 8-bit only.",
           [](py::handle self, const Args& a) -> py::object {
             // One kernel size and one sigma serve both axes, so the filter window is square.
             // Omitted arguments fall back to 3 and 1.0, the defaults shown in the signature text.
             const auto k = a.get_or<std::size_t>(0, 3);
             const auto sigma = static_cast<float>(a.get_or<double>(1, 1.0));
             const PyImageApi& s = self_state(self);
             SharedBorrow borrow(s);
             // Capturing `k` and `sigma` by reference is fine because blur runs the callable
             // before it returns.
             return make_image(blur(s, "gaussian_blur", [&](const auto& src, auto& dst) {
               return filter::gaussian_blur_u8<3>(src, dst, {k, k}, {sigma, sigma});
             }));
           });
  m.method({"box_blur", {"kernel_size"}, 0}, "box_blur($self, kernel_size=3)\n--\n\nApply box blur. 8-bit only.",
           [](py::handle self, const Args& a) -> py::object {
             const auto k = a.get_or<std::size_t>(0, 3);
             const PyImageApi& s = self_state(self);
             SharedBorrow borrow(s);
             return make_image(blur(s, "box_blur", [&](const auto& src, auto& dst) {
               return filter::box_blur_u8<3>(src, dst, {k, k});
             }));
           });
  m.method({"adjust_brightness", {"factor"}, 1},
           "adjust_brightness($self, factor)\n--\n\nAdjust brightness. Factor is additive in [0,1] range. 8-bit only.",
           factor_method(&adjust_brightness));
  m.method({"adjust_contrast", {"factor"}, 1},
           "adjust_contrast($self, factor)\n--\n\n"
           "Adjust contrast. factor=1.0 is identity, >1 increases contrast. 8-bit only.",
           factor_method(&adjust_contrast));
  m.method({"adjust_saturation", {"factor"}, 1},
           "adjust_saturation($self, factor)\n--\n\n"
           "Adjust saturation. factor=1.0 is identity, 0.0 is grayscale. 8-bit only.",
           factor_method(&adjust_saturation));
  m.method({"adjust_hue", {"factor"}, 1},
           "adjust_hue($self, factor)\n--\n\nAdjust hue. factor is in [-0.5, 0.5], fraction of hue wheel. 8-bit only.",
           factor_method(&adjust_hue));
  // The body returns the array from normalize directly; make_image is for states, and this
  // operation has none to wrap.
  m.method({"normalize", {"mean", "std"}, 2},
           "normalize($self, mean, std)\n--\n\nNormalize image to float32 using mean and std per channel. 8-bit only.",
           [](py::handle self, const Args& a) -> py::object {
             const auto mean = a.get<TupleOf<float, 3>>(0);
             const auto std_dev = a.get<TupleOf<float, 3>>(1);
             const PyImageApi& s = self_state(self);
             SharedBorrow borrow(s);
             return normalize(s, mean.items, std_dev.items);
           });
  m.method({"colormap", {"colormap"}, 1}, kColormapDoc, [](py::handle self, const Args& a) -> py::object {
    // Copied into a std::string, so the name no longer depends on the Python argument when
    // colormap parses it or quotes it in an error.
    const auto name = a.get<std::string>(0);
    const PyImageApi& s = self_state(self);
    SharedBorrow borrow(s);
    return make_image(colormap(s, name));
  });
}

}  // namespace zorvane
