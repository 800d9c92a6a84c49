#include "tools/color-sampler/hex_line.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace color_sampler {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ColorSamplerHexLine, LineOfComponents) {
  struct Case {
    SrgbComponents color;
    const char* line;
  };
  const Case cases[] = {
      {{1.0, 1.0, 1.0}, "#FFFFFF\n"},
      {{0.0, 0.0, 0.0}, "#000000\n"},
      {{0.2, 0.4, 0.6}, "#336699\n"},
      // 127.5 rounds up to 128.
      {{0.5, 0.5, 0.5}, "#808080\n"},
      // Each channel scales on its own: a single digit keeps its leading zero.
      {{1.0 / 255.0, 0.0, 0.0}, "#010000\n"},
      {{0.0, 0.0019, 0.002}, "#000001\n"},
      // Extended range is not clamped: 1.1 gives 281, three digits.
      {{1.1, 0.0, 0.0}, "#1190000\n"},
      // 382.5 rounds away from zero to 383 (not to the even 382).
      {{0.0, 1.5, 0.0}, "#0017F00\n"},
      // Negative components print the low 32 bits of the value: -127.5 rounds
      // away from zero to -128 (0xFFFFFF80), -25.5 to -26 (0xFFFFFFE6).
      {{0.0, 0.0, -0.5}, "#0000FFFFFF80\n"},
      {{-0.1, 1.0, 0.0}, "#FFFFFFE6FF00\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex_line(c.color), c.line)
        << "color (" << c.color.red << ", " << c.color.green << ", " << c.color.blue << ")";
  }
}

TEST(ColorSamplerHexLine, ScaleComponent) {
  struct Case {
    double component;
    int64_t value;
  };
  const Case cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {1.0, 255},
      {0.5, 128},
      {-0.5, -128},
      {1.5, 383},
      {-1.5, -383},
      {1.1, 281},
      {0x1p40, int64_t{255} << 40},
      // Outside the int64 range the value saturates; NaN gives 0.
      {1e300, kMax},
      {-1e300, kMin},
      {std::numeric_limits<double>::infinity(), kMax},
      {-std::numeric_limits<double>::infinity(), kMin},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scale_component(c.component), c.value) << "component " << c.component;
  }
}

TEST(ColorSamplerHexLine, LowThirtyTwoBitsOfEachValue) {
  struct Case {
    int64_t red, green, blue;
    const char* line;
  };
  const Case cases[] = {
      {15, 0xab, 256, "#0FAB100\n"},
      {0xABCDEF01, 0, 0, "#ABCDEF010000\n"},
      {(int64_t{1} << 32) + 0x12, int64_t{1} << 32, -1, "#1200FFFFFFFF\n"},
      {kMax, kMin, 0, "#FFFFFFFF0000\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex_line_of_values({c.red, c.green, c.blue}), c.line)
        << "values " << c.red << ", " << c.green << ", " << c.blue;
  }
}

}  // namespace
}  // namespace color_sampler
