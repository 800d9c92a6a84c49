// zorvane.imgproc.add_weighted and adjust_brightness on uint8 arrays.
#include "imgproc/enhance.hpp"

#include "imgproc/morphology_family.hpp"
#include "mivra/imgproc/enhance/enhance.hpp"

namespace zorvane {

namespace enhance = mivra::imgproc::enhance;
using mivra::image::Image;
using mivra::image::ImageError;

// Blends two RGB images or shifts the brightness of one, always into a new uint8 array. The Python
// entry points convert arguments and borrow arrays, then hand over to bodies that need no argument
// list and can be called by other code. Blending goes through typed image views, with the output
// sized from the first input. Brightness works on a flat run of bytes, so its channel count is
// free.
py::object add_weighted_body(ImageArg& src1, ImageArg& src2, float alpha, float beta, float gamma) {
  // The checks of converting each input to a float image (contiguity, then
  // channels); the kernel then computes the float result's bytes directly.
  const Image<std::uint8_t, 3> a = src1.view<std::uint8_t, 3>();
  const Image<std::uint8_t, 3> b = src2.view<std::uint8_t, 3>();
  return run_into_new_output<std::uint8_t, 3>(
      a.width(), a.height(), [&](auto& dst) { return enhance::add_weighted_u8(a, alpha, b, beta, gamma, dst); });
}

// `src` must point to `len` readable bytes and stay valid during the call, and `len` must equal h
// * w * c, because the output is allocated from the shape but filled by length. `delta` is in byte
// units, not in the 0 to 1 scale of the Python factor.
py::object adjust_brightness_into_pyarray(const std::uint8_t* src, std::size_t len, std::size_t h, std::size_t w,
                                          std::size_t c, float delta) {
  const std::size_t shape[3] = {h, w, c};
  py::object out = detail::new_array(NPY_UBYTE, shape, false);
  // An array with a zero dimension is returned with its shape intact and without calling the
  // kernel on an empty buffer.
  if (len != 0) {
    enhance::adjust_brightness(src, static_cast<std::uint8_t*>(array_data(out)), len,
                               enhance::brightness_offset(delta));
  }
  return out;
}

namespace {

const Signature kAddWeightedSig{"add_weighted", {"src1", "alpha", "src2", "beta", "gamma"}, 5};
constexpr const char* kAddWeightedDoc = "add_weighted(src1, alpha, src2, beta, gamma)\n--\n\n";
const Signature kBrightnessSig{"adjust_brightness", {"image", "factor"}, 2};
constexpr const char* kBrightnessDoc = "adjust_brightness(image, factor)\n--\n\n";

py::object add_weighted(const Args& a) {
  ImageArg src1 = ImageArg::array(a, 0, NPY_UBYTE);
  // Python floats arrive as double and are narrowed here because the blending body computes with
  // float weights.
  const auto alpha = static_cast<float>(a.get<double>(1));
  ImageArg src2 = ImageArg::array(a, 2, NPY_UBYTE);
  const auto beta = static_cast<float>(a.get<double>(3));
  const auto gamma = static_cast<float>(a.get<double>(4));
  return add_weighted_body(src1, src2, alpha, beta, gamma);
}

py::object adjust_brightness(const Args& a) {
  py::array arr = a.array(0, NPY_UBYTE, 3);
  const auto factor = static_cast<float>(a.get<double>(1));
  // The pixels are later read as one unbroken run of bytes, which is only right for C-contiguous
  // memory; a sliced array with gaps must stop here.
  require_c_contig(arr, "image");
  // The shared borrow is held by a local so that it lasts until the new array has been filled.
  const ArrayBorrow borrow = ArrayBorrow::shared(arr);
  const std::vector<std::size_t> shape = array_shape(arr);
  // Requiring rank 3 above makes the three shape reads valid, and with one-byte elements the byte
  // count equals the element count. The factor is scaled to byte units: 0.5 becomes a delta of
  // 127.5.
  return adjust_brightness_into_pyarray(static_cast<const std::uint8_t*>(array_data(arr)), array_nbytes(arr),
                                        shape[0], shape[1], shape[2], factor * 255.0f);
}

}  // namespace

void add_enhance(Entries& imgproc) {
  imgproc.def(kAddWeightedSig, kAddWeightedDoc, &add_weighted);
  imgproc.def(kBrightnessSig, kBrightnessDoc, &adjust_brightness);
}

}  // namespace zorvane
