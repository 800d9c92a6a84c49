#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <cstdint>
#include <vector>

#include "mivra/imgproc/color/color_test_util.hpp"
#include "mivra/imgproc/color/hls.hpp"
#include "mivra/imgproc/color/hsv.hpp"

namespace mivra::imgproc::color {
namespace {

using testing::ulp_distance;
using Kernel = void (*)(const float*, float*, std::size_t);

struct Row {
  float in[3];
  float out[3];
};

// Runs `kernel` over the table on every SIMD target, with the rows repeated so
// they pass through the vector loop as well as the scalar tail.
void expect_table(Kernel kernel, const std::vector<Row>& rows, std::int64_t max_ulps) {
  std::vector<float> src;
  for (int rep = 0; rep < 40; ++rep) {
    for (const Row& r : rows) src.insert(src.end(), r.in, r.in + 3);
  }
  const std::size_t n = src.size() / 3;
  std::vector<float> dst(src.size());
  testing::for_each_simd_target([&] {
    kernel(src.data(), dst.data(), n);
    for (std::size_t p = 0; p < n; ++p) {
      const Row& r = rows[p % rows.size()];
      for (int c = 0; c < 3; ++c) {
        EXPECT_LE(ulp_distance(dst[3 * p + c], r.out[c]), max_ulps)
            << "in (" << r.in[0] << ", " << r.in[1] << ", " << r.in[2] << ") channel "
            << c << ": " << dst[3 * p + c] << " want " << r.out[c];
      }
      if (::testing::Test::HasFailure()) return;
    }
  });
}

const std::vector<Row> kForwardHsv = {
    {{255, 0, 0}, {0, 255, 255}},       {{0, 255, 0}, {85, 255, 255}},   {{0, 0, 255}, {170, 255, 255}},
    {{255, 255, 0}, {42.5, 255, 255}},  {{255, 0, 255}, {212.5, 255, 255}}, {{0, 255, 255}, {127.5, 255, 255}},
    {{128, 128, 128}, {0, 0, 128}},     {{0, 0, 0}, {0, 0, 0}},          {{255, 255, 255}, {0, 0, 255}},
};
const std::vector<Row> kForwardHls = {
    {{255, 0, 0}, {0, 127.5, 255}},       {{0, 255, 0}, {85, 127.5, 255}},   {{0, 0, 255}, {170, 127.5, 255}},
    {{255, 255, 0}, {42.5, 127.5, 255}},  {{255, 0, 255}, {212.5, 127.5, 255}}, {{0, 255, 255}, {127.5, 127.5, 255}},
    {{128, 128, 128}, {0, 128, 0}},       {{0, 0, 0}, {0, 0, 0}},            {{255, 255, 255}, {0, 255, 0}},
};

TEST(HsvHls, ForwardTables) {
  expect_table(hsv::kernels::hsv_from_rgb_f32_kernel, kForwardHsv, 1);
  expect_table(hls::kernels::hls_from_rgb_f32_kernel, kForwardHls, 1);
}

TEST(HsvHls, InverseKnownValues) {
  expect_table(hsv::kernels::rgb_from_hsv_f32_kernel,
               {{{0, 255, 255}, {255, 0, 0}},
                {{255, 255, 255}, {255, 0, 0}},  // H = 255 is sector 6, the same colour as H = 0
                {{85, 255, 255}, {0, 255, 0}},
                {{42.5, 255, 255}, {255, 255, 0}},
                {{200, 0, 77}, {77, 77, 77}}},
               1);
  // The blue channel of HLS red: t0 - 1/3 + 1 lands one ulp below 2/3.
  expect_table(hls::kernels::rgb_from_hls_f32_kernel,
               {{{0, 127.5, 255}, {255, 0, 9.1195107e-05f}}, {{33, 77, 0}, {77, 77, 77}}}, 1);
}

// A dense grid of in-range inputs: the vector path equals the definition.
TEST(HsvHls, VectorEqualsDefinitionOnDenseGrid) {
  std::vector<float> grid;
  for (int a = 0; a <= 255; a += 3) {
    for (int b = 0; b <= 255; b += 3) {
      for (int c = 0; c <= 255; c += 5) grid.insert(grid.end(), {float(a), float(b), float(c)});
    }
  }
  for (float h : {0.0f, 42.5f, 85.0f, 127.5f, 170.0f, 212.5f, 254.99998f, 255.0f}) {
    grid.insert(grid.end(), {h, 255.0f, 255.0f, h, 127.5f, 255.0f, h, 0.0f, 3.0f});
  }
  const auto noise = testing::random_values<float>(3 * 20000, 0.0, 255.0, 11);
  grid.insert(grid.end(), noise.begin(), noise.end());
  const std::size_t n = grid.size() / 3;
  const Kernel pairs[][2] = {
      {hsv::kernels::hsv_from_rgb_f32_kernel, hsv::kernels::hsv_from_rgb_f32_scalar},
      {hsv::kernels::rgb_from_hsv_f32_kernel, hsv::kernels::rgb_from_hsv_f32_scalar},
      {hls::kernels::hls_from_rgb_f32_kernel, hls::kernels::hls_from_rgb_f32_scalar},
      {hls::kernels::rgb_from_hls_f32_kernel, hls::kernels::rgb_from_hls_f32_scalar},
      {hsv::kernels::hsv_from_rgb_f32_streamed, hsv::kernels::hsv_from_rgb_f32_scalar},
      {hsv::kernels::rgb_from_hsv_f32_streamed, hsv::kernels::rgb_from_hsv_f32_scalar},
      {hls::kernels::hls_from_rgb_f32_streamed, hls::kernels::hls_from_rgb_f32_scalar},
      {hls::kernels::rgb_from_hls_f32_streamed, hls::kernels::rgb_from_hls_f32_scalar},
  };
  std::vector<float> want(grid.size()), got(grid.size());
  for (const auto& pair : pairs) {
    pair[1](grid.data(), want.data(), n);
    testing::for_each_simd_target([&] {
      pair[0](grid.data(), got.data(), n);
      for (std::size_t k = 0; k < grid.size(); ++k) {
        ASSERT_TRUE(testing::same_bits(got[k], want[k]))
            << "element " << k << " input " << grid[k - k % 3] << ","
            << grid[k - k % 3 + 1] << "," << grid[k - k % 3 + 2] << ": " << got[k] << " vs " << want[k];
      }
    });
  }
  for (const auto& pair : pairs) {
    testing::expect_kernel_exact(pair[0], pair[1], 3, 3, noise);
  }
  for (const auto& pair : std::span(pairs).last(4)) testing::expect_streamed_exact(pair[0], pair[1], 3, 3, noise);
}

// Hues outside 0..255 in the same vector as in-range ones send the inverse HLS
// path through its general wrapping steps: every pixel, in range or not, still
// equals the definition.
TEST(HsvHls, InverseHlsWithHuesOutOfRange) {
  auto values = testing::random_values<float>(3 * 4000, 0.0, 255.0, 5);
  const auto hues = testing::random_values<float>(4000, -400.0, 700.0, 6);
  for (std::size_t p = 0; p < hues.size(); p += 3) values[3 * p] = hues[p];  // every third pixel
  const std::size_t n = values.size() / 3;
  std::vector<float> want(values.size()), got(values.size());
  hls::kernels::rgb_from_hls_f32_scalar(values.data(), want.data(), n);
  testing::for_each_simd_target([&] {
    hls::kernels::rgb_from_hls_f32_kernel(values.data(), got.data(), n);
    for (std::size_t k = 0; k < values.size(); ++k) {
      ASSERT_TRUE(testing::same_bits(got[k], want[k]))
          << "pixel " << k / 3 << " hue " << values[k - k % 3] << ": " << got[k]
          << " vs " << want[k];
    }
  });
  // One out-of-range hue among in-range ones: the vector path takes its
  // general steps for the vectors worked together with that pixel's, and
  // every pixel still equals the definition.
  auto in_range = testing::random_values<float>(3 * 71, 0.0, 255.0, 7);
  for (const std::size_t pixel : {0, 5, 17, 31, 40, 63, 70}) {
    for (const float hue : {-300.0f, 600.0f}) {
      auto run = in_range;
      run[3 * pixel] = hue;
      std::vector<float> want_run(run.size()), got_run(run.size());
      hls::kernels::rgb_from_hls_f32_scalar(run.data(), want_run.data(), 71);
      testing::for_each_simd_target([&] {
        hls::kernels::rgb_from_hls_f32_kernel(run.data(), got_run.data(), 71);
        for (std::size_t k = 0; k < run.size(); ++k) {
          ASSERT_TRUE(testing::same_bits(got_run[k], want_run[k]))
              << "hue " << hue << " at pixel " << pixel << ", element " << k << ": " << got_run[k] << " vs "
              << want_run[k];
        }
      });
    }
  }
}

// Pixels at the edges of the test that picks the vector path's in-range steps
// (t0 within +0..1) and of the hue arithmetic, each placed at several pixels of
// a run of in-range ones (in the first, a middle and the last vector pair, and
// in the per-pixel tail): every element equals the definition bit for bit.
TEST(HsvHls, InverseHlsEdgePixelsAmongInRangeOnes) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  const float edges[][3] = {
      {0.0f, 100.0f, 200.0f},
      {-0.0f, 100.0f, 200.0f},         // t0 = -0: the general steps
      {255.0f, 100.0f, 200.0f},        // t0 = 1
      {255.00002f, 100.0f, 200.0f},    // t0 just above 1
      {1e-40f, 100.0f, 200.0f},        // subnormal hue
      {-1e-40f, 100.0f, 200.0f},
      {kNan, 100.0f, 200.0f},
      {kInf, 100.0f, 200.0f},
      {-kInf, 100.0f, 200.0f},
      {3e38f, 100.0f, 200.0f},
      {-3e38f, 100.0f, 200.0f},
      {-0.0f, -0.0f, -300.0f},         // q = +0, p = -0: the sign of a zero t0 shows
      {0.0f, -0.0f, -300.0f},
      {40.0f, 300.0f, 0.0f},           // gray
      {40.0f, 300.0f, -0.0f},          // gray by a negative zero saturation
      {kNan, 80.0f, 0.0f},
  };
  const auto in_range = testing::random_values<float>(3 * 100, 0.0, 255.0, 8);
  for (const auto& edge : edges) {
    for (const std::size_t pixel : {0, 17, 40, 70, 98}) {
      auto run = in_range;
      std::copy(edge, edge + 3, run.begin() + 3 * pixel);
      std::vector<float> want(run.size()), got(run.size());
      hls::kernels::rgb_from_hls_f32_scalar(run.data(), want.data(), 100);
      testing::for_each_simd_target([&] {
        hls::kernels::rgb_from_hls_f32_kernel(run.data(), got.data(), 100);
        for (std::size_t k = 0; k < run.size(); ++k) {
          ASSERT_TRUE(testing::same_bits(got[k], want[k]))
              << "pixel (" << edge[0] << ", " << edge[1] << ", " << edge[2] << ") at " << pixel << ", element " << k
              << ": " << got[k] << " vs " << want[k];
        }
      });
    }
  }
}

// A NaN hue takes the same sector in the vector path as in the definition, so
// the result does not depend on whether the pixel lands in a vector or the tail.
TEST(HsvHls, InverseHsvNanHueMatchesDefinition) {
  auto values = testing::random_values<float>(3 * 1000, 0.0, 255.0, 9);
  for (std::size_t p = 0; p < values.size() / 3; p += 2) values[3 * p] = std::numeric_limits<float>::quiet_NaN();
  const std::size_t n = values.size() / 3;
  std::vector<float> want(values.size()), got(values.size());
  hsv::kernels::rgb_from_hsv_f32_scalar(values.data(), want.data(), n);
  testing::for_each_simd_target([&] {
    hsv::kernels::rgb_from_hsv_f32_kernel(values.data(), got.data(), n);
    for (std::size_t k = 0; k < values.size(); ++k) {
      ASSERT_TRUE(std::isnan(got[k]) == std::isnan(want[k]) && (std::isnan(got[k]) || got[k] == want[k]))
          << "pixel " << k / 3 << ": " << got[k] << " vs " << want[k];
    }
  });
}

// Forward then inverse returns the colour; gray levels give hue and saturation 0.
TEST(HsvHls, RoundTrip) {
  std::vector<float> rgb;
  for (int r = 0; r <= 255; r += 5) {
    for (int g = 0; g <= 255; g += 5) {
      for (int b = 0; b <= 255; b += 5) rgb.insert(rgb.end(), {float(r), float(g), float(b)});
    }
  }
  const std::size_t n = rgb.size() / 3;
  std::vector<float> mid(rgb.size()), back(rgb.size());
  const Kernel ways[][2] = {{hsv::kernels::hsv_from_rgb_f32_kernel, hsv::kernels::rgb_from_hsv_f32_kernel},
                            {hls::kernels::hls_from_rgb_f32_kernel, hls::kernels::rgb_from_hls_f32_kernel}};
  for (const auto& way : ways) {
    way[0](rgb.data(), mid.data(), n);
    way[1](mid.data(), back.data(), n);
    for (std::size_t k = 0; k < rgb.size(); ++k) ASSERT_NEAR(back[k], rgb[k], 2e-3) << k;
    for (std::size_t p = 0; p < n; ++p) {
      if (rgb[3 * p] == rgb[3 * p + 1] && rgb[3 * p] == rgb[3 * p + 2]) {
        ASSERT_EQ(mid[3 * p], 0.0f);
        ASSERT_EQ(mid[3 * p + (way[0] == hsv::kernels::hsv_from_rgb_f32_kernel ? 1 : 2)], 0.0f);
      }
    }
  }
}

TEST(HsvHls, ImplAcrossThreshold) {
  auto fill = [](std::span<float> s) {
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = float((i * 2654435761u) % 25501) * 0.01f;
  };
  auto run = [&](auto op) { testing::expect_threshold_independent<float, 3, float, 3>(op, fill); };
  run([](const auto& s, auto& d) { return hsv::hsv_from_rgb_impl(s, d); });
  run([](const auto& s, auto& d) { return hsv::rgb_from_hsv_impl(s, d); });
  run([](const auto& s, auto& d) { return hls::hls_from_rgb_impl(s, d); });
  run([](const auto& s, auto& d) { return hls::rgb_from_hls_impl(s, d); });
}

}  // namespace
}  // namespace mivra::imgproc::color
