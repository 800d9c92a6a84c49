// Fast approximations shared by the SIFT orientation and descriptor stages:
// a table-driven exponential over whole buffers, a polynomial arctangent in
// degrees and the gradient magnitude. The batch forms are dispatched to vector
// code that gives exactly the values of the one-element forms.
//
// The magnitude and the reciprocal in the arctangent are exact IEEE square
// root and division here; a reciprocal-estimate-and-Newton implementation
// (as on Arm) can differ from them in the last bits.
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace mivra::features::sift {

// Constants of the exponential: the polynomial coefficients, the scale into
// 1/64 steps of the base-2 exponent and back, and the argument clamps.
struct ExpConsts {
  float a1, a2, a3, a4, prescale, postscale, lower, upper;
};
// Constants of the arctangent polynomial (degrees) and the guard epsilon.
struct AtanConsts {
  float p1, p3, p5, p7, eps;
};

inline constexpr double kExpA0 = 0.0096703711395723;
inline constexpr ExpConsts kExpC{5.73953104019165f,  24.84149932861328f,  71.67741394042969f,   103.40864562988281f,
                                 92.33248138427734f, 0.015625f,           -2079.441650390625f, 2079.441650390625f};
inline constexpr AtanConsts kAtanC{57.28362274169922f, -18.66744613647461f, 8.914000511169434f, -2.539724588394165f,
                                   2.220446049250313e-16f};

// The 64 table entries: entry i is 2^(i/64) * A0 rounded to single precision.
const std::array<float, 64>& exp_tab();

// Approximate e^x of one value (x clamped to +-3000 ln 2; NaN stays NaN).
float exp_approx(float x);
// Replaces every element by exp_approx of it.
void exp_batch(std::span<float> values);
void exp_batch_scalar(std::span<float> values);

// Angle of the gradient (x, y) in degrees, in [0, 360]; (0, 0) gives 0.
float atan_deg(float y, float x);
// sqrt(fma(x, x, y*y)).
float magnitude(float x, float y);

// mag[i] = magnitude(dx[i], dy[i]) and ang[i] = atan_deg(dy[i], dx[i]).
void magnitude_angle(const float* dx, const float* dy, float* mag, float* ang, std::size_t n);
void magnitude_angle_scalar(const float* dx, const float* dy, float* mag, float* ang, std::size_t n);

}  // namespace mivra::features::sift
