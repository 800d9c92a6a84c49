/*
 * Tests the two-pass resize against a plain scalar model, and the schedule choice against worked
 * sizes. The model and the code under test draw on the same contribution tables, so a mismatch
 * points at the passes, the edge handling or the scheduling rather than at the weights. The
 * weights themselves are covered by short rows with known results, by a flat image and by
 * same-size copies. run allocates the output and can force a schedule, which lets small images go
 * through the banded path.
 */
#include "mivra/imgproc/resize/separable.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "mivra/imgproc/resize/tables.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::resize {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The two Q14 passes written out directly from the tables: the oracle for the
// vector kernels and both schedules.
Bytes model(const Bytes& src, std::size_t ch, std::size_t sw, std::size_t sh, std::size_t dw, std::size_t dh,
            bool lanczos, bool aa) {
  const auto cx = precompute_contribs(sw, dw, lanczos, aa), cy = precompute_contribs(sh, dh, lanczos, aa);
  // Works on signed values because a start can be negative; positions outside the source fall on
  // its first or last pixel.
  const auto clampi = [](std::int64_t v, std::size_t n) { return static_cast<std::size_t>(std::clamp<std::int64_t>(v, 0, std::int64_t(n) - 1)); };
  std::vector<int> mid(sh * dw * ch);
  for (std::size_t r = 0; r < sh; ++r)
    for (std::size_t x = 0; x < dw; ++x)
      for (std::size_t c = 0; c < ch; ++c) {
        // 8192 is half of 1 << 14, so the shift below rounds to nearest instead of down.
        int acc = 8192;
        for (std::size_t t = 0; t < cx.taps; ++t)
          acc += cx.weights[x * cx.taps + t] * src[(r * sw + clampi(cx.starts[x] + std::int64_t(t), sw)) * ch + c];
        // Limited to the 16-bit range only, so values below 0 or above 255 survive into the second
        // pass. Cutting them to bytes here would change the result.
        mid[(r * dw + x) * ch + c] = std::clamp(acc >> 14, -32768, 32767);
      }
  Bytes out(dh * dw * ch);
  for (std::size_t y = 0; y < dh; ++y)
    for (std::size_t j = 0; j < dw * ch; ++j) {
      int acc = 8192;
      for (std::size_t t = 0; t < cy.taps; ++t)
        acc += cy.weights[y * cy.taps + t] * mid[clampi(cy.starts[y] + std::int64_t(t), sh) * dw * ch + j];
      // Only the final value is cut to a byte.
      out[y * dw * ch + j] = static_cast<std::uint8_t>(std::clamp(acc >> 14, 0, 255));
    }
  return out;
}

template <std::size_t C>
Bytes run(const Bytes& src, std::size_t sw, std::size_t sh, std::size_t dw, std::size_t dh, bool lanczos, bool aa,
          std::optional<SeparableSchedule> force = std::nullopt) {
  Bytes out(dw * dh * C);
  resize_separable_u8<C>(src.data(), sw, sh, out.data(), dw, dh, lanczos, aa, force);
  return out;
}

TEST(ChooseSchedule, Cases) {
  struct Case {
    std::size_t sw, sh, dw, dh;
    bool lanczos, aa;
    std::size_t taps;
    SeparableSchedule schedule;
    std::size_t band;  // 0: not checked
  };
  // With 4000 to 1000 rows and 4 taps, a row takes 6000 bytes, 32 fit, 28 remain and the band is
  // 28 / 4 = 7. It spans 28 source rows, at least 6 * 4, so Banded. With 16 taps only 16 rows
  // remain, the band is 4 and its 16 rows are below 96, so Global.
  const std::vector<Case> cases = {
      {1920, 1080, 640, 360, true, true, 18, SeparableSchedule::Global, 11},
      {640, 480, 1920, 1440, false, true, 4, SeparableSchedule::Global, 39},
      {4000, 4000, 1000, 1000, false, false, 4, SeparableSchedule::Banded, 7},
      {4000, 4000, 1000, 1000, false, true, 16, SeparableSchedule::Global, 4},
      {100, 100, 50, 50, false, true, 0, SeparableSchedule::Global, 0},
  };
  for (const auto& c : cases) {
    const std::size_t taps = precompute_contribs(c.sh, c.dh, c.lanczos, c.aa).taps;
    // Zero taps in a case means that the count is not checked.
    if (c.taps) {
      EXPECT_EQ(taps, c.taps);
    }
    // The thread count is fixed at 8, so the expected bands do not depend on the machine.
    const auto choice = choose_schedule(c.sh, c.dw, c.dh, 3, taps, 8);
    EXPECT_EQ(choice.schedule, c.schedule) << c.sw << "x" << c.sh;
    if (c.band) {
      EXPECT_EQ(choice.band, c.band) << c.sw << "x" << c.sh;
    }
  }
}

