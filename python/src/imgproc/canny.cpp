// zorvane.imgproc.canny on uint8 (H, W, 1) arrays or Images.
#include <cstdint>

#include "frame/binding.hpp"
#include "imgproc/morphology_family.hpp"
#include "mivra/imgproc/canny/canny.hpp"

namespace zorvane {
namespace {

// Runs an edge-detection kernel for Python callers. The thresholds and the gradient flag are read
// first, then the image is borrowed as a one-channel uint8 view, and the kernel fills a new array
// of the same width and height. The finished array passes back through the ImageArg that supplied
// the input, so an Image argument yields an Image.
const Signature kCannySig{"canny", {"image", "low_threshold", "high_threshold", "l2_gradient"}, 1};
constexpr const char* kCannyDoc =
    "canny(image, low_threshold=50.0, high_threshold=150.0, l2_gradient=False)\n--\n\n"
    "Canny edges of a uint8 (H, W, 1) image or Image: 255 on edge pixels, 0 elsewhere. Equal byte for byte to "
    "cv2.Canny(img, low_threshold, high_threshold, apertureSize=3, L2gradient=l2_gradient).";

py::object canny(const Args& a) {
  const double low = a.get_or<double>(1, 50.0);
  const double high = a.get_or<double>(2, 150.0);
  const bool l2 = a.get_or<bool>(3, false);
  ImageArg image(a, 0);
  const auto src = image.require(NPY_UBYTE).view<std::uint8_t, 1>();
  // src refers to pixels held through `image`, so `image` must stay alive until the kernel has
  // returned.
  return image.result(run_into_new_output<std::uint8_t, 1>(
      src.width(), src.height(), [&](auto& dst) { return mivra::imgproc::canny::canny(src, dst, low, high, l2); }));
}

}  // namespace

void add_canny(Entries& imgproc) { imgproc.def(kCannySig, kCannyDoc, &canny); }

}  // namespace zorvane
