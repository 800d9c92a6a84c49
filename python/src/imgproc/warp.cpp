// zorvane.imgproc.warp_affine and warp_perspective: uint8 images with 1, 3 or
// 4 channels (NumPy arrays or Image objects), always sampled bilinearly on the
// host.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "frame/binding.hpp"
#include "mivra/imgproc/warp/affine.hpp"
#include "mivra/imgproc/warp/perspective.hpp"

namespace zorvane {
namespace {

using mivra::image::Image;
using mivra::image::ImageError;

// The order of the names fixes the indexes that warp_entry reads: 0 image, 1 m, 2 new_size, 3
// interpolation, 4 out.
const Signature kAffineSig{"warp_affine", {"image", "m", "new_size", "interpolation", "out"}, 4};
const Signature kPerspectiveSig{"warp_perspective", {"image", "m", "new_size", "interpolation", "out"}, 4};

constexpr const char* kAffineDoc =
    "warp_affine(image, m, new_size, interpolation, out=None)\n--\n\n"
    "Warp an image with a 2×3 affine transform.\n"
    "\n"
    "Residency-dispatched: a device `Image` (f32, 3-channel) runs the CUDA\n"
    "kernels, bit-identical to the CPU f32 path (`out=` is not supported on the\n"
    "device path); a host `Image` or numpy u8 array runs the CPU fast path.";
constexpr const char* kPerspectiveDoc =
    "warp_perspective(image, m, new_size, interpolation, out=None)\n--\n\n"
    "Warp an image with a 3×3 homography.\n"
    "\n"
    "Residency-dispatched — see [`warp_affine`].";

// The kernel of one warp for C channels.
template <std::size_t N, std::size_t C>
std::expected<void, ImageError> run_kernel(const Image<std::uint8_t, C>& src, Image<std::uint8_t, C>& dst,
                                           const std::array<float, N>& m) {
  // N is the number of matrix coefficients: 6 for the 2×3 affine form, 9 for the 3×3 homography.
  // The test is made at compile time, so the untaken call is discarded and each kernel meets only
  // its own array size.
  if constexpr (N == 6) {
    return mivra::imgproc::warp::warp_affine_u8<C>(src, dst, m);
  } else {
    return mivra::imgproc::warp::warp_perspective_u8<C>(src, dst, m);
  }
}

// The body shared by both warps.
template <std::size_t N>
py::object warp_body(ImageArg& image, const std::array<float, N>& m, std::size_t h, std::size_t w,
                     const std::string& interpolation, py::handle out) {
  // This check must come before the switch below, whose default case takes whatever is left as 4
  // channels. An image with 2 channels stops here with a ValueError.
  const std::size_t channels = image.channels();
  if (channels != 1 && channels != 3 && channels != 4) {
    value_err(mivra::core::format("warp supports 1, 3, or 4 channels; got {}", channels));
  }
  // Validated only: the warps always sample bilinearly.
  (void)parse_interpolation(interpolation);
  // Turns the runtime channel count into the compile-time C that the views and kernels need. The
  // source view, the output and the kernel call then all share one C.
  const auto run = [&]<std::size_t C>() {
    const auto src = image.view<std::uint8_t, C>();
    // Width goes before height here, the reverse of this function's own parameter order.
    auto dst = output_or_out<C>(out, w, h, image.array(), "warp");
    return image.result(run_into(dst, [&](auto& d) { return run_kernel<N, C>(src, d, m); }));
  };
  switch (channels) {
    // C appears in no parameter of the lambda, so it cannot be deduced and has to be named through
    // operator().
    case 1: return run.template operator()<1>();
    case 3: return run.template operator()<3>();
    default: return run.template operator()<4>();
  }
}

// Reads the arguments for both warps. N sets how many floats m must convert to, and name only
// serves the error text.
template <std::size_t N>
py::object warp_entry(const Args& a, std::string_view name) {
  const auto m = a.get<std::array<float, N>>(1);
  const auto size = a.get<TupleOf<std::size_t, 2>>(2);
  const auto interpolation = a.get<std::string>(3);
  py::handle out = a.given(4) ? a[4] : py::handle(Py_None);
  // An out array is checked before the image is converted, so a bad out is reported first. It
  // needs three axes even for one channel, that is (H, W, 1).
  if (!out.is_none() && !is_typed_array(out, NPY_UBYTE, 3)) {
    value_err(std::string(name) + ": out= must be a numpy u8 array on the CPU path");
  }
  ImageArg image = ImageArg::typed(a, 0, NPY_UBYTE);
  // new_size is (height, width): (480, 640) gives h = 480 and w = 640.
  return warp_body<N>(image, m, size[0], size[1], interpolation, out);
}

py::object warp_affine(const Args& a) { return warp_entry<6>(a, "warp_affine"); }
py::object warp_perspective(const Args& a) { return warp_entry<9>(a, "warp_perspective"); }

}  // namespace

void register_warp(Entries& imgproc) {
  imgproc.def(kAffineSig, kAffineDoc, &warp_affine);
  imgproc.def(kPerspectiveSig, kPerspectiveDoc, &warp_perspective);
}

}  // namespace zorvane
