/*
 * Computes the exponential, the angle and the gradient length one value at a time, in float steps
 * whose order fixes the last bits. The scalar batch loops call these functions, and the vector
 * code uses them for its leftovers, so a changed step has to change in both places. The
 * exponential reads a table built once, on first use.
 */
#include "mivra/features/sift/hal.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

#include "mivra/core/saturate.hpp"

namespace mivra::features::sift {

const std::array<float, 64>& exp_tab() {
  static const std::array<float, 64> tab = [] {
    std::array<float, 64> t{};
    for (int i = 0; i < 64; ++i) t[i] = static_cast<float>(std::exp2(i / 64.0) * kExpA0);
    return t;
  }();
  return tab;
}

float exp_approx(float x) {
  const ExpConsts& c = kExpC;
  // Comparisons written so that a NaN passes through both clamps.
  if (x < c.lower) x = c.lower;
  if (x > c.upper) x = c.upper;
  const float xs = x * c.prescale;
  const float tf = std::nearbyint(xs);
  const std::int32_t t = core::saturate_cast<std::int32_t>(tf);
  // The shift rounds down, so t = 64 u + (t & 63) holds for negative t too; x = 1 gives t = 92, u
  // = 1 and entry 28.
  std::int32_t u = t >> 6;
  const float o = (xs - tf) * c.postscale;
  float p = c.a1 + o;
  p = std::fma(p, o, c.a2);
  p = std::fma(p, o, c.a3);
  p = std::fma(p, o, c.a4);
  // u = -127 builds a scale of 0 and u = 128 builds infinity.
  u = u < -127 ? -127 : (u > 128 ? 128 : u);
  const float scale = std::bit_cast<float>(static_cast<std::uint32_t>(u + 127) << 23);
  return p * (exp_tab()[static_cast<std::uint32_t>(t) & 63u] * scale);
}

void exp_batch_scalar(std::span<float> values) {
  for (float& v : values) v = exp_approx(v);
}

float atan_deg(float y, float x) {
  const AtanConsts& k = kAtanC;
  const float ax = std::fabs(x), ay = std::fabs(y);
  // min/max in the operand order of the vector min/max instructions.
  const float mn = ax < ay ? ax : ay;
  const float mx = ax > ay ? ax : ay;
  // eps keeps (0, 0) from dividing by zero: c becomes 0, and so does the angle.
  const float c = mn * (1.0f / (mx + k.eps));
  const float c2 = c * c;
  float t = std::fma(c2, k.p7, k.p5);
  t = std::fma(c2, t, k.p3);
  t = std::fma(c2, t, k.p1);
  float a = c * t;
  if (ay > ax) a = 90.0f - a;
  if (x < 0.0f) a = 180.0f - a;
  if (y < 0.0f) a = 360.0f - a;
  return a;
}

float magnitude(float x, float y) { return std::sqrt(std::fma(x, x, y * y)); }

void magnitude_angle_scalar(const float* dx, const float* dy, float* mag, float* ang, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    mag[i] = magnitude(dx[i], dy[i]);
    ang[i] = atan_deg(dy[i], dx[i]);
  }
}

}  // namespace mivra::features::sift
