// Image.box_blur, gaussian_blur, colormap, the photometric adjustments
// (brightness, contrast, saturation, hue), normalize and
// resize_normalize_to_tensor. All of them work on uint8 images only.
#include <pybind11/pybind11.h>

#include <array>
#include <string>

#include "frame/binding.hpp"
#include "image/image.hpp"
#include "image/image_members.hpp"
#include "image/image_ops.hpp"
#include "mivra/imgproc/adjust/adjust.hpp"
#include "mivra/imgproc/color/colormap.hpp"
#include "mivra/imgproc/enhance/enhance.hpp"
#include "mivra/imgproc/filter/gaussian_blur.hpp"
#include "mivra/imgproc/normalize/normalize.hpp"
#include "mivra/imgproc/resize/fused.hpp"

namespace zorvane {

namespace mi = mivra::image;
namespace adj = mivra::imgproc::adjust;
using mivra::core::format;

namespace {

// The checks every method makes after converting its arguments.
void prologue(const PyImageApi& s, std::string_view name) {
  // The host check runs before the dtype check, so an image that fails both is reported by
  // ensure_host. The name goes to require_u8, so each method passes its own Python name.
  ensure_host(s);
  require_u8(s.dtype, name);
}

// A method body on the borrowed state of `self`.
template <typename F>
py::object on_state(py::handle self, F&& body) {
  // The body is called before this function returns, so method lambdas may capture their converted
  // arguments by reference. The borrow is a local that outlives that call, which keeps the image
  // borrowed even while a kernel runs with the interpreter lock released.
  const PyImageApi& s = self_state(self);
  SharedBorrow borrow(s);
  return body(s);
}

// A new owned image like `s` whose bytes are written by fill(src, dst, n).
template <typename Fill>
py::object mapped_bytes(const PyImageApi& s, Fill&& fill) {
  // The output is sized for one byte per sample and shares the source's shape, so n covers both
  // buffers. That holds only for uint8 images, hence prologue must have run first. fill runs with
  // the interpreter lock held.
  const auto src = raw_bytes(s);
  AlignedBytes out = AlignedBytes::zeroed(byte_len(s.height, s.width, s.channels, Dtype::U8));
  fill(src.data(), out.data(), src.size());
  return make_image(owned_like(s, std::move(out), s.height, s.width, s.channels));
}

py::object box_blur(py::handle self, const Args& a) {
  // The kernel size is converted before the image is borrowed, so a bad argument fails without
  // touching it. The one value serves both axes.
  const auto k = a.get_or<std::uint64_t>(0, 3);
  return on_state(self, [&](const PyImageApi& s) {
    prologue(s, "box_blur");
    // Channel counts other than 3 are not an error: the caller gets clone_handle(s) with no blur
    // applied.
    if (s.channels != 3) return make_image(clone_handle(s));
    const auto src = view_of<std::uint8_t, 3>(s);
    // run_into_owned allocates the destination, releases the lock around the lambda and turns the
    // error it returns into a Python exception. The lambda must therefore return the kernel's
    // result and must not touch Python objects.
    return make_image(run_into_owned<std::uint8_t, 3>(s.width, s.height, s.mode, s.color_space, [&](auto& dst) {
      return mivra::imgproc::filter::box_blur_u8<3>(src, dst, {k, k});
    }));
  });
}

py::object gaussian_blur(py::handle self, const Args& a) {
  const auto k = a.get_or<std::uint64_t>(0, 3);
  // Sigma arrives as a Python double and is narrowed once here; the kernel gets the same float for
  // both axes.
  const auto sigma = static_cast<float>(a.get_or<double>(1, 1.0));
  return on_state(self, [&](const PyImageApi& s) {
    prologue(s, "gaussian_blur");
    if (s.channels != 3) return make_image(clone_handle(s));
    const auto src = view_of<std::uint8_t, 3>(s);
    return make_image(run_into_owned<std::uint8_t, 3>(s.width, s.height, s.mode, s.color_space, [&](auto& dst) {
      return mivra::imgproc::filter::gaussian_blur_u8<3>(src, dst, {k, k}, {sigma, sigma});
    }));
  });
}

py::object colormap(py::handle self, const Args& a) {
  namespace cm = mivra::imgproc::color::colormap;
  // The name is copied into a std::string while the arguments are converted, but it is looked up
  // only after the image checks. A 3-channel image with an unknown name thus reports the channel
  // count, not the name.
  const auto name = a.get<std::string>(0);
  return on_state(self, [&](const PyImageApi& s) {
    prologue(s, "colormap");
    if (s.channels != 1) value_err(format("colormap() requires a single-channel image, got {} channels", s.channels));
    const auto map = cm::parse_colormap(name);
    if (!map) {
      // This list of names is repeated in kColormapDoc, so a change to one needs the same change
      // in the other.
      value_err(format(
          "unknown colormap '{}'; valid names: autumn, bone, jet, winter, rainbow, ocean, summer, spring, cool, hsv, "
          "pink, hot, parula, magma, inferno, plasma, viridis, cividis, twilight, turbo, deepgreen",
          name));
    }
    const auto src = view_of<std::uint8_t, 1>(s);
    // One channel goes in and three come out, so mode and colour space are given explicitly;
    // copying them from s would describe the single-channel source.
    return make_image(run_into_owned<std::uint8_t, 3>(s.width, s.height, "RGB", mi::ColorSpace::Rgb, [&](auto& dst) {
      return cm::apply_colormap(src, dst, *map);
    }));
  });
}

py::object adjust_brightness(py::handle self, const Args& a) {
  const auto factor = a.get<double>(0);
  return on_state(self, [&](const PyImageApi& s) {
    prologue(s, "adjust_brightness");
    // The factor is a fraction of the full 8-bit range: 0.2 becomes a delta of 51, and -0.2
    // becomes -51.
    const float delta = static_cast<float>(factor) * 255.0f;
    const std::int32_t offset = mivra::imgproc::enhance::brightness_offset(delta);
    // The offset is worked out once and applied to a flat run of n bytes. The kernel is given no
    // channel count, so it treats a fourth channel like the others.
    return mapped_bytes(s, [&](const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
      mivra::imgproc::enhance::adjust_brightness(src, dst, n, offset);
    });
  });
}

py::object adjust_contrast(py::handle self, const Args& a) {
  const auto factor = a.get<double>(0);
  return on_state(self, [&](const PyImageApi& s) {
    prologue(s, "adjust_contrast");
    // Like brightness, contrast works on the flat byte run and accepts any channel count.
    return mapped_bytes(s, [&](const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
      adj::adjust_contrast(src, dst, n, factor);
    });
  });
}

py::object adjust_saturation(py::handle self, const Args& a) {
  const auto factor = a.get<double>(0);
  return on_state(self, [&](const PyImageApi& s) {
    prologue(s, "adjust_saturation");
    if (s.channels != 3) return make_image(clone_handle(s));
    return mapped_bytes(s, [&](const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
      // This kernel counts pixels, not bytes, hence n / 3. The division is exact because only
      // 3-channel images get here: a 2 x 2 image has 12 bytes and passes 4.
      adj::adjust_saturation(src, dst, n / 3, static_cast<float>(factor));
    });
  });
}

py::object adjust_hue(py::handle self, const Args& a) {
  const auto factor = a.get<double>(0);
  return on_state(self, [&](const PyImageApi& s) {
    prologue(s, "adjust_hue");
    // A factor of exactly zero takes the same shortcut as an unsupported channel count, so no
    // conversion work is done for an unchanged hue.
    if (factor == 0.0 || s.channels != 3) return make_image(clone_handle(s));
    return mapped_bytes(s, [&](const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
      adj::adjust_hue(src, dst, n / 3, static_cast<float>(factor));
    });
  });
}

py::object normalize(py::handle self, const Args& a) {
  const auto mean = a.get<TupleOf<float, 3>>(0);
  const auto std = a.get<TupleOf<float, 3>>(1);
  return on_state(self, [&](const PyImageApi& s) -> py::object {
    prologue(s, "normalize");
    std::array<float, 3> scale{}, bias{};
    // Folds (x / 255 - mean) / std into one multiply and one add per sample, x * scale + bias, as
    // 0.003921569 is about 1/255. With mean 0.5 and std 0.5, r is 2, scale about 0.00784 and bias
    // -1, so 0 maps to -1 and 255 to about 1.
    for (std::size_t i = 0; i < 3; ++i) {
      const float r = 1.0f / std[i];
      scale[i] = r * 0.003921569f;
      bias[i] = -(mean[i] * r);
    }
    // The element count is checked together with the float size before the array is allocated. The
    // same n then bounds the span and the loop below.
    const std::size_t n = checked_numel({s.height, s.width, s.channels}, sizeof(float));
    // The result is a NumPy array in the source's (H, W, C) order, not an Image;
    // resize_normalize_to_tensor is the one that returns an Image with planar data.
    py::array_t<float> out({s.height, s.width, s.channels});
    float* dst = out.mutable_data();
    const auto src = raw_bytes(s);
    if (s.channels == 3) {
      // The kernel takes the pixel count next to the sample span, so the third argument is height
      // * width rather than n.
      mivra::imgproc::normalize::normalize_rgb_u8(src, std::span<float>(dst, n), s.height * s.width, scale, bias);
      return out;
    }
    const std::size_t c = s.channels;
    for (std::size_t j = 0; j < n; ++j) {
      // Samples are interleaved, so j % c is the channel. Channels past the third have no mean or
      // std and are only scaled to 0..1: with c = 4, j = 7 gives i = 3, and a value of 255 becomes
      // about 1. If c is 0, n is 0 too and the modulo is never reached.
      const std::size_t i = j % c;
      const float x = src[j];
      dst[j] = i < 3 ? x * scale[i] + bias[i] : x * 0.003921569f;
    }
    return out;
  });
}

py::object resize_normalize_to_tensor(py::handle self, const Args& a) {
  const auto width = a.get<std::uint64_t>(0);
  const auto height = a.get<std::uint64_t>(1);
  const auto mean = a.get<std::array<float, 3>>(2);
  const auto std = a.get<std::array<float, 3>>(3);
  return on_state(self, [&](const PyImageApi& s) {
    prologue(s, "resize_normalize_to_tensor");
    if (s.channels != 3) value_err(format("expected 3 channels (RGB), got {}", s.channels));
    if (width == 0 || height == 0) value_err("target width and height must be > 0");
    mivra::imgproc::resize::NormalizeParams params{};
    for (std::size_t c = 0; c < 3; ++c) {
      // The same folding as in normalize, with the 255 inside the divisor. For mean 0.5 and std
      // 0.25, scale is about 0.0157 and bias -2, so a sample of 255 becomes 4 - 2 = 2.
      params.scale[c] = 1.0f / (std[c] * 255.0f);
      params.bias[c] = -mean[c] / std[c];
    }
    // The channel comes first because the output is three planes of height x width. count is in
    // floats; the byte size below relies on this check.
    const std::size_t count = checked_numel({3, height, width}, sizeof(float));
    AlignedBytes out = AlignedBytes::zeroed(count * sizeof(float));
    const auto src = raw_bytes(s);
    std::expected<void, mi::ImageError> result;
    {
      // The inner scope takes the lock back before result is examined, since raising a Python
      // exception needs it. The input stays borrowed throughout by on_state.
      ReleaseGil nogil;
      result = mivra::imgproc::resize::resize_normalize_to_tensor_u8_to_f32_bilinear(
          src, s.width, s.height, std::span<float>(reinterpret_cast<float*>(out.data()), count), width, height, params);
    }
    if (!result) to_pyerr(result.error());
    // The buffer is moved into the image only after the kernel succeeded; on an error the raise
    // above lets out free it. Height and width are the target's, while the colour space is the
    // source's.
    return make_image(PyImageApi(Backing(std::move(out)), "RGBf", 3, height, width, nullptr, Dtype::F32, s.color_space));
  });
}

// The first line up to the "--" marker follows the CPython convention for a text signature in a
// docstring, so parameter names here should match those registered below.
constexpr const char* kColormapDoc =
    "colormap($self, colormap)\n--\n\n"
    "Apply a colormap to a single-channel (L) image, producing an RGB image.\n\nAccepts any of the 21 OpenCV "
    "colormap names (case-insensitive):\n``autumn``, ``bone``, ``jet``, ``winter``, ``rainbow``, ``ocean``,\n"
    "``summer``, ``spring``, ``cool``, ``hsv``, ``pink``, ``hot``,\n``parula``, ``magma``, ``inferno``, ``plasma``, "
    "``viridis``,\n``cividis``, ``twilight``, ``turbo``, ``deepgreen``.\n\nOn aarch64 the LUT lookup is "
    "NEON-accelerated (16 px/iter).";

constexpr const char* kTensorDoc =
    "resize_normalize_to_tensor($self, width, height, mean, std)\n--\n\n"
    "Fused **resize + per-channel normalize + HWC→CHW** into an owned float32\ntensor `Image`, for **any** target "
    "size. General bilinear (NEON/AVX2\nvectorized, single pass); exact 2× downscale takes a faster fused box "
    "path.\n\nThe whole path is copy-free: the input numpy buffer is borrowed in place,\nthe `(3, height, width)` "
    "output is allocated once and written directly, and\nthe returned `Image` wraps that same buffer. Use "
    "`.numpy()` for a zero-copy\nview and `.data_ptr` for the host address to hand to an external library.\n\n"
    "`mean`/`std` are per-channel in `[0, 1]` (PyTorch convention); the output is\n`(x/255 − mean) / std`. Input "
    "must be `(H, W, 3)` uint8, C-contiguous.";

}  // namespace

// The number closing each signature is how many leading arguments are required. It must agree with
// the bodies: get for required ones, get_or for the rest, as with the 0 for both blurs.
void image_filter_members(ImageMembers& m) {
  m.method({"resize_normalize_to_tensor", {"width", "height", "mean", "std"}, 4}, kTensorDoc,
           &resize_normalize_to_tensor);
  // The defaults shown in this text are not used by the code; they repeat the get_or values in
  // gaussian_blur and must be changed together with them.
  m.method({"gaussian_blur", {"kernel_size", "sigma"}, 0},
           "gaussian_blur($self, kernel_size=3, sigma=1.0)\n--\n\nApply Gaussian blur. 8-bit only.", &gaussian_blur);
  m.method({"box_blur", {"kernel_size"}, 0}, "box_blur($self, kernel_size=3)\n--\n\nApply box blur. 8-bit only.",
           &box_blur);
  m.method({"adjust_brightness", {"factor"}, 1},
           "adjust_brightness($self, factor)\n--\n\nAdjust brightness. Factor is additive in [0,1] range. 8-bit only.",
           &adjust_brightness);
  m.method({"adjust_contrast", {"factor"}, 1},
           "adjust_contrast($self, factor)\n--\n\n"
           "Adjust contrast. factor=1.0 is identity, >1 increases contrast. 8-bit only.",
           &adjust_contrast);
  m.method({"adjust_saturation", {"factor"}, 1},
           "adjust_saturation($self, factor)\n--\n\n"
           "Adjust saturation. factor=1.0 is identity, 0.0 is grayscale. 8-bit only.",
           &adjust_saturation);
  m.method({"adjust_hue", {"factor"}, 1},
           "adjust_hue($self, factor)\n--\n\nAdjust hue. factor is in [-0.5, 0.5], fraction of hue wheel. 8-bit only.",
           &adjust_hue);
  m.method({"normalize", {"mean", "std"}, 2},
           "normalize($self, mean, std)\n--\n\n"
           "Normalize image to float32 using mean and std per channel. 8-bit only.",
           &normalize);
  m.method({"colormap", {"colormap"}, 1}, kColormapDoc, &colormap);
}

}  // namespace zorvane