TEST(Separable, ExampleRows) {
  struct Case {
    std::vector<int> src;
    std::size_t dw;
    bool lanczos, aa;
    std::vector<int> want;
  };
  // In the last case output 1 is centred at 0.25. The 255 side has cubic weights 0.2266 at
  // distance 0.75 and -0.0234 at 1.75, and 0.2031 * 255 rounds to 52. Output 0 comes out negative
  // and is cut to 0. Each result mirrors the other end, as in 52 + 203 = 255.
  const std::vector<Case> cases = {
      {{0, 0, 255, 255}, 2, false, true, {17, 238}}, {{0, 0, 255, 255}, 2, false, false, {0, 255}},
      {{0, 0, 255, 255}, 2, true, true, {14, 241}},  {{0, 255}, 4, true, true, {0, 54, 201, 255}},
      {{0, 255}, 4, false, true, {0, 52, 203, 255}},
  };
  for (const auto& c : cases) {
    Bytes src;
    for (int v : c.src) src.insert(src.end(), 3, static_cast<std::uint8_t>(v));
    // One row in and one row out, so the vertical pass sees the same row at each tap and leaves
    // the values as they are.
    const Bytes out = run<3>(src, c.src.size(), 1, c.dw, 1, c.lanczos, c.aa);
    std::vector<int> got;
    for (std::size_t i = 0; i < out.size(); i += 3) got.push_back(out[i]);
    EXPECT_EQ(got, c.want);
  }
}

TEST(Separable, MatchesModelWithBothSchedulesOnEveryTarget) {
  struct Case {
    std::size_t sw, sh, dw, dh;
    bool lanczos, aa;
  };
  const std::vector<Case> cases = {
      {1, 1, 3, 2, true, true},      {5, 3, 1, 1, false, true},     {37, 29, 11, 9, true, true},
      {37, 29, 11, 9, false, false}, {23, 19, 61, 47, true, false}, {64, 48, 17, 13, false, true},
      {129, 65, 128, 66, true, true}, {200, 150, 67, 31, true, false}};
  // Black and white blocks make the kernels overshoot, so saturation is exercised.
  testing::for_each_simd_target([&](const char* target) {
    for (const auto& c : cases) {
      for (std::size_t ch : {3u, 4u}) {
        SCOPED_TRACE(::testing::Message() << target << " " << c.sw << "x" << c.sh << "->" << c.dw << "x" << c.dh
                                          << " C=" << ch << " lanczos=" << c.lanczos << " aa=" << c.aa);
        Bytes src = testing::random_bytes(c.sw * c.sh * ch, static_cast<std::uint32_t>(c.sw * 7 + c.dh));
        // Overwrites every third run of 40 bytes, with 0 in the first 200 bytes, 255 in the next
        // 200, and so on in turn. The rest stays random.
        for (std::size_t i = 0; i < src.size(); ++i) if ((i / 40) % 3 == 0) src[i] = (i / 200) % 2 ? 255 : 0;
        const Bytes want = model(src, ch, c.sw, c.sh, c.dw, c.dh, c.lanczos, c.aa);
        // Both are forced, since choose_schedule would pick Global for images this small and leave
        // the banded path untested.
        for (auto sched : {SeparableSchedule::Global, SeparableSchedule::Banded}) {
          const Bytes got = ch == 3 ? run<3>(src, c.sw, c.sh, c.dw, c.dh, c.lanczos, c.aa, sched)
                                    : run<4>(src, c.sw, c.sh, c.dw, c.dh, c.lanczos, c.aa, sched);
          EXPECT_EQ(got, want) << (sched == SeparableSchedule::Global ? "global" : "banded");
        }
      }
    }
  });
}

TEST(Separable, ConstantImageAndCopy) {
  const Bytes flat(31 * 17 * 3, 77);
  // Stays at 77 only if the weights of each output pixel add up to about 16384, here while the
  // width shrinks and the height grows.
  EXPECT_EQ(run<3>(flat, 31, 17, 12, 40, true, true), Bytes(12 * 40 * 3, 77));
  const Bytes src = testing::random_bytes(31 * 17 * 3, 8);
  // At equal sizes both kernels are 1 at distance 0 and 0 at other whole distances, so the source
  // comes back exactly, with antialiasing or without.
  EXPECT_EQ(run<3>(src, 31, 17, 31, 17, true, true), src);
  EXPECT_EQ(run<3>(src, 31, 17, 31, 17, false, false), src);
}

TEST(Separable, SourcesWiderThanSixteenBitColumns) {
  // Above 65536, so a column number cut to 16 bits would turn 70000 into 4464.
  const std::size_t w = 70001;
  Bytes src(w * 2 * 3);
  // The pattern repeats every 251 pixels, which does not divide 65536, so a wrapped column holds
  // another value: 222 at column 70000 but 197 at 4464.
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>((i / 3) % 251);
  EXPECT_EQ(run<3>(src, w, 2, w, 2, false, true), src);
  EXPECT_EQ(run<3>(src, w, 2, 7001, 1, true, true), model(src, 3, w, 2, 7001, 1, true, true));
}

}  // namespace
}  // namespace mivra::imgproc::resize
