// zorvane.imgproc.clahe on uint8 (H, W, 1) arrays or Images, with an optional
// caller-supplied output array.
#include <cstdint>

#include "frame/binding.hpp"
#include "imgproc/morphology_family.hpp"
#include "mivra/imgproc/clahe/clahe.hpp"

namespace zorvane {
namespace {

const Signature kClaheSig{"clahe", {"image", "clip_limit", "grid_size", "out"}, 1};
constexpr const char* kClaheDoc =
    "clahe(image, clip_limit=40.0, grid_size=..., out=None)\n--\n\n"
    "Contrast-limited adaptive histogram equalisation of a uint8 (H, W, 1) image or Image; byte-for-byte equal to "
    "cv2.createCLAHE(clip_limit, grid_size).apply(src) with the bilinear blend in fused multiply-adds (OpenCV 4.6 "
    "blends without fusing and rounds about one pixel in 2000 to the neighbouring value). grid_size is (tiles_x, "
    "tiles_y), default (8, 8); a clip_limit <= 0 disables clipping. With out=, the result is written into that "
    "(H, W, 1) uint8 array, which is returned.";

py::object clahe(const Args& a) {
  const double clip = a.get_or<double>(1, 40.0);
  // The pair is ordered (tiles_x, tiles_y), so grid[0] counts tiles across the width and grid[1]
  // down the height.
  const auto grid = a.passed(2) ? a.get<TupleOf<std::uint64_t, 2>>(2) : TupleOf<std::uint64_t, 2>{{8, 8}};
  py::object out_arg;
  // Without this assignment out_arg stays a null object, which is how the later step recognises
  // that a new output is needed.
  if (a.given(3)) out_arg = a.array(3, NPY_UBYTE, 3);
  ImageArg image(a, 0);
  const auto src = image.require(NPY_UBYTE).view<std::uint8_t, 1>();
  const auto kernel = [&](mivra::image::Image<std::uint8_t, 1>& dst) {
    return mivra::imgproc::clahe::clahe(src, dst, grid[0], grid[1], clip);
  };
  // A default-constructed py::object is a null handle and not Python's None, so the missing case
  // is turned into Py_None explicitly.
  auto dst = output_or_out<1>(out_arg ? py::handle(out_arg) : py::handle(Py_None), src.width(), src.height(),
                              image.array(), "clahe");
  return image.result(run_into(dst, kernel));
}

}  // namespace

void add_clahe(Entries& imgproc) { imgproc.def(kClaheSig, kClaheDoc, &clahe); }

}  // namespace zorvane
