// zorvane.depth.sample_depth: one depth value per mask over a uint16 depth
// image. Arrays are read in place; the sampling runs with the interpreter
// lock released, one pool task per mask.
#include <string>
#include <vector>

#include "frame/binding.hpp"
#include "mivra/imgproc/depth/sample_depth.hpp"

namespace zorvane {
namespace {

namespace ip = mivra::imgproc;

const Signature kSig{"sample_depth", {"depth", "masks", "method"}, 2};

constexpr const char* kDoc =
    "sample_depth(depth, masks, method=\"median\")\n--\n\n"
    "Sample a depth image under each mask; returns one (value, is_valid) tuple per mask.\n"
    "\n"
    "depth is an (H_d, W_d) uint16 C-contiguous array, where 0 means no measurement.\n"
    "masks is a list of (H_m, W_m) uint8 arrays (decode COCO RLE masks with\n"
    "zorvane.segmentation.rle_to_mask); a non-zero byte selects a pixel. Masks of another\n"
    "resolution than depth are rescaled by nearest neighbour. method is \"median\" (default;\n"
    "the upper middle value for an even count) or \"mean\" (truncated). A mask without any\n"
    "non-zero depth under it gives (0, False).\n"
    "\n"
    "Sampling is vectorised for masks of the depth image's resolution, and the masks are\n"
    "processed in parallel with the interpreter lock released.";

constexpr const char* kMaskType = "each mask must be a 2D uint8 numpy array (use segmentation.rle_to_mask)";
constexpr const char* kMaskContig =
    "each mask must be a C-contiguous array (got a strided/broadcast view; pass np.ascontiguousarray(...))";
constexpr const char* kMaskEmpty = "each mask must have non-zero height and width";
constexpr const char* kNotSlice = "The given array is not contiguous or is misaligned.";

// A flat read-only view of a validated array.
template <typename T>
ip::Plane<T> plane_of(py::handle arr) {
  PyArrayObject* a = as_pyarray(arr.ptr());
  if (!PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a)) value_err(kNotSlice);
  const auto shape = array_shape(arr);
  const std::size_t n = shape[0] * shape[1];
  return {{n == 0 ? nullptr : static_cast<const T*>(array_data(arr)), n}, shape[0], shape[1]};
}

py::object sample_depth(const Args& a) {
  const py::array depth = a.array(0, NPY_USHORT, 2);
  const py::list list = a.get<py::list>(1);
  const auto method = a.get_or<std::string>(2, "median");

  require_c_contig(depth, "depth");
  require_ptr_aligned(array_data(depth), 2, "depth");
  if (method != "median" && method != "mean") {
    value_err(mivra::core::format("method must be 'median' or 'mean', got '{}'", method));
  }
  // The arrays are read with the lock released: no other call may write them
  // meanwhile. The borrows end after the result list is built, the earlier
  // ones also when a later mask is refused. Our own references to the masks
  // (the list may change once the lock is released) are declared first, so
  // each array outlives its borrow.
  std::vector<py::object> masks;
  masks.reserve(list.size());
  std::vector<ArrayBorrow> borrows;
  borrows.reserve(list.size() + 1);
  borrows.push_back(ArrayBorrow::shared(depth));
  for (py::handle item : list) {
    if (!is_typed_array(item, NPY_UBYTE, 2)) value_err(kMaskType);
    if (!is_c_contiguous(item)) value_err(kMaskContig);
    const auto shape = array_shape(item);
    if (shape[0] == 0 || shape[1] == 0) value_err(kMaskEmpty);
    borrows.push_back(ArrayBorrow::shared(item));
    masks.push_back(py::reinterpret_borrow<py::object>(item));
  }
  const ip::Plane<std::uint16_t> depth_plane = plane_of<std::uint16_t>(depth);
  std::vector<ip::Plane<std::uint8_t>> planes;
  planes.reserve(masks.size());
  for (const py::object& m : masks) planes.push_back(plane_of<std::uint8_t>(m));

  const auto statistic = method == "median" ? ip::DepthStatistic::Median : ip::DepthStatistic::Mean;
  std::vector<ip::DepthSample> samples(planes.size());
  run_released([&] { return ip::sample_depth(depth_plane, planes, statistic, samples); });
  py::list out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    out[i] = py::make_tuple(py::int_(samples[i].value), py::bool_(samples[i].valid));
  }
  return out;
}

}  // namespace

void register_depth(Entries& depth) { depth.def(kSig, kDoc, &sample_depth); }

}  // namespace zorvane
