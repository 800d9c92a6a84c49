// Internals of the steered descriptor: the test pattern as coordinate planes,
// the scalar definition of one descriptor and the vector path over a range of
// keypoints.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "mivra/features/orb/orb.hpp"

namespace mivra::features::orb::internal {

// The 256 tests as four coordinate planes: test k compares the sample at
// (x1[k], y1[k]) with the one at (x2[k], y2[k]), rotated.
struct PatternPlanes {
  alignas(64) float x1[256];
  alignas(64) float y1[256];
  alignas(64) float x2[256];
  alignas(64) float y2[256];
};
const PatternPlanes& pattern_planes();

// The descriptor around `centre` (row stride `stride`) at `angle`: each point
// turned by the float products x cos - y sin and x sin + y cos, rounded half
// to even (NaN gives 0) and clamped to -128 .. 127; bit k of the result is
// set when the first sample of test k is darker than the second.
Descriptor describe_scalar(const std::uint8_t* centre, std::ptrdiff_t stride, float angle);

// Widest row stride whose sample offsets the vector path holds in 32 bits.
inline constexpr std::ptrdiff_t kMaxVectorStride = std::ptrdiff_t{1} << 22;

// describe_scalar for `count` keypoints at (row, col) with the given angles;
// the vector path computes the rotated offsets of all 512 points at once.
void describe_range(const std::uint8_t* base, std::ptrdiff_t stride, const std::array<std::int32_t, 2>* positions,
                    const float* angles, std::size_t count, Descriptor* out);

}  // namespace mivra::features::orb::internal
