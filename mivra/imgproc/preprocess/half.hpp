// IEEE 754 binary16 ("half") conversions of the preprocessor's output:
// single to half precision with round-to-nearest-even (values beyond the half
// range become infinities, infinities stay, NaN stays NaN with its payload
// truncated and the quiet bit set), and the exact widening back.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mivra::imgproc::preprocess {

// The half-precision bits nearest to v (ties to even).
std::uint16_t half_from_float(float v);
// The exact single-precision value of half bits h.
float float_from_half(std::uint16_t h);

// dst[i] = half_from_float(src[i]) for i < n, on the vector path, split over
// the thread pool in blocks of 64 Ki values.
void half_from_float_parallel(const float* src, std::uint16_t* dst, std::size_t n);

// dst[i] = float_from_half(src[i]) for i < n.
void float_from_half_n(const std::uint16_t* src, float* dst, std::size_t n);

}  // namespace mivra::imgproc::preprocess
