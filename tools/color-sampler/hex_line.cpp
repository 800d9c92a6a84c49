#include "tools/color-sampler/hex_line.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

namespace color_sampler {

int64_t scale_component(double component) {
  const double scaled = component * 255.0;
  if (std::isnan(scaled)) return 0;
  // 2^63 is exactly representable; every double below it (after rounding,
  // which keeps whole numbers whole) fits in int64.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (scaled >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (scaled < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::round(scaled));  // halves away from zero
}

std::string hex_line_of_values(const std::array<int64_t, 3>& rgb) {
  // '#', three fields of at most 8 digits, '\n' and the terminator.
  char buffer[1 + 3 * 8 + 1 + 1];
  const int length = std::snprintf(buffer, sizeof buffer, "#%02X%02X%02X\n",
                                   static_cast<unsigned>(static_cast<uint32_t>(rgb[0])),
                                   static_cast<unsigned>(static_cast<uint32_t>(rgb[1])),
                                   static_cast<unsigned>(static_cast<uint32_t>(rgb[2])));
  return std::string(buffer, static_cast<size_t>(length));
}

std::string hex_line(const SrgbComponents& color) {
  return hex_line_of_values({scale_component(color.red), scale_component(color.green),
                   scale_component(color.blue)});
}

}  // namespace color_sampler
