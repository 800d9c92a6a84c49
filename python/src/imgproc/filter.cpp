// zorvane.imgproc.gaussian_blur, box_blur, sobel, median_blur and
// bilateral_filter: NumPy arrays or Images (an Image in gives an Image out),
// kernels run with the interpreter lock released.
#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include "frame/binding.hpp"
#include "mivra/imgproc/filter/bilateral.hpp"
#include "mivra/imgproc/filter/gaussian_blur.hpp"
#include "mivra/imgproc/filter/kernels.hpp"
#include "mivra/imgproc/filter/median.hpp"
#include "mivra/imgproc/filter/separable_filter.hpp"

namespace zorvane {
namespace {

namespace flt = mivra::imgproc::filter;
using mivra::image::Image;
using mivra::image::ImageError;
using KernelSize = std::pair<std::size_t, std::size_t>;

// The position of each name is the index the body reads, so 1 is `kernel_size` and 2 is `sigma` in
// gaussian_blur. The trailing number counts the arguments a caller must pass, here all three.
const Signature kGaussianSig{"gaussian_blur", {"image", "kernel_size", "sigma"}, 3};
constexpr const char* kGaussianDoc =
    "gaussian_blur(image, kernel_size, sigma)\n--\n\n"
    "Gaussian blur.\n"
    "\n"
    "`image` is a uint8 (H, W, C) array (C = 1, 3 or 4) or an Image; `kernel_size`\n"
    "is (kx, ky) and `sigma` (sx, sy), the first of each along rows. A zero size\n"
    "is derived from its sigma, a zero sigma from its size.";
const Signature kBoxSig{"box_blur", {"image", "kernel_size"}, 2};
constexpr const char* kBoxDoc =
    "box_blur(image, kernel_size)\n--\n\n"
    "Box blur.\n"
    "\n"
    "`image` is a uint8 (H, W, C) array (C = 1, 3 or 4) or an Image; `kernel_size`\n"
    "is (kx, ky), both odd.";
// Only `image` is required. The default of 3 is applied by get_or in sobel and merely repeated in
// the doc text, so both have to change together.
const Signature kSobelSig{"sobel", {"image", "kernel_size"}, 1};
constexpr const char* kSobelDoc =
    "sobel(image, kernel_size=3)\n--\n\n"
    "Sobel gradient magnitude (f32).\n"
    "\n"
    "`image` is a float32 (H, W, C) array (C = 1 or 3) or an Image; `kernel_size`\n"
    "is 3 or 5. Samples outside the image count as 0.";
const Signature kMedianSig{"median_blur", {"image", "kernel_size", "out"}, 1};
constexpr const char* kMedianDoc =
    "median_blur(image, kernel_size=3, out=None)\n--\n\n"
    "Median filter.\n"
    "\n"
    "`image` is a uint8 (H, W, C) array (C = 1 or 3) or an Image; `kernel_size` is 3\n"
    "or 5; borders replicate. Byte-for-byte equal to `cv2.medianBlur`. With `out=`\n"
    "the result is written into that array, which is returned.";
const Signature kBilateralSig{"bilateral_filter", {"image", "d", "sigma_color", "sigma_space", "out"}, 1};
constexpr const char* kBilateralDoc =
    "bilateral_filter(image, d=5, sigma_color=50.0, sigma_space=50.0, out=None)\n--\n\n"
    "Bilateral filter.\n"
    "\n"
    "`image` is a uint8 (H, W, 1) array or an Image. `d` is the diameter of the disc\n"
    "of neighbours (below 1: derived from `sigma_space`); borders reflect\n"
    "(reflect-101). Follows `cv2.bilateralFilter` for 8-bit single-channel images.\n"
    "With `out=` the result is written into that array, which is returned.";

// ---- gaussian_blur, box_blur -------------------------------------------------

// Dispatch on the channel count; `run` is a generic lambda (src, dst).
template <typename Run>
py::object blur_body(ImageArg& image, const char* name, Run&& run) {
  // The channel count is a template parameter because the view and output types carry it at
  // compile time. `run` takes its images as `auto`, so one lambda from the caller serves all three
  // instantiations.
  const auto blur = [&]<std::size_t C>() {
    const auto src = image.view<std::uint8_t, C>();
    // The output takes the size of the source. Width goes first here, although the array shape is
    // (H, W, C).
    return run_into_new_output<std::uint8_t, C>(src.width(), src.height(),
                                                [&](Image<std::uint8_t, C>& dst) { return run(src, dst); });
  };
  const std::size_t channels = image.channels();
  // Only these three counts are instantiated. A 2-channel array, for example, ends in the
  // ValueError, which carries the name of the public function that was called.
  switch (channels) {
    // The channel count appears in no parameter of the lambda, so it can't be deduced and has to
    // be given through an explicit operator() call. image.result then turns the new array into the
    // kind of object the caller passed in.
    case 1: return image.result(blur.template operator()<1>());
    case 3: return image.result(blur.template operator()<3>());
    case 4: return image.result(blur.template operator()<4>());
    default:
      value_err(mivra::core::format("{}: host path supports 1, 3, or 4 channels (u8); got {}", name, channels));
  }
}

py::object gaussian_blur(const Args& a) {
  // Both tuples are converted before the image is examined, so a malformed `kernel_size` or
  // `sigma` is reported ahead of a wrong image type.
  const auto k = a.get<TupleOf<std::size_t, 2>>(1);
  const auto s = a.get<TupleOf<float, 2>>(2);
  ImageArg image = ImageArg::typed(a, 0, NPY_UBYTE);
  return blur_body(image, "gaussian_blur", [&](const auto& src, auto& dst) {
    // Index 0 is the extent along rows (kx, sx) and index 1 the one down columns. Zeros are handed
    // on as they are; the binding derives no size or sigma itself.
    return flt::gaussian_blur_u8(src, dst, KernelSize{k[0], k[1]}, std::pair{s[0], s[1]});
  });
}

py::object box_blur(const Args& a) {
  const auto k = a.get<TupleOf<std::size_t, 2>>(1);
  ImageArg image = ImageArg::typed(a, 0, NPY_UBYTE);
  // The sizes keep their (kx, ky) order and are passed on unchanged.
  return blur_body(image, "box_blur",
                   [&](const auto& src, auto& dst) { return flt::box_blur_u8(src, dst, KernelSize{k[0], k[1]}); });
}

// ---- sobel ---------------------------------------------------------------------

template <std::size_t C>
std::expected<void, ImageError> sobel_kernel(const Image<float, C>& src, Image<float, C>& dst,
                                             std::size_t kernel_size) {
  // The taps come first, so an error for the kernel size is returned before the two scratch images
  // are allocated.
  const auto taps = flt::sobel_kernel_1d(kernel_size);
  if (!taps) return std::unexpected(taps.error());
  const auto& [deriv, smooth] = *taps;
  // Each gradient needs its own float image of the source size, because both are read together in
  // the last loop. A 1920x1080 image with 3 channels takes 2 * 1920 * 1080 * 3 * 4 = 49,766,400
  // bytes of scratch memory.
  auto gx = Image<float, C>::from_size_val(src.size(), 0.0f);
  if (!gx) return std::unexpected(gx.error());
  auto gy = Image<float, C>::from_size_val(src.size(), 0.0f);
  if (!gy) return std::unexpected(gy.error());
  // The two passes use the same taps in swapped roles: one differentiates along the axis that the
  // other smooths. Both must finish before `dst` is written, so an error on the way leaves it
  // untouched.
  if (auto ok = flt::separable_filter(src, *gx, deriv, smooth); !ok) return ok;
  if (auto ok = flt::separable_filter(src, *gy, smooth, deriv); !ok) return ok;
  const auto x = gx->as_slice(), y = gy->as_slice();
  const auto out = dst.as_slice_mut();
  // The loop runs over the flat samples, so channels aren't combined: each one gets its own
  // magnitude. The gradients have the source's size, and so does `dst` as sobel creates it, which
  // keeps one index valid for all three slices.
  for (std::size_t i = 0; i < out.size(); ++i) {
    const float xx = x[i] * x[i];
    const float yy = y[i] * y[i];
    // With gradients 3 and 4 the sample becomes sqrt(9 + 16) = 5. The signs are lost in the
    // squares, so the direction of an edge can't be recovered from the result.
    out[i] = std::sqrt(xx + yy);
  }
  return {};
}

py::object sobel(const Args& a) {
  const auto kernel_size = a.get_or<std::uint64_t>(1, 3);
  ImageArg image = ImageArg::typed(a, 0, NPY_FLOAT);
  // The same per-channel pattern as in blur_body, except that the wrapping by image.result happens
  // inside the lambda, so the switch below just returns its value.
  const auto run = [&]<std::size_t C>() {
    const auto src = image.view<float, C>();
    return image.result(run_into_new_output<float, C>(
        src.width(), src.height(), [&](Image<float, C>& dst) { return sobel_kernel(src, dst, kernel_size); }));
  };
  const std::size_t channels = image.channels();
  switch (channels) {
    case 1: return run.template operator()<1>();
    case 3: return run.template operator()<3>();
    default: value_err(mivra::core::format("sobel supports 1 or 3 channels; got {}", channels));
  }
}

// ---- median_blur, bilateral_filter ---------------------------------------------

// The caller's `out=` (a uint8 3-D array, or None for a new output).
py::handle out_argument(const Args& a, std::size_t i) {
  // An array given here must be uint8 with three dimensions, or the call fails before the image is
  // looked at. The handle owns no reference; the array is kept alive by the arguments of the
  // running call.
  return a.given(i) ? py::handle(a.array(i, NPY_UBYTE, 3)) : py::handle(Py_None);
}

py::object median_blur(const Args& a) {
  const auto kernel_size = a.get_or<std::uint64_t>(1, 3);
  const py::handle out = out_argument(a, 2);
  ImageArg image = ImageArg::typed(a, 0, NPY_UBYTE);
  const std::size_t channels = image.channels();
  // The count is checked before `run` is instantiated for it, because the choice at the end tests
  // only for 1 and would send any other count to the 3-channel kernel.
  if (channels != 1 && channels != 3) {
    value_err(mivra::core::format("median_blur supports 1 or 3 channels; got {}", channels));
  }
  const auto run = [&]<std::size_t C>() {
    const auto src = image.view<std::uint8_t, C>();
    // The target is either the caller's array or a new one, and the kernel call below is the same
    // for both.
    auto d = output_or_out<C>(out, src.width(), src.height(), image.array(), "median_blur");
    return image.result(run_into(d, [&](auto& dst) { return flt::median_blur(src, dst, kernel_size); }));
  };
  return channels == 1 ? run.template operator()<1>() : run.template operator()<3>();
}

py::object bilateral_filter(const Args& a) {
  // The diameter is read as a signed integer so that zero and negative values, which ask for a
  // derived diameter, get through the conversion.
  const auto d = a.get_or<std::int32_t>(1, 5);
  const auto sigma_color = a.get_or<double>(2, 50.0);
  const auto sigma_space = a.get_or<double>(3, 50.0);
  const py::handle out = out_argument(a, 4);
  ImageArg image = ImageArg::typed(a, 0, NPY_UBYTE);
  // There is no switch on the channels: the one-channel view is the only one this function asks
  // for.
  const auto src = image.view<std::uint8_t, 1>();
  auto dst = output_or_out<1>(out, src.width(), src.height(), image.array(), "bilateral_filter");
  return image.result(
      run_into(dst, [&](auto& o) { return flt::bilateral_filter(src, o, d, sigma_color, sigma_space); }));
}

}  // namespace

// Ties each signature and doc text to its body. The bodies read arguments by index, so pairing one
// with another function's signature would still compile but read the wrong arguments.
void register_filter(Entries& imgproc) {
  imgproc.def(kGaussianSig, kGaussianDoc, &gaussian_blur);
  imgproc.def(kBoxSig, kBoxDoc, &box_blur);
  imgproc.def(kSobelSig, kSobelDoc, &sobel);
  imgproc.def(kMedianSig, kMedianDoc, &median_blur);
  imgproc.def(kBilateralSig, kBilateralDoc, &bilateral_filter);
}

}  // namespace zorvane
