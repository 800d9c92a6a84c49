// C entry points into the kernels that have no Python function yet, loaded by
// the benchmark cases with ctypes. Benchmark use only.
#include <cstddef>
#include <cstdint>

#include "mivra/image/image.hpp"
#include "mivra/imgproc/resize/fused.hpp"
#include "mivra/imgproc/resize/resize.hpp"

namespace rs = mivra::imgproc::resize;
using Img = mivra::image::Image<std::uint8_t, 3>;

extern "C" {

// resize_fast_u8_aa on caller buffers; returns 0 on success.
int mivra_bench_resize(const std::uint8_t* src, std::size_t sw, std::size_t sh, std::uint8_t* dst, std::size_t dw,
                       std::size_t dh, int mode, int antialias) {
  auto s = Img::from_raw_parts({sw, sh}, src, sw * sh * 3);
  auto d = Img::from_raw_parts({dw, dh}, dst, dw * dh * 3);
  if (!s || !d) return 1;
  return rs::resize_fast_u8_aa(*s, *d, static_cast<mivra::image::InterpolationMode>(mode), antialias != 0) ? 0 : 1;
}

// The fused bilinear resize + normalise into three planes.
int mivra_bench_resize_normalize_bilinear(const std::uint8_t* src, std::size_t sw, std::size_t sh, float* out,
                                          std::size_t dw, std::size_t dh, const float* scale, const float* bias) {
  const rs::NormalizeParams p{{scale[0], scale[1], scale[2]}, {bias[0], bias[1], bias[2]}};
  return rs::resize_normalize_to_tensor_u8_to_f32_bilinear({src, sw * sh * 3}, sw, sh, {out, dw * dh * 3}, dw, dh, p)
             ? 0
             : 1;
}
}
