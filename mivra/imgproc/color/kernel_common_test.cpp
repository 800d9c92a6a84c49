#include "mivra/imgproc/color/kernel_common.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <mutex>
#include <vector>

#include "mivra/imgproc/color/cie_internal.hpp"
#include "mivra/imgproc/color/gray.hpp"
#include "mivra/imgproc/color/hls.hpp"
#include "mivra/imgproc/color/hsv.hpp"
#include "mivra/imgproc/color/lab.hpp"
#include "mivra/imgproc/color/ycbcr.hpp"

namespace mivra::imgproc::color {
namespace {

TEST(PlanStrips, Table) {
  struct Case {
    std::size_t n, threads, block, strip, chunks;
  };
  constexpr std::size_t kMega = std::size_t{1} << 20;
  const Case cases[] = {
      {0, 8, 8, 0, 1},                                         // empty image: one serial call
      {kSerialThreshold - 1, 16, 8, kSerialThreshold - 1, 1},  // still serial
      {kSerialThreshold, 1, 8, kSerialThreshold, 1},           // one thread: one strip
      {kSerialThreshold + 3, 1, 32, kSerialThreshold + 32, 1},  // ... of n rounded up to the block
      {kSerialThreshold + 3, 0, 32, kSerialThreshold + 32, 1},  // a pool reporting 0 threads counts as 1
      {kMega, 1, 8, kMega, 1},
      // Small images: one share per thread, rounded up to 64 pixels.
      {kSerialThreshold, 16, 32, 4096, 16},
      {kSerialThreshold + 1, 16, 32, 4160, 16},  // last chunk 3137
      {kSerialThreshold, 6, 8, 10944, 6},        // last chunk 10816
      {kSerialThreshold, 2, 8, kChunkPixels, 4},
      // Large images: chunks of kChunkPixels, whatever the thread count.
      {kMega, 6, 8, kChunkPixels, 64},
      {kMega, 16, 32, kChunkPixels, 64},
      {kMega + 5, 16, 16, kChunkPixels, 65},  // last chunk 5
      {3840 * 2160, 16, 32, kChunkPixels, 507},
      {3 * kMega + 1, 7, 16, kChunkPixels, 193},
  };
  for (const Case& c : cases) {
    const StripPlan p = plan_strips(c.n, c.threads, c.block);
    EXPECT_EQ(p.strip, c.strip) << c.n << " " << c.threads;
    EXPECT_EQ(p.chunks, c.chunks) << c.n << " " << c.threads;
    if (c.n >= kSerialThreshold) {
      EXPECT_EQ(p.strip % c.block, 0u);
      EXPECT_GT(c.n, (p.chunks - 1) * p.strip);
      EXPECT_LE(c.n, p.chunks * p.strip);
    }
    if (c.n >= kSerialThreshold && c.threads > 1) {
      EXPECT_EQ(p.strip % kVectorPixels, 0u);
      EXPECT_LE(p.strip, kChunkPixels);
    }
  }
}

// Every pixel is visited exactly once, chunks start on block boundaries and only
// the last chunk is short.
TEST(ForEachStrip, CoversEveryPixelOnce) {
  for (std::size_t threads : {1u, 3u, 0u}) {
    std::unique_ptr<core::ScopedThreadLimit> limit;
    if (threads) limit = std::make_unique<core::ScopedThreadLimit>(threads);
    for (std::size_t n : {std::size_t{0}, std::size_t{5}, kSerialThreshold - 1, kSerialThreshold,
                          kSerialThreshold + 17, (std::size_t{1} << 20) + 17}) {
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
          EXPECT_EQ(chunks[k].first % kVectorPixels, 0u);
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
  // 255 x 257 is below the threshold, 256 x 256 exactly at it; 2^20 - 1 and
  // 2^20 pixels, and an odd size, run in many chunks.
  for (image::ImageSize size : {image::ImageSize{255, 257}, image::ImageSize{256, 256}, image::ImageSize{1023, 1025},
                                image::ImageSize{1024, 1024}, image::ImageSize{1021, 517}}) {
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

// One `_impl` operation, run through the dispatcher at the default thread count,
// against one call of its strip body over the whole image on this thread.
struct SplitCase {
  const char* name;
  std::function<void(image::ImageSize, std::vector<std::uint8_t>&, std::vector<std::uint8_t>&)> run;
};

template <typename T, std::size_t Cs, std::size_t Cd, typename Impl, typename Serial>
SplitCase split_case(const char* name, std::size_t block, Impl impl, Serial serial) {
  return {name, [=](image::ImageSize size, std::vector<std::uint8_t>& chunked, std::vector<std::uint8_t>& whole) {
            auto src = image::Image<T, Cs>::from_size_val(size, T{}).value();
            auto s = src.as_slice_mut();
            std::uint32_t x = 12345;
            for (auto& v : s) {
              x = x * 1664525u + 1013904223u;
              if constexpr (std::is_same_v<T, float>) {
                v = float(x >> 8) * 0x1p-24f;  // 0..1: inside every conversion's nominal range
              } else {
                v = T(x >> 24);
              }
            }
            const std::size_t n = size.width * size.height;
            if (core::max_threads() > 1) {
              EXPECT_GT(plan_strips(n, core::max_threads(), block).chunks, 1u) << name;
            }
            auto dst = image::Image<T, Cd>::from_size_val(size, T{}).value();
            ASSERT_TRUE(impl(src, dst).has_value());
            std::vector<T> ref(n * Cd);
            serial(s.data(), ref.data(), n);
            const auto d = dst.as_slice();
            chunked.assign(reinterpret_cast<const std::uint8_t*>(d.data()),
                           reinterpret_cast<const std::uint8_t*>(d.data() + d.size()));
            whole.assign(reinterpret_cast<const std::uint8_t*>(ref.data()),
                         reinterpret_cast<const std::uint8_t*>(ref.data() + ref.size()));
          }};
}

// Chunks start on vector-loop boundaries, so the vector blocks cover the same
// pixels as in one serial run and only the image's last pixels take the
// per-pixel tail: the bytes are identical, also for the kernels whose vector
// blocks approximate the per-pixel definition (L*a*b*).
TEST(ConvertPixels, ChunkedRunEqualsSerialRun) {
  using U8 = std::uint8_t;
  const auto ycc = [](const image::Image<U8, 3>& s, image::Image<U8, 3>& d) {
    return yuv::ycc_from_rgb_impl(s, d, yuv::YccKind::YCbCr);
  };
  const auto ycc_serial = [](const U8* s, U8* d, std::size_t n) {
    yuv::kernels::ycc_from_rgb_u8(s, d, n, yuv::YccKind::YCbCr);
  };
  const auto lab_serial = [](const float* s, float* d, std::size_t n) {
    detail::strip_f32_3(s, d, n, detail::lab_from_rgb_vector, detail::pixel_of<cie::lab_from_rgb_pixel>);
  };
  const SplitCase cases[] = {
      split_case<U8, 3, 1>("gray_from_rgb u8", gray::kGrayFromRgbBlockU8,
                           [](auto& s, auto& d) { return gray::gray_from_rgb_impl(s, d); },
                           gray::kernels::gray_from_rgb_u8_kernel),
      split_case<U8, 3, 3>("ycbcr_from_rgb u8", yuv::kYccBlockU8, ycc, ycc_serial),
      split_case<float, 3, 3>("hsv_from_rgb", hsv::kBlockF32, hsv::hsv_from_rgb_impl, hsv::kernels::hsv_from_rgb_f32_kernel),
      split_case<float, 3, 3>("rgb_from_hls", hls::kBlockF32, hls::rgb_from_hls_impl, hls::kernels::rgb_from_hls_f32_kernel),
      split_case<float, 3, 3>("lab_from_rgb", detail::kBlockF32, cie::lab_from_rgb_impl, lab_serial),
  };
  // Pixel counts that are no multiple of any block: a small image cut into one
  // share per thread, and a large one cut into full chunks.
  for (image::ImageSize size : {image::ImageSize{257, 263}, image::ImageSize{1021, 517}}) {
    for (const SplitCase& c : cases) {
      std::vector<std::uint8_t> chunked, whole;
      c.run(size, chunked, whole);
      ASSERT_EQ(chunked.size(), whole.size());
      EXPECT_TRUE(chunked == whole) << c.name << " " << size.width << "x" << size.height;
    }
  }
}

}  // namespace
}  // namespace mivra::imgproc::color
