#include "mivra/imgproc/resize/kernels.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "mivra/testing/guarded_bytes.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::resize {
namespace {

TEST(HorizontalRowScalar, SaturatesToSixteenBits) {
  // 70 taps of weight +-32767 on 255 take acc >> 14 beyond the 16-bit range.
  const std::uint8_t src[3] = {255, 255, 255};
  const std::vector<std::uint32_t> xsrc(70, 0);
  const std::vector<std::int16_t> wpos(70, 32767), wneg(70, -32767);
  std::int16_t out[3];
  horizontal_row_scalar<3>(src, out, 1, 70, xsrc.data(), wpos.data(), kQ14Half);
  EXPECT_EQ(out[0], 32767);
  horizontal_row_scalar<3>(src, out, 1, 70, xsrc.data(), wneg.data(), kQ14Half);
  EXPECT_EQ(out[2], -32768);
}

TEST(VerticalRowScalar, SaturatesAndHandlesNoRows) {
  const std::int16_t a[2] = {-100, 400};
  const std::int16_t* rows[1] = {a};
  const std::int16_t w[1] = {16384};
  std::uint8_t out[2];
  vertical_row_scalar(rows, w, 1, out, 2, kQ14Half);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 255);
  vertical_row_scalar(rows, w, 0, out, 2, 200 << 14);
  EXPECT_EQ(out[0], 200);
}

// Vector horizontal rows equal the scalar ones on every target, for widths
// around the vector sizes, with clamped edge columns, both channel counts and
// several tap counts (shrinking with and without antialias, enlarging), on
// sources that end at an inaccessible page or start after one: a read outside
// the rows faults.
TEST(HorizontalRows, VectorMatchesScalarAndReadsInsideTheRows) {
  struct Axis {
    std::size_t src, dst;
    bool lanczos, aa;
  };
  const Axis axes[] = {{1, 1, false, false},  {2, 15, true, true},    {17, 17, false, true},  {33, 31, true, false},
                       {64, 21, true, true},  {300, 97, false, true}, {97, 300, false, false}, {1921, 640, true, true},
                       {40, 3, false, true},  {5, 2, true, true},     {1000, 357, true, true}, {500, 101, false, true},
                       {900, 100, true, true}, {1300, 100, true, false}, {20, 600, false, false}};
  testing::for_each_simd_target([&](const char* target) {
    for (const auto& a : axes) {
      for (std::size_t ch : {3u, 4u}) {
        const auto plan = make_horizontal_plan(precompute_contribs(a.src, a.dst, a.lanczos, a.aa), a.src, ch);
        // Without permute groups the AVX3 target takes its Highway kernel too.
        auto no_groups = plan;
        no_groups.group = 0;
        const std::size_t rows = 5;
        for (bool at_end : {true, false}) {
          SCOPED_TRACE(::testing::Message() << target << " " << a.src << "->" << a.dst << " C=" << ch
                                            << " at end " << at_end);
          testing::GuardedBytes src(rows * a.src * ch, at_end);
          // Black and white runs make the kernels overshoot.
          for (std::size_t i = 0; i < rows * a.src * ch; i += 7) src.data()[i] = (i / 7) % 2 ? 255 : 0;
          std::vector<std::int16_t> want(rows * a.dst * ch);
          horizontal_rows_scalar(plan, src.data(), a.src * ch, want.data(), a.dst * ch, rows);
          const HorizontalPlan* const plans[] = {&plan, &no_groups};
          for (const HorizontalPlan* p : plans) {
            std::vector<std::int16_t> got(rows * a.dst * ch, -1);
            horizontal_rows(*p, src.data(), a.src * ch, got.data(), a.dst * ch, rows);
            EXPECT_EQ(got, want) << "groups " << p->group;
          }
        }
      }
    }
  });
}

// The byte-permute groups: as many columns as fit 16 lanes while every
// column's pair of taps stays inside the group's 64-byte window, none when
// fewer than 8 lanes would be filled; in-place groups read inside the row.
TEST(HorizontalPlan, PermuteGroupsFitTheirWindows) {
  struct Case {
    std::size_t src, dst;
    bool lanczos, aa;
    std::size_t channels, group;
  };
  const Case cases[] = {{1920, 640, true, true, 3, 5},  {1920, 640, true, true, 4, 4},  {500, 101, false, true, 3, 4},
                        {900, 100, true, true, 3, 3},   {900, 100, true, true, 4, 2},   {1300, 100, true, false, 3, 0},
                        {1300, 100, true, false, 4, 2}, {640, 1920, false, false, 3, 5}, {3000, 100, true, true, 4, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.src << "->" << c.dst << " C=" << c.channels);
    const auto plan = make_horizontal_plan(precompute_contribs(c.src, c.dst, c.lanczos, c.aa), c.src, c.channels);
    ASSERT_EQ(plan.group, c.group);
    if (plan.group == 0) continue;
    EXPECT_EQ(plan.group_pairs, (plan.taps + 1) / 2);
    EXPECT_LT(plan.group_begin, plan.group_end);
    for (std::size_t x0 = 0; x0 < plan.dst_w; x0 += plan.group) {
      const std::size_t last = std::min(x0 + plan.group, plan.dst_w) - 1;
      EXPECT_LE((plan.starts[last] - plan.starts[x0] + 2) * static_cast<std::int64_t>(c.channels), 64) << x0;
    }
    const auto row_bytes = static_cast<std::int64_t>(c.src * c.channels);
    const auto ch = static_cast<std::int64_t>(c.channels);
    const auto last_pair = static_cast<std::int64_t>(plan.group_pairs - 1);
    for (std::size_t k = plan.group_begin; k < plan.group_end; ++k) {
      const std::int64_t first = plan.starts[k * plan.group];
      EXPECT_GE(first, 0);
      EXPECT_LE((first + 2 * last_pair) * ch + 64, row_bytes);
    }
  }
}

TEST(VerticalRow, VectorMatchesScalar) {
  testing::for_each_simd_target([&](const char* target) {
    for (std::size_t nrows : {1u, 2u, 3u, 4u, 18u}) {
      for (std::size_t len : {1u, 15u, 17u, 31u, 33u, 63u, 65u, 1001u}) {
        SCOPED_TRACE(::testing::Message() << target << " rows=" << nrows << " len=" << len);
        std::vector<std::vector<std::int16_t>> data(nrows, std::vector<std::int16_t>(len));
        std::vector<const std::int16_t*> rows(nrows);
        std::vector<std::int16_t> w(nrows);
        std::mt19937 rng(static_cast<std::uint32_t>(nrows * 1000 + len));
        std::uniform_int_distribution<int> val(-600, 900), wt(-3000, 9000);
        for (std::size_t r = 0; r < nrows; ++r) {
          for (auto& v : data[r]) v = static_cast<std::int16_t>(val(rng));
          rows[r] = data[r].data();
          w[r] = static_cast<std::int16_t>(wt(rng));
        }
        std::vector<std::uint8_t> want(len), got(len);
        vertical_row_scalar(rows.data(), w.data(), nrows, want.data(), len, kQ14Half);
        vertical_row(rows.data(), w.data(), nrows, got.data(), len, kQ14Half);
        EXPECT_EQ(got, want);
      }
    }
  });
}

}  // namespace
}  // namespace mivra::imgproc::resize
