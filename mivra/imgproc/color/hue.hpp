// Shared pieces of the HSV and HLS conversions: the single-precision constants
// (each the float nearest to its fraction) and the per-pixel hue of an RGB
// pixel. All channels of these spaces lie on 0..255; H is the hue angle scaled
// by 255/360.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace mivra::imgproc::color::hue {

inline constexpr float k1Over255 = std::bit_cast<float>(0x3B808081u);
inline constexpr float k255Over360 = std::bit_cast<float>(0x3F355555u);
inline constexpr float k360Over255 = std::bit_cast<float>(0x3FB4B4B5u);
inline constexpr float k6Over255 = std::bit_cast<float>(0x3CC0C0C1u);
inline constexpr float k1Over3 = std::bit_cast<float>(0x3EAAAAABu);
inline constexpr float k1Over6 = std::bit_cast<float>(0x3E2AAAABu);
inline constexpr float k2Over3 = std::bit_cast<float>(0x3F2AAAABu);

static_assert(k1Over255 == 1.0f / 255.0f && k255Over360 == 255.0f / 360.0f && k360Over255 == 360.0f / 255.0f &&
              k6Over255 == 6.0f / 255.0f && k1Over3 == 1.0f / 3.0f && k1Over6 == 1.0f / 6.0f &&
              k2Over3 == 2.0f / 3.0f);

// Scaled channels and their extremes.
struct Extremes {
  float r, g, b, max, min, delta;
};

inline Extremes extremes(float R, float G, float B) {
  Extremes e;
  e.r = R * k1Over255, e.g = G * k1Over255, e.b = B * k1Over255;
  e.max = std::fmax(std::fmax(e.r, e.g), e.b);
  e.min = std::fmin(std::fmin(e.r, e.g), e.b);
  e.delta = e.max - e.min;
  return e;
}

// H on 0..255. Red wins a tie with green or blue, green wins a tie with blue;
// a zero delta gives hue 0.
inline float hue(const Extremes& e) {
  float h;
  if (e.delta == 0.0f) {
    h = 0.0f;
  } else if (e.max == e.r) {
    h = std::fmod((e.g - e.b) / e.delta, 6.0f) * 60.0f;
  } else if (e.max == e.g) {
    h = ((e.b - e.r) / e.delta + 2.0f) * 60.0f;
  } else {
    h = ((e.r - e.g) / e.delta + 4.0f) * 60.0f;
  }
  if (h < 0.0f) h = h + 360.0f;
  return h * k255Over360;
}

}  // namespace mivra::imgproc::color::hue
