/*
 * Checks the clamping conversions at the edges of their target types and the overflow-aware size
 * arithmetic at the edge of size_t. The cases cover NaN, infinities, truncation and each mix of
 * signed and unsigned integers.
 */
#include "mivra/core/saturate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mivra/core/checked.hpp"

namespace mivra::core {
namespace {

TEST(SaturateCast, FloatToInteger) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(saturate_cast<std::uint8_t>(300.0f), 255);
  EXPECT_EQ(saturate_cast<std::uint8_t>(-3.0f), 0);
  EXPECT_EQ(saturate_cast<std::uint8_t>(std::nanf("")), 0);
  EXPECT_EQ(saturate_cast<std::uint8_t>(254.9f), 254);
  EXPECT_EQ(saturate_cast<std::int32_t>(inf), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturate_cast<std::int32_t>(-inf), std::numeric_limits<std::int32_t>::min());
  // 2^31 is the first float past the int32 range, since 2^31 - 1 has no float form; the limit is
  // computed as 2^30 * 2 and compared with >=.
  EXPECT_EQ(saturate_cast<std::int32_t>(2147483648.0f), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturate_cast<std::int64_t>(1e30), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturate_cast<std::uint64_t>(1e30), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturate_cast<std::uint16_t>(-0.5), 0);
  EXPECT_EQ(saturate_cast<std::int16_t>(-40000.0), -32768);
}

TEST(SaturateCast, IntegerToInteger) {
  // The sign is tested before the widening to unsigned; otherwise -1 would become 2^64 - 1 and
  // clamp to 255.
  EXPECT_EQ(saturate_cast<std::uint8_t>(-1), 0);
  EXPECT_EQ(saturate_cast<std::uint8_t>(256), 255);
  EXPECT_EQ(saturate_cast<std::int8_t>(200u), 127);
  EXPECT_EQ(saturate_cast<std::int16_t>(-70000), -32768);
  EXPECT_EQ(saturate_cast<std::uint32_t>(std::numeric_limits<std::uint64_t>::max()), 4294967295u);
  EXPECT_EQ(saturate_cast<std::int64_t>(std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::int64_t>::max());
}

TEST(Saturate, TruncatingByteEqualsSaturateCast) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  for (const float v : {0.0f, -0.0f, 0.99f, 1.0f, 127.5f, 254.99f, 255.0f, 255.5f, 256.0f, 1e30f, kInf, -0.5f, -1.0f,
                        -1e30f, -kInf, std::numeric_limits<float>::denorm_min(),
                        std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_EQ(saturate_trunc_u8(v), saturate_cast<std::uint8_t>(v)) << v;
  }
  // The loop shows only that the two functions agree, so these lines fix the values themselves.
  EXPECT_EQ(saturate_trunc_u8(254.99f), 254);
  EXPECT_EQ(saturate_trunc_u8(std::numeric_limits<float>::quiet_NaN()), 0);
}

TEST(Checked, Arithmetic) {
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(checked_mul(3, 4), 12u);
  // max / 2 + 1 is half of the range, so doubling it is exactly one past max.
  EXPECT_FALSE(checked_mul(max / 2 + 1, 2));
  EXPECT_FALSE(checked_add(max, 1));
  EXPECT_EQ(checked_product({1u << 20, 1u << 20, 3}), std::size_t{3} << 40);
  // The first two factors give 2^66, which wraps to 0 in 64 bits; the overflow must be noticed
  // there, as 0 * 3 would look valid.
  EXPECT_FALSE(checked_product({std::size_t{1} << 33, std::size_t{1} << 33, 3}));
  EXPECT_EQ(saturating_mul(max, 2), max);
}

}  // namespace
}  // namespace mivra::core
