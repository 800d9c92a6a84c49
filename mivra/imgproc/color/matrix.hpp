// 3x3 colour matrices, the D65 white point and the per-pixel 3x3 matrix-plus-offset kernel.
//
// `XYZ_FROM_RGB` and `RGB_FROM_XYZ` are the fixed D65 matrices between linear
// RGB and CIE XYZ. `matrix3_affine_f32` applies any 3x3 matrix plus an offset
// to every pixel of an interleaved 3-channel float run; other conversions
// (sepia among them) call it with their own parameter block.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstddef>

namespace mivra::imgproc::color::matrix {

// A 3x3 matrix, row by row.
using Matrix3 = std::array<float, 9>;

// The parameter block of `matrix3_affine_f32`: the matrix row by row
// (m00, m01, m02, m10, ..., m22), then the offsets o0, o1, o2.
using Matrix3Affine = std::array<float, 12>;

// The D65 white (Xn, 1, Zn) of the Lab conversions in single precision, and
// 1/Xn, 1/Zn as the single-precision quotients of that white.
inline constexpr float kWhiteX = 0.950456f;
inline constexpr float kWhiteZ = 1.088754f;
inline constexpr float kInvWhiteX = std::bit_cast<float>(std::uint32_t{0x3F86AC15});
inline constexpr float kInvWhiteZ = std::bit_cast<float>(std::uint32_t{0x3F6B2193});

// Linear RGB -> XYZ. The rows sum to the D65 white (kWhiteX, 1, kWhiteZ).
inline constexpr Matrix3 XYZ_FROM_RGB = {
    0.412453f, 0.357580f, 0.180423f,  //
    0.212671f, 0.715160f, 0.072169f,  //
    0.019334f, 0.119193f, 0.950227f,
};

// XYZ -> linear RGB: the inverse of XYZ_FROM_RGB rounded to six digits, so the
// white point comes back as (1.0000007, 1, 0.9999996), not exactly (1, 1, 1).
inline constexpr Matrix3 RGB_FROM_XYZ = {
    3.240479f,  -1.53715f,  -0.498535f,  //
    -0.969256f, 1.875991f,  0.041556f,   //
    0.055648f,  -0.204043f, 1.057311f,
};

// Row i of m applied to (a, b, c), summed as (k0*a + k1*b) + k2*c with every
// product and sum rounded to single precision.
inline float matrix_row(const Matrix3& m, std::size_t i, float a, float b, float c) {
  return (m[3 * i] * a + m[3 * i + 1] * b) + m[3 * i + 2] * c;
}

// Converts n interleaved 3-channel pixels: out_i = ((o_i + m_i0*p0) + m_i1*p1)
// + m_i2*p2. `src` holds 3n floats, `dst` room for 3n (they must not overlap).
// Runs through the strip dispatcher (chunks aligned to 8 pixels on the shared
// pool above its serial threshold). Vector blocks use fused
// multiply-adds and stay within 1e-6 of the per-pixel formula for values of
// magnitude up to about 1; the last n mod 4 pixels follow the formula exactly.
void matrix3_affine_f32(const float* src, float* dst, std::size_t n, const Matrix3Affine& params);

// The per-pixel formula above for all n pixels, on the calling thread.
void matrix3_affine_f32_scalar(const float* src, float* dst, std::size_t n, const Matrix3Affine& params);

}  // namespace mivra::imgproc::color::matrix
