// zorvane.imgproc.connected_components on uint8 (H, W, 1) arrays or Images.
#include <cstdint>

#include "frame/binding.hpp"
#include "imgproc/morphology_family.hpp"
#include "mivra/imgproc/connected_components/connected_components.hpp"

namespace zorvane {
namespace {

// Labels connected regions and returns the label count with an int32 label array. Connectivity is
// validated before the image is borrowed, and the output is allocated before the interpreter lock
// is released. The kernel writes through labels.view, after which the array itself moves into the
// returned tuple.
const Signature kCclSig{"connected_components", {"image", "connectivity"}, 1};
constexpr const char* kCclDoc =
    "connected_components(image, connectivity=8)\n--\n\n"
    "Label the 4- or 8-connected components of the non-zero pixels of a uint8 (H, W, 1) image or Image. Returns "
    "(n, labels): labels an int32 (H, W, 1) array equal to cv2.connectedComponentsWithAlgorithm(img, connectivity, "
    "cv2.CV_32S, cv2.CCL_WU), with background 0 and components 1..n-1 in raster order of their first pixel; n "
    "includes the background label.";

py::object connected_components(const Args& a) {
  const auto connectivity = a.get_or<std::uint8_t>(1, 8);
  if (connectivity != 4 && connectivity != 8) {
    // Widened to unsigned because std::uint8_t is a character type, which a formatter may print as
    // a character instead of a number.
    value_err(mivra::core::format("connectivity must be 4 or 8; got {}", unsigned{connectivity}));
  }
  ImageArg image(a, 0);
  const auto src = image.require(NPY_UBYTE).view<std::uint8_t, 1>();
  auto labels = alloc_output_pyarray_t<std::int32_t, 1>(src.width(), src.height());
  // Declared outside the block so the result outlives ReleaseGil: the lock must be held again
  // before an error is raised or the tuple is built.
  std::expected<std::uint32_t, mivra::image::ImageError> n;
  {
    ReleaseGil nogil;
    n = mivra::imgproc::connected_components::connected_components(src, labels.view, connectivity == 8);
  }
  // to_pyerr raises, so the dereference below is reached only when n holds a count.
  if (!n) to_pyerr(n.error());
  return py::make_tuple(*n, std::move(labels.array));
}

}  // namespace

void add_ccl(Entries& imgproc) { imgproc.def(kCclSig, kCclDoc, &connected_components); }

}  // namespace zorvane
