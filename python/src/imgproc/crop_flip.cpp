// zorvane.imgproc.crop, horizontal_flip and vertical_flip on uint8 (H, W, 3)
// NumPy arrays.
#include <cstdint>
#include <expected>

#include "frame/binding.hpp"
#include "mivra/imgproc/crop/crop.hpp"
#include "mivra/imgproc/flip/flip.hpp"

namespace zorvane {
namespace {

using mivra::image::Image;
using Rgb = Image<std::uint8_t, 3>;

// Crops and mirrors three-channel uint8 NumPy arrays. Each function borrows its input as an RGB
// view, allocates a separate output and lets the kernel fill it, so the source pixels stay as they
// were. Image objects are not accepted, and the result is a plain array. Cropping differs by
// checking its window first, since its output size comes from the caller and not from the source.
const Signature kCropSig{"crop", {"image", "x", "y", "width", "height"}, 5};
const Signature kHflipSig{"horizontal_flip", {"image"}, 1};
const Signature kVflipSig{"vertical_flip", {"image"}, 1};
constexpr const char* kCropDoc = "crop(image, x, y, width, height)\n--\n\n";
constexpr const char* kHflipDoc = "horizontal_flip(image)\n--\n\n";
constexpr const char* kVflipDoc = "vertical_flip(image)\n--\n\n";

py::object crop(const Args& a) {
  ImageArg image = ImageArg::array(a, 0, NPY_UBYTE);
  const auto x = a.get<std::size_t>(1);
  const auto y = a.get<std::size_t>(2);
  const auto width = a.get<std::size_t>(3);
  const auto height = a.get<std::size_t>(4);
  const Rgb src = image.view<std::uint8_t, 3>();
  // The window is checked before the output is allocated, so sizes that do
  // not fit the source never reach the allocator.
  if (auto ok = mivra::imgproc::crop::check_crop_bounds(src.size(), x, y, {width, height}); !ok) {
    // With a source 10 pixels wide, x = 8 and width = 4 would end at column 12, so the window does
    // not fit. to_pyerr raises, which keeps the allocation below from being reached.
    to_pyerr(ok.error());
  }
  // The output has the size of the window; x and y only tell the kernel where in the source to
  // begin reading.
  return run_into_new_output<std::uint8_t, 3>(width, height, [&](Rgb& dst) { return mivra::imgproc::crop::crop_image(src, dst, x, y); });
}

py::object horizontal_flip(const Args& a) {
  ImageArg image = ImageArg::array(a, 0, NPY_UBYTE);
  const Rgb src = image.view<std::uint8_t, 3>();
  // Mirroring keeps the dimensions, so the output size is taken straight from the source and needs
  // no check.
  return run_into_new_output<std::uint8_t, 3>(src.width(), src.height(),
                      [&](Rgb& dst) { return mivra::imgproc::flip::horizontal_flip(src, dst); });
}

py::object vertical_flip(const Args& a) {
  ImageArg image = ImageArg::array(a, 0, NPY_UBYTE);
  const Rgb src = image.view<std::uint8_t, 3>();
  return run_into_new_output<std::uint8_t, 3>(src.width(), src.height(),
                      [&](Rgb& dst) { return mivra::imgproc::flip::vertical_flip(src, dst); });
}

}  // namespace

void register_crop_flip(Entries& imgproc) {
  imgproc.def(kHflipSig, kHflipDoc, &horizontal_flip);
  imgproc.def(kVflipSig, kVflipDoc, &vertical_flip);
  imgproc.def(kCropSig, kCropDoc, &crop);
}

}  // namespace zorvane
