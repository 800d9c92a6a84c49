// zorvane.imgproc.resize: 8-bit RGB resizing of NumPy arrays and host Image
// objects through resize_fast_u8_aa, with the interpreter lock released
// around the kernel (resample_rgb, which Image.resize runs too).
#include "imgproc/resize.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "frame/binding.hpp"
#include "mivra/imgproc/resize/resize.hpp"

namespace zorvane {
namespace resize {

// Runs the 8-bit RGB kernel with the interpreter lock released. The target size isn't a parameter:
// it is the size of `dst`, which the caller must have allocated. Both images must stay alive and
// in place until the call returns, because other Python threads may run meanwhile.
void resample_rgb(const mivra::image::Image<std::uint8_t, 3>& src, mivra::image::Image<std::uint8_t, 3>& dst,
                  mivra::image::InterpolationMode mode, bool antialias) {
  run_released([&] { return mivra::imgproc::resize::resize_fast_u8_aa(src, dst, mode, antialias); });
}

py::object resize(py::handle image, std::size_t height, std::size_t width, const std::string& interpolation,
                  bool antialias, bool has_out) {
  // `out` is refused before the interpolation name and the image are examined, so this error wins
  // over theirs.
  if (has_out) value_err("resize: out= is supported for device images only");
  const mivra::image::InterpolationMode mode = parse_interpolation(interpolation);
  ImageArg arg(image);
  const auto src = arg.require(NPY_UBYTE).view<std::uint8_t, 3>();
  // Width comes first here, the reverse of this function's own parameter order.
  auto dst = new_output<std::uint8_t, 3>(width, height);
  resample_rgb(src, dst.view, mode, antialias);
  // `dst.view` writes into the memory of `dst.array`, so the array may be moved out only after the
  // kernel has finished.
  return arg.result(std::move(dst.array));
}

}  // namespace resize

namespace {

// `interpolation` has no default, which is why three arguments are required.
const Signature kResizeSig{"resize", {"image", "new_size", "interpolation", "antialias", "out"}, 3};

constexpr const char* kResizeDoc =
    "resize(image, new_size, interpolation, antialias=True, out=None)\n--\n\n"
    "Resize an image.\n"
    "\n"
    "`new_size` is a tuple (height, width); `interpolation` is one of \"bilinear\",\n"
    "\"nearest\", \"bicubic\" or \"lanczos\" (any letter case).\n"
    "\n"
    "Dispatched by residency: a device image runs the accelerator kernels and\n"
    "writes into a preallocated device `out`; a host `Image` or a uint8\n"
    "(H, W, 3) numpy array runs the CPU path, which allocates its result and\n"
    "accepts no `out`. An `Image` in gives an `Image` out, an array gives an\n"
    "array. `antialias` shapes only the 8-bit bicubic and Lanczos kernels\n"
    "(it widens them when shrinking).";

py::object resize_entry(const Args& a) {
  const auto size = a.get<TupleOf<std::size_t, 2>>(1);
  const auto interpolation = a.get<std::string>(2);
  const bool antialias = a.get_or<bool>(3, true);
  // size[0] is the height and size[1] the width. Only whether `out` was given is passed on, not
  // the object itself.
  return resize::resize(a[0], size[0], size[1], interpolation, antialias, a.given(4));
}

}  // namespace

void register_resize(Entries& imgproc) { imgproc.def(kResizeSig, kResizeDoc, &resize_entry); }

}  // namespace zorvane
