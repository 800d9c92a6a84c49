// zorvane.imgproc.compute_histogram, equalize_hist and clahe on uint8
// (H, W, 1) arrays or Images.
#include <cstdint>
#include <vector>

#include "frame/binding.hpp"
#include "imgproc/histogram.hpp"
#include "imgproc/morphology_family.hpp"
#include "mivra/imgproc/histogram/histogram.hpp"

namespace zorvane {

using mivra::image::Image;
using mivra::image::ImageError;

namespace {

const Signature kHistSig{"compute_histogram", {"image", "num_bins"}, 2};
constexpr const char* kHistDoc =
    "compute_histogram(image, num_bins)\n--\n\n"
    "Count the values of a uint8 (H, W, 1) image or Image into num_bins (1 to 256) equal-width bins; returns a list "
    "of num_bins ints.";

const Signature kEqualizeSig{"equalize_hist", {"image"}, 1};
constexpr const char* kEqualizeDoc =
    "equalize_hist(image)\n--\n\n"
    "Equalise the histogram of a uint8 (H, W, 1) image or Image; byte-for-byte equal to cv2.equalizeHist.";

py::object equalize_hist(const Args& a) {
  ImageArg image(a, 0);
  // The element type is checked before the one-channel view is taken, so a float array is reported
  // for its type and not for its shape.
  const auto src = image.require(NPY_UBYTE).view<std::uint8_t, 1>();
  return image.result(run_into_new_output<std::uint8_t, 1>(
      src.width(), src.height(), [&](auto& dst) { return mivra::imgproc::histogram::equalize_hist(src, dst); }));
}

}  // namespace

py::object compute_histogram_body(py::handle image, py::handle num_bins_obj) {
  const auto num_bins = from_py<std::uint64_t>(num_bins_obj);
  ImageArg arg(image);
  const auto src = arg.require(NPY_UBYTE).view<std::uint8_t, 1>();
  // The range is tested after the image, so a wrong image type is reported first. It has to stand
  // before the vector below, whose length is `num_bins`: a huge request would otherwise be
  // allocated.
  if (num_bins == 0 || num_bins > 256) to_pyerr(ImageError::invalid_histogram_bins(num_bins));
  std::vector<std::uint64_t> hist(num_bins, 0);
  // Declared outside the block so that the error is raised after the lock is held again, which
  // creating a Python exception requires.
  std::expected<void, ImageError> result;
  {
    ReleaseGil nogil;
    result = mivra::imgproc::histogram::compute_histogram(src, hist, num_bins);
  }
  if (!result) to_pyerr(result.error());
  py::list counts(num_bins);
  for (std::size_t i = 0; i < num_bins; ++i) {
    // PyLong_FromUnsignedLongLong returns a new reference. Stealing it leaves the list as the only
    // owner; borrowing would leak one integer per bin.
    counts[i] = py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(hist[i]));
  }
  return counts;
}

void add_clahe(Entries& imgproc);

void add_histogram(Entries& imgproc) {
  imgproc.def(kHistSig, kHistDoc, [](const Args& a) {
    a.get<std::uint64_t>(1);  // the argument error names "num_bins" before the image is looked at
    return compute_histogram_body(a[0], a[1]);
  });
  imgproc.def(kEqualizeSig, kEqualizeDoc, &equalize_hist);
  // The CLAHE entry is registered through this adder, so register_morphology doesn't name it.
  add_clahe(imgproc);
}


}  // namespace zorvane
