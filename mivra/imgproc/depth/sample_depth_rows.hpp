// Row kernels of depth sampling: the masked sum and the masked collection over
// one run of depths. Their vector versions (sample_depth_simd.cpp) are the only
// form; sample_depth_scalar is the portable definition they are tested against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mivra::imgproc::detail {

// Inner loops over n depths and the n mask bytes that select them (vector
// paths): the sum and count of the depths != 0 under mask bytes != 0, and the
// same depths appended to `samples` in pixel order.
struct SumCount {
  std::uint64_t sum = 0, count = 0;
};
SumCount masked_sum(const std::uint16_t* depth, const std::uint8_t* mask, std::size_t n);
void masked_collect(const std::uint16_t* depth, const std::uint8_t* mask, std::size_t n,
                    std::vector<std::uint16_t>& samples);

}  // namespace mivra::imgproc::detail
