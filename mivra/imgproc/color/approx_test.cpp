#include "mivra/imgproc/color/approx.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "mivra/imgproc/color/cie_test_util.hpp"

namespace mivra::imgproc::color {
namespace {

// Runs f over [lo, hi] in `steps` points, four at a time, and returns the
// largest error against g as measured by err(approx, exact).
template <typename F, typename G, typename E>
double worst_error(double lo, double hi, int steps, F f, G g, E err) {
  double worst = 0;
  for (int i = 0; i < steps; i += 4) {
    std::array<float, 4> t{};
    for (int k = 0; k < 4; ++k) t[k] = static_cast<float>(lo + (hi - lo) * std::min(i + k, steps - 1) / (steps - 1));
    const std::array<float, 4> out = f(t);
    for (int k = 0; k < 4; ++k) worst = std::max(worst, err(out[k], g(t[k])));
  }
  return worst;
}

TEST(PowfApprox, WithinBoundOnTheSrgbRanges) {
  testing::for_each_simd_target([](const std::string& target) {
    const auto abs_err = [](double a, double b) { return std::fabs(a - b); };
    // Expansion: t = (x + 0.055) / 1.055 for x above the linear branch.
    const double expand = worst_error(
        (0.04045 + 0.055) / 1.055, 1.0, 200001, [](auto t) { return powf_approx_x4(t, 2.4f); },
        [](float t) { return std::pow(double(t), 2.4); }, abs_err);
    EXPECT_LE(expand, 3.5e-4) << target;
    const double compress = worst_error(
        0.0031308, 1.0, 200001, [](auto t) { return powf_approx_x4(t, 1.0f / 2.4f); },
        [](float t) { return std::pow(double(t), 1.0 / 2.4); }, abs_err);
    EXPECT_LE(compress, 1.5e-4) << target;
  });
}

TEST(PowfApprox, ExponentIsClamped) {
  // k log2 t is clamped to [-126, 126]: huge and tiny powers stay finite and
  // positive.
  const std::array<float, 4> out = powf_approx_x4({1e30f, 1e-30f, 3.0e38f, 1.0f}, 2.4f);
  for (float v : out) EXPECT_TRUE(std::isfinite(v) && v > 0.0f) << v;
  EXPECT_GT(out[0], 1e37f);
  EXPECT_LT(out[1], 1e-37f);
}

TEST(CbrtfApprox, RelativeErrorBoundAndZero) {
  testing::for_each_simd_target([](const std::string& target) {
    const double rel = worst_error(
        0.008856, 1.2, 400001, [](auto t) { return cbrtf_approx_x4(t); }, [](float t) { return std::cbrt(double(t)); },
        [](double a, double b) { return std::fabs(a - b) / b; });
    EXPECT_LE(rel, 2.3e-5) << target;
    const std::array<float, 4> out = cbrtf_approx_x4({0.0f, 1.0f, 0.125f, 8.0f});
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_NEAR(out[1], 1.0f, 2.3e-5f);
    EXPECT_NEAR(out[2], 0.5f, 0.5f * 2.3e-5f);
    EXPECT_NEAR(out[3], 2.0f, 2.0f * 1e-4f);
  });
}

}  // namespace
}  // namespace mivra::imgproc::color
