// C entry points into the kernels that have no Python function yet, loaded by
// the benchmark cases with ctypes. Benchmark use only.
#include <cstddef>
#include <cstdint>

#include "mivra/imgproc/resize/fused.hpp"

namespace rs = mivra::imgproc::resize;

extern "C" {

// The fused bilinear resize + normalise into three planes.
int mivra_bench_resize_normalize_bilinear(const std::uint8_t* src, std::size_t sw, std::size_t sh, float* out,
                                          std::size_t dw, std::size_t dh, const float* scale, const float* bias) {
  const rs::NormalizeParams p{{scale[0], scale[1], scale[2]}, {bias[0], bias[1], bias[2]}};
  return rs::resize_normalize_to_tensor_u8_to_f32_bilinear({src, sw * sh * 3}, sw, sh, {out, dw * dh * 3}, dw, dh, p)
             ? 0
             : 1;
}
}
