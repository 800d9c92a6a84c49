#include "mivra/imgproc/color/kernel_common.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "mivra/imgproc/color/simd_targets.hpp"

namespace mivra::imgproc::color {
namespace {

TEST(PlanStrips, Table) {
  struct Case {
    std::size_t n, threads, block, strip, chunks;
  };
  const Case cases[] = {
      {0, 8, 8, 0, 1},                                  // empty image: one serial call
      {kSerialThreshold - 1, 16, 8, kSerialThreshold - 1, 1},  // still serial
      {kSerialThreshold, 1, 8, kSerialThreshold, 1},
      {kSerialThreshold + 3, 1, 32, kSerialThreshold + 32, 1},  // one thread: n rounded up to the block
      {kSerialThreshold + 3, 0, 32, kSerialThreshold + 32, 1},  // a pool reporting 0 threads counts as 1
      {kSerialThreshold, 6, 8, 174768, 6},                      // last strip 174736
      {kSerialThreshold, 16, 32, 65536, 16},
      {3 * kSerialThreshold + 1, 7, 16, 449392, 7},
  };
  for (const Case& c : cases) {
    const StripPlan p = plan_strips(c.n, c.threads, c.block);
    EXPECT_EQ(p.strip, c.strip) << c.n << " " << c.threads;
    EXPECT_EQ(p.chunks, c.chunks) << c.n << " " << c.threads;
    if (c.n >= kSerialThreshold) {
      EXPECT_LE(p.chunks, std::max<std::size_t>(c.threads, 1));
      EXPECT_EQ(p.strip % c.block, 0u);
      EXPECT_GT(c.n, (p.chunks - 1) * p.strip);
    }
  }
  EXPECT_EQ(kSerialThreshold - 5 * 174768, 174736u);
}

// Every pixel is visited exactly once, chunks start on block boundaries and only
// the last chunk is short.
TEST(ForEachStrip, CoversEveryPixelOnce) {
  for (std::size_t threads : {1u, 3u, 0u}) {
    std::unique_ptr<core::ScopedThreadLimit> limit;
    if (threads) limit = std::make_unique<core::ScopedThreadLimit>(threads);
    for (std::size_t n : {std::size_t{0}, std::size_t{5}, kSerialThreshold - 1, kSerialThreshold, kSerialThreshold + 17}) {
      std::vector<std::atomic<std::uint8_t>> seen(n);
      std::mutex m;
      std::vector<std::pair<std::size_t, std::size_t>> chunks;
      for_each_strip(n, 16, [&](std::size_t first, std::size_t count) {
        for (std::size_t i = first; i < first + count; ++i) seen[i].fetch_add(1);
        std::lock_guard<std::mutex> g(m);
        chunks.emplace_back(first, count);
      });
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1) << "n=" << n << " i=" << i;
      std::sort(chunks.begin(), chunks.end());
      ASSERT_FALSE(chunks.empty());
      const std::size_t strip = chunks.front().second;
      for (std::size_t k = 0; k < chunks.size(); ++k) {
        EXPECT_EQ(chunks[k].first, k * strip);
        if (n >= kSerialThreshold) {
          EXPECT_EQ(chunks[k].first % 16, 0u);
        }
        if (k + 1 < chunks.size()) {
          EXPECT_EQ(chunks[k].second, strip);
        }
      }
    }
  }
}

void sum3_kernel(const std::uint8_t* s, std::uint16_t* d, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) d[i] = std::uint16_t(s[3 * i] + s[3 * i + 1] + s[3 * i + 2]);
}

TEST(ConvertPixels, SizeMismatchLeavesDestinationUntouched) {
  auto src = image::Image<std::uint8_t, 3>::from_size_val({640, 480}, 1).value();
  auto dst = image::Image<std::uint16_t, 1>::from_size_val({320, 240}, 7).value();
  auto r = convert_pixels(src, dst, 16, sum3_kernel);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Invalid image size (640, 480) mismatch (320, 240)");
  for (auto v : dst.as_slice()) ASSERT_EQ(v, 7);
  // Same pixel count, different shape: still a mismatch.
  auto tall = image::Image<std::uint16_t, 1>::from_size_val({480, 640}, 7).value();
  EXPECT_FALSE(convert_pixels(src, tall, 16, sum3_kernel).has_value());
}

TEST(ConvertPixels, EmptyAndThresholdImages) {
  for (image::ImageSize size : {image::ImageSize{0, 5}, image::ImageSize{5, 0}}) {
    auto src = image::Image<std::uint8_t, 3>::from_size_val(size, 1).value();
    auto dst = image::Image<std::uint16_t, 1>::from_size_val(size, 0).value();
    EXPECT_TRUE(convert_pixels(src, dst, 16, sum3_kernel).has_value());
  }
  // 1023 x 1025 is below the threshold, 1024 x 1024 exactly at it.
  for (image::ImageSize size : {image::ImageSize{1023, 1025}, image::ImageSize{1024, 1024}}) {
    auto src = image::Image<std::uint8_t, 3>::from_size_val(size, 0).value();
    auto s = src.as_slice_mut();
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::uint8_t(i * 2654435761u >> 24);
    auto dst = image::Image<std::uint16_t, 1>::from_size_val(size, 0).value();
    ASSERT_TRUE(convert_pixels(src, dst, 16, sum3_kernel).has_value());
    std::vector<std::uint16_t> want(size.width * size.height);
    sum3_kernel(s.data(), want.data(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), dst.as_slice().begin()));
  }
}

TEST(SimdTargets, ForcingATargetSteersDispatch) {
  const auto targets = simd_targets();
  ASSERT_FALSE(targets.empty());
  for (std::int64_t t : targets) {
    ScopedSimdTarget use(t);
    EXPECT_EQ(dispatched_simd_target(), t) << simd_target_name(t);
  }
  EXPECT_EQ(dispatched_simd_target(), targets.front());
}

}  // namespace
}  // namespace mivra::imgproc::color
