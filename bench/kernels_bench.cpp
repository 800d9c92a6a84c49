// C entry points into the kernels that have no Python function yet, loaded by
// the benchmark cases with ctypes. Benchmark use only.
#include <cstddef>
#include <cstdint>

#include "mivra/imgproc/padding/padding.hpp"
#include "mivra/imgproc/resize/fused.hpp"

namespace rs = mivra::imgproc::resize;
namespace pd = mivra::imgproc::padding;

extern "C" {

// The fused bilinear resize + normalise into three planes.
int mivra_bench_resize_normalize_bilinear(const std::uint8_t* src, std::size_t sw, std::size_t sh, float* out,
                                          std::size_t dw, std::size_t dh, const float* scale, const float* bias) {
  const rs::NormalizeParams p{{scale[0], scale[1], scale[2]}, {bias[0], bias[1], bias[2]}};
  return rs::resize_normalize_to_tensor_u8_to_f32_bilinear({src, sw * sh * 3}, sw, sh, {out, dw * dh * 3}, dw, dh, p)
             ? 0
             : 1;
}

// Reflect-101 border of `border` pixels on every side of a 3-channel image;
// `dst` holds (sh + 2 border) x (sw + 2 border) x 3 bytes.
int mivra_bench_pad_reflect101(const std::uint8_t* src, std::size_t sw, std::size_t sh, std::uint8_t* dst,
                               std::size_t border) {
  using Img = mivra::image::Image<std::uint8_t, 3>;
  const std::size_t dw = sw + 2 * border, dh = sh + 2 * border;
  auto s = Img::from_raw_parts({sw, sh}, src, sw * sh * 3);
  auto d = Img::from_raw_parts({dw, dh}, dst, dw * dh * 3);
  if (!s || !d) return 1;
  return pd::spatial_padding<3>(*s, *d, {border, border, border, border}, pd::PaddingMode::Reflect101, {0, 0, 0}) ? 0
                                                                                                                   : 1;
}
}
