#include "mivra/imgproc/color/ycbcr.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "mivra/imgproc/color/simd_test_targets.hpp"

namespace mivra::imgproc::color::yuv {
namespace {

using Px = std::array<std::uint8_t, 3>;

Px forward(Px p, YccKind k) {
  Px out{};
  kernels::ycc_from_rgb_u8(p.data(), out.data(), 1, k);
  return out;
}
Px inverse(Px p, YccKind k) {
  Px out{};
  kernels::rgb_from_ycc_u8(p.data(), out.data(), 1, k);
  return out;
}

TEST(Ycc, EightBitRoundTrips) {
  struct Case {
    YccKind kind;
    Px rgb, ycc, back;
  };
  const YccKind C = YccKind::YCbCr, Y = YccKind::Yuv;
  const Case cases[] = {
      {C, {255, 255, 255}, {255, 128, 128}, {255, 255, 255}}, {C, {0, 0, 0}, {0, 128, 128}, {0, 0, 0}},
      {C, {255, 0, 0}, {76, 255, 85}, {254, 0, 0}},           {C, {0, 255, 0}, {150, 21, 43}, {0, 255, 0}},
      {C, {0, 0, 255}, {29, 107, 255}, {0, 0, 254}},          {C, {10, 200, 30}, {124, 47, 75}, {10, 200, 30}},
      {Y, {255, 0, 0}, {76, 91, 255}, {221, 17, 1}},          {Y, {0, 255, 0}, {150, 54, 0}, {4, 254, 0}},
      {Y, {0, 0, 255}, {29, 239, 103}, {0, 0, 255}},          {Y, {128, 128, 128}, {128, 128, 128}, {128, 128, 128}},
      {Y, {10, 200, 30}, {124, 82, 28}, {10, 200, 31}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(forward(c.rgb, c.kind), c.ycc) << int(c.rgb[0]) << "," << int(c.rgb[1]) << "," << int(c.rgb[2]);
    EXPECT_EQ(inverse(c.ycc, c.kind), c.back) << int(c.ycc[0]) << "," << int(c.ycc[1]) << "," << int(c.ycc[2]);
  }
  // Extreme chroma on the way back saturates.
  EXPECT_EQ(inverse({0, 0, 0}, C), (Px{0, 135, 0}));
  EXPECT_EQ(inverse({255, 255, 255}, C), (Px{255, 121, 255}));
  EXPECT_EQ(inverse({0, 0, 0}, Y), (Px{0, 125, 0}));
  EXPECT_EQ(inverse({255, 255, 255}, Y), (Px{255, 131, 255}));
}

template <typename T>
std::vector<T> random_run(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<T> v(3 * n);
  if constexpr (std::is_same_v<T, float>) {
    std::uniform_real_distribution<float> dist(-0.25f, 1.25f);  // includes out-of-range values
    for (auto& x : v) x = dist(rng);
  } else {
    for (auto& x : v) x = static_cast<T>(rng());
  }
  return v;
}

template <typename T>
using Kernel = void (*)(const T*, T*, std::size_t, YccKind);

template <typename T>
void expect_vector_equals_scalar(Kernel<T> vec, Kernel<T> scalar, const char* name) {
  const std::size_t lengths[] = {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 1001};
  testing::for_each_simd_target([&](const std::string& target) {
    for (YccKind kind : {YccKind::YCbCr, YccKind::Yuv}) {
      for (std::size_t n : lengths) {
        const auto src = random_run<T>(n, static_cast<unsigned>(n + 17));
        std::vector<T> a(3 * n), b(3 * n);
        vec(src.data(), a.data(), n, kind);
        scalar(src.data(), b.data(), n, kind);
        ASSERT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(T)))
            << name << " " << target << " n=" << n << " kind=" << int(kind);
      }
    }
  });
}

TEST(Ycc, VectorKernelsEqualTheScalarDefinitions) {
  expect_vector_equals_scalar<std::uint8_t>(kernels::ycc_from_rgb_u8, kernels::ycc_from_rgb_u8_scalar, "ycc u8");
  expect_vector_equals_scalar<std::uint8_t>(kernels::rgb_from_ycc_u8, kernels::rgb_from_ycc_u8_scalar, "rgb u8");
  expect_vector_equals_scalar<float>(kernels::ycc_from_rgb_f32, kernels::ycc_from_rgb_f32_scalar, "ycc f32");
  expect_vector_equals_scalar<float>(kernels::rgb_from_ycc_f32, kernels::rgb_from_ycc_f32_scalar, "rgb f32");
}

TEST(Ycc, FloatGreyAndUnclampedValues) {
  for (YccKind kind : {YccKind::YCbCr, YccKind::Yuv}) {
    const float grey[3] = {0.3f, 0.3f, 0.3f};
    float out[3];
    kernels::ycc_from_rgb_f32(grey, out, 1, kind);
    EXPECT_NEAR(out[0], 0.3f, 1e-6f);
    EXPECT_NEAR(out[1], 0.5f, 1e-6f);
    EXPECT_NEAR(out[2], 0.5f, 1e-6f);
  }
  const float red[3] = {1.0f, 0.0f, 0.0f};
  float ycc[3], back[3];
  kernels::ycc_from_rgb_f32(red, ycc, 1, YccKind::YCbCr);
  EXPECT_FLOAT_EQ(ycc[1], (1.0f - 0.299f) * 0.713f + 0.5f);  // 1.0 and up: no clamp
  EXPECT_GT(ycc[1], 0.99f);
  kernels::rgb_from_ycc_f32(ycc, back, 1, YccKind::YCbCr);
  EXPECT_NEAR(back[0], 1.0f, 1e-5f);
  EXPECT_NEAR(back[1], 0.0f, 1e-5f);
  const float big[3] = {2.0f, -1.0f, 0.5f};
  kernels::ycc_from_rgb_f32(big, ycc, 1, YccKind::Yuv);
  kernels::rgb_from_ycc_f32(ycc, back, 1, YccKind::Yuv);
  EXPECT_NEAR(back[0], 2.0f, 2e-3f);  // the YUV pair is inverse only to about 3e-4 relative
  EXPECT_NEAR(back[1], -1.0f, 2e-3f);
}

}  // namespace
}  // namespace mivra::imgproc::color::yuv
