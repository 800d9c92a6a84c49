// Four-lane approximations of t^k and of the cube root: the functions behind
// the vector paths of the sRGB, L*a*b* and L*u*v* kernels, callable on their
// own (tests, tools).
#pragma once

#include <array>

namespace mivra::imgproc::color {

// t^k for each of four t > 0, as 2^(k * log2 t) with polynomial log2 and exp2.
// Within 3.5e-4 of powf for k = 2.4 on ((x + 0.055) / 1.055) with x in
// (0.04045, 1], and within 1.5e-4 for k = 1/2.4 on (0.0031308, 1]. k * log2 t
// is clamped to [-126, 126].
std::array<float, 4> powf_approx_x4(const std::array<float, 4>& t, float k);

// Cube root of each of four t >= 0 (0 for t = 0). Relative error below 2.3e-5
// for t in [0.008856, 1.2].
std::array<float, 4> cbrtf_approx_x4(const std::array<float, 4>& t);

}  // namespace mivra::imgproc::color
