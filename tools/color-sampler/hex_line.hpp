// The colour sampler's output rule: one sRGB colour as the line "#RRGGBB\n".
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "tools/color-sampler/platform.hpp"

namespace color_sampler {

// component · 255, rounded to the nearest integer with halves away from zero.
// No clamping: extended-range components give values outside 0..255. NaN gives
// 0; values beyond the int64 range saturate.
int64_t scale_component(double component);

// "#%02X%02X%02X\n" of the low 32 bits of each value, read as unsigned: at
// least two upper-case hexadecimal digits each, up to eight.
std::string hex_line_of_values(const std::array<int64_t, 3>& rgb);

// hex_line_of_values of the three scaled components.
std::string hex_line(const SrgbComponents& color);

}  // namespace color_sampler
