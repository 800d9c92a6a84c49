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
  if constexpr (N == 6) {
    return mivra::imgproc::warp::warp_affine_u8<C>(src, dst, m);
  } else {
    return mivra::imgproc::warp::warp_perspective_u8<C>(src, dst, m);
  }
}

// Borrow, allocate or check `out`, run the kernel with the lock released.
template <std::size_t N, std::size_t C>
py::object warp_channels(const py::array& arr, const std::array<float, N>& m, std::size_t h, std::size_t w,
                         py::handle out) {
  const auto src = wrap_validated<C>(arr);
  auto dst = output_or_out<C>(out, w, h, arr, "warp");
  return run_into(dst, [&](auto& d) { return run_kernel<N, C>(src, d, m); });
}

// The body shared by both warps, on a 3-D uint8 array.
template <std::size_t N>
py::object warp_body(const py::array& arr, const std::array<float, N>& m, std::size_t h, std::size_t w,
                     const std::string& interpolation, py::handle out) {
  const std::size_t channels = array_shape(arr)[2];
  if (channels != 1 && channels != 3 && channels != 4) {
    value_err(mivra::core::format("warp supports 1, 3, or 4 channels; got {}", channels));
  }
  // Validated only: the warps always sample bilinearly.
  (void)parse_interpolation(interpolation);
  require_c_contig(arr, "numpy array");
  switch (channels) {
    case 1: return warp_channels<N, 1>(arr, m, h, w, out);
    case 3: return warp_channels<N, 3>(arr, m, h, w, out);
    default: return warp_channels<N, 4>(arr, m, h, w, out);
  }
}

template <std::size_t N>
py::object warp_entry(const Args& a, std::string_view name) {
  const auto m = a.get<std::array<float, N>>(1);
  const auto size = a.get<TupleOf<std::size_t, 2>>(2);
  const auto interpolation = a.get<std::string>(3);
  py::handle out = a.given(4) ? a[4] : py::handle(Py_None);
  if (!out.is_none() && !is_typed_array(out, NPY_UBYTE, 3)) {
    value_err(std::string(name) + ": out= must be a numpy u8 array on the CPU path");
  }
  const std::size_t h = size[0], w = size[1];
  if (is_image(a[0])) {
    const py::object view = host_view(a[0]);
    const py::array arr = typed_array(view, NPY_UBYTE, 3);
    return wrap_result_like(a[0], warp_body<N>(arr, m, h, w, interpolation, out));
  }
  return warp_body<N>(a.array(0, NPY_UBYTE, 3), m, h, w, interpolation, out);
}

py::object warp_affine(const Args& a) { return warp_entry<6>(a, "warp_affine"); }
py::object warp_perspective(const Args& a) { return warp_entry<9>(a, "warp_perspective"); }

}  // namespace

// The bodies on an already converted 3-D uint8 array, without out=, for
// callers that convert their arguments themselves (the deprecated top-level
// functions).
py::object warp_affine_body(const py::array& image, const std::array<float, 6>& m, std::size_t height,
                            std::size_t width, const std::string& interpolation) {
  return warp_body<6>(image, m, height, width, interpolation, py::none());
}
py::object warp_perspective_body(const py::array& image, const std::array<float, 9>& m, std::size_t height,
                                 std::size_t width, const std::string& interpolation) {
  return warp_body<9>(image, m, height, width, interpolation, py::none());
}

void register_warp(Entries& imgproc) {
  imgproc.def(kAffineSig, kAffineDoc, &warp_affine);
  imgproc.def(kPerspectiveSig, kPerspectiveDoc, &warp_perspective);
}

}  // namespace zorvane
