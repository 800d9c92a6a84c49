// zorvane.imgproc.normalize_mean_std: (x - mean) / std per channel on the raw
// byte values of a uint8 (H, W, 3) array, returned as float32.
#include <array>
#include <cstdint>
#include <expected>

#include "frame/binding.hpp"
#include "mivra/imgproc/normalize/normalize.hpp"

namespace zorvane {
namespace {

const Signature kNormalizeSig{"normalize_mean_std", {"image", "mean", "std"}, 3};
constexpr const char* kNormalizeDoc = "normalize_mean_std(image, mean, std)\n--\n\n";

py::object normalize_mean_std(const Args& a) {
  ImageArg image = ImageArg::array(a, 0, NPY_UBYTE);
  const auto mean = a.get<std::array<float, 3>>(1);
  const auto std = a.get<std::array<float, 3>>(2);
  // The checks of a float conversion of the input; the kernel then maps the
  // byte values (0..255, not divided by 255) straight into the output, which
  // gives the bytes of normalising their float copy without making one.
  const auto src = image.view<std::uint8_t, 3>();
  return run_into_new_output<float, 3>(src.width(), src.height(), [&](auto& dst) {
    return mivra::imgproc::normalize::normalize_mean_std_u8(src, dst, mean, std);
  });
}

}  // namespace

void register_normalize(Entries& imgproc) { imgproc.def(kNormalizeSig, kNormalizeDoc, &normalize_mean_std); }

}  // namespace zorvane
