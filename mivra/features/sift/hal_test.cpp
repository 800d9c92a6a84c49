/*
 * Checks the approximations against fixed table values, double-precision library functions and
 * exact special results. It then checks that the batch calls give the same bytes as the scalar
 * loops on the targets the SIMD helper runs. Random inputs come from a fixed seed, so a failure
 * can be repeated.
 */
#include "mivra/features/sift/hal.hpp"
#include "mivra/testing/testing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace mivra::features::sift {
namespace {

TEST(SiftHal, ExpTableEntries) {
  EXPECT_EQ(exp_tab()[0], 0.009670371189713478f);
  EXPECT_EQ(exp_tab()[32], 0.013675970025360584f);
  EXPECT_EQ(exp_tab()[63], 0.019132403656840324f);
}

TEST(SiftHal, ExpAccuracy) {
  struct Range {
    double lo, hi, tol;
  };
  for (const Range& r : {Range{-10, 0, 6e-7}, Range{-20, 10, 1e-6}}) {
    std::vector<float> xs;
    for (int i = 0; i <= 20000; ++i) xs.push_back(static_cast<float>(r.lo + (r.hi - r.lo) * i / 20000.0));
    std::vector<float> ys = xs;
    exp_batch(ys);
    for (std::size_t i = 0; i < xs.size(); ++i) {
      // The reference starts from the rounded float input, so the tolerance covers only the error
      // of the approximation.
      const double want = std::exp(static_cast<double>(xs[i]));
      EXPECT_LE(std::fabs(ys[i] - want) / want, r.tol) << xs[i];
    }
  }
}

TEST(SiftHal, ExpSpecialCases) {
  std::vector<float> none;
  exp_batch(none);
  const float inf = std::numeric_limits<float>::infinity();
  // The last two values straddle the cutoff to zero: -87.4 gives t = -8070 and u = -127, so scale
  // is 0, while -87.3 gives t = -8061 and u = -126, the smallest normal power of two.
  std::vector<float> v = {0.0f, -100.0f, 100.0f, std::nanf(""), -inf, inf, -87.4f, -87.3f};
  exp_batch(v);
  EXPECT_NEAR(v[0], 1.0f, 1e-6f);
  EXPECT_EQ(v[1], 0.0f);
  EXPECT_EQ(v[2], inf);
  EXPECT_TRUE(std::isnan(v[3]));
  EXPECT_EQ(v[4], 0.0f);
  EXPECT_EQ(v[5], inf);
  EXPECT_EQ(v[6], 0.0f);
  EXPECT_GT(v[7], 0.0f);
}

TEST(SiftHal, BatchFormsEqualOneElementForms) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-300.0f, 300.0f);
  // Lengths just below, at and above 4 and 16 cover calls with no whole vector, with no leftover
  // and with both.
  for (std::size_t n : {1u, 3u, 4u, 5u, 15u, 16u, 17u, 100u, 1001u}) {
    std::vector<float> x(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = u(rng);
      y[i] = i % 7 == 0 ? 0.0f : u(rng);
    }
    std::vector<float> e2 = x;
    // Brings the inputs to -90..90, wide enough to reach both the zero and the infinity end of the
    // result.
    for (auto& v : e2) v *= 0.3f;
    const std::vector<float> scaled = e2;
    exp_batch_scalar(e2);
    std::vector<float> m2(n), a2(n);
    magnitude_angle_scalar(x.data(), y.data(), m2.data(), a2.data(), n);
    testing::for_each_simd_target([&] {
      SCOPED_TRACE(::testing::Message() << "n=" << n);
      std::vector<float> e1 = scaled;
      exp_batch(e1);
      testing::expect_same_bytes(e1, e2);
      std::vector<float> m1(n), a1(n);
      magnitude_angle(x.data(), y.data(), m1.data(), a1.data(), n);
      testing::expect_same_bytes(m1, m2);
      testing::expect_same_bytes(a1, a2);
    });
  }
}

TEST(SiftHal, AngleAndMagnitude) {
  EXPECT_EQ(atan_deg(0.0f, 0.0f), 0.0f);
  EXPECT_EQ(magnitude(0.0f, 0.0f), 0.0f);
  EXPECT_EQ(magnitude(3.0f, 4.0f), 5.0f);
  double worst = 0;
  for (int i = 0; i < 3600; ++i) {
    // The 1e-3 offset keeps the samples off the axes; around angle 0 a tiny sign change in y would
    // compare about 360 with 0.
    const double t = i * M_PI / 1800.0 + 1e-3;
    const float x = static_cast<float>(std::cos(t) * 37.0), y = static_cast<float>(std::sin(t) * 37.0);
    double want = std::atan2(static_cast<double>(y), static_cast<double>(x)) * 180.0 / M_PI;
    if (want < 0) want += 360.0;
    const float a = atan_deg(y, x);
    EXPECT_GE(a, 0.0f);
    EXPECT_LE(a, 360.0f);
    worst = std::max(worst, std::fabs(a - want));
  }
  EXPECT_LT(worst, 0.01);
}

}  // namespace
}  // namespace mivra::features::sift
