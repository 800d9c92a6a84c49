/*
 * Checks the number and template rendering by comparing whole output strings. The first two tests
 * call the float functions directly, while the last goes through format, which wraps each argument
 * in a FmtArg. Table rows pass their expected text as the failure message, so a mismatch names its
 * row.
 */
#include "mivra/core/fmt.hpp"
#include "mivra/core/internal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace mivra::core {
namespace {

TEST(Fmt, DisplayFloat) {
  const float inf = std::numeric_limits<float>::infinity();
  // 1e20f really holds 100000002004087734272; the expected text keeps the shortest digits that
  // read back and pads with zeros.
  const struct {
    float v;
    const char* want;
  } cases[] = {
      {2.0f, "2"},       {0.25f, "0.25"}, {1.5f, "1.5"},   {-0.0f, "-0"},
      {0.1f, "0.1"},     {1e20f, "100000000000000000000"}, {std::nanf(""), "NaN"},
      {inf, "inf"},      {-inf, "-inf"},  {0.485f, "0.485"}, {1e-7f, "0.0000001"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_float(c.v), c.want) << c.want;
  EXPECT_EQ(display_double(0.1), "0.1");
  // The sign of a NaN is dropped, unlike that of zero or infinity.
  EXPECT_EQ(display_double(-std::nan("")), "NaN");
}

TEST(Fmt, DebugFloat) {
  const struct {
    double v;
    // Selects the float overload: 0.485 narrowed and then printed as a double would show extra
    // digits.
    bool single;
    const char* want;
  } cases[] = {
      {1.0, true, "1.0"},   {0.485, true, "0.485"}, {1e-5, true, "1e-5"}, {1e16, true, "1e16"},
      {1.5e-5, false, "1.5e-5"}, {0.0001, false, "0.0001"}, {-0.0, false, "-0.0"},
      {123456.0, false, "123456.0"}, {2.5e17, false, "2.5e17"}, {std::nan(""), false, "NaN"},
      {-std::numeric_limits<double>::infinity(), false, "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.single ? debug_float(static_cast<float>(c.v)) : debug_double(c.v), c.want) << c.want;
  }
}

TEST(Fmt, Templates) {
  EXPECT_EQ(format("a {} b {} c", 1, -2), "a 1 b -2 c");
  EXPECT_EQ(format("{:.3}", 1.0 / 3.0), "0.333");
  EXPECT_EQ(format("{:.2}", std::nan("")), "NaN");
  EXPECT_EQ(format("{:.1}", -std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(format("{:?}", std::vector<std::size_t>{4294967296ull, 4294967296ull, 3}),
            "[4294967296, 4294967296, 3]");
  EXPECT_EQ(format("{:?}", std::vector<std::size_t>{}), "[]");
  // The null is appended as a char because a C string literal would end there.
  EXPECT_EQ(format("{:?}", std::string("a\"b\\c\nd\re\tf") + '\0' + "\x1b"),
            "\"a\\\"b\\\\c\\nd\\re\\tf\\0\\u{1b}\"");
  EXPECT_EQ(format("{} {}", true, false), "true false");
  EXPECT_EQ(format("{:?} {:?}", std::optional<int>(7), std::optional<int>()), "Some(7) None");
  EXPECT_EQ(format("{:?}", FmtArg::raw("Device { id: 3 }")), "Device { id: 3 }");
  // Doubled braces consume no argument, so 5 reaches the placeholder.
  EXPECT_EQ(format("{{}} {}", 5u), "{} 5");
  EXPECT_EQ(format("{}", 0.5f), "0.5");
  EXPECT_EQ(format("{:?}", 0.5f), "0.5");
  EXPECT_EQ(format("{}", "text"), "text");
  EXPECT_THROW(format("{} {}", 1), InternalFailure);
}

}  // namespace
}  // namespace mivra::core
