// Properties every float 3 -> 3 colour kernel of the CIE family shares: the
// vector blocks stay within their bound of the per-pixel definition on a dense
// grid, short runs and run tails follow the definition bit for bit, results do
// not depend on the thread count or on the serial/strip split, and the `_impl`
// operations reject mismatched sizes without writing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <expected>
#include <string>
#include <vector>

#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/color/cie_test_util.hpp"
#include "mivra/imgproc/color/lab.hpp"
#include "mivra/imgproc/color/luv.hpp"
#include "mivra/imgproc/color/srgb.hpp"
#include "mivra/imgproc/color/xyz.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::color::cie {
namespace {

using Kernel = void (*)(const float*, float*, std::size_t);
using Impl = std::expected<void, image::ImageError> (*)(const image::Image<float, 3>&, image::Image<float, 3>&);

struct KernelCase {
  std::string name;
  Kernel kernel;
  Kernel scalar;
  Impl impl;
  // Maps the RGB grid to this kernel's nominal input (identity, or the forward
  // conversion for the inverse kernels).
  Kernel make_input;
  std::array<float, 3> abs_bound;
};

void identity(const float* s, float* d, std::size_t n) { std::copy(s, s + 3 * n, d); }

std::vector<KernelCase> kernel_cases() {
  using namespace kernels;
  return {
      {"linear_rgb_from_rgb", linear_rgb_from_rgb_f32, linear_rgb_from_rgb_f32_scalar, linear_rgb_from_rgb_impl,
       identity, {4e-4f, 4e-4f, 4e-4f}},
      {"rgb_from_linear_rgb", rgb_from_linear_rgb_f32, rgb_from_linear_rgb_f32_scalar, rgb_from_linear_rgb_impl,
       identity, {2e-4f, 2e-4f, 2e-4f}},
      {"xyz_from_rgb", xyz_from_rgb_f32, xyz_from_rgb_f32_scalar, xyz_from_rgb_impl, identity, {1e-6f, 1e-6f, 1e-6f}},
      {"rgb_from_xyz", rgb_from_xyz_f32, rgb_from_xyz_f32_scalar, rgb_from_xyz_impl, xyz_from_rgb_f32_scalar,
       {1e-6f, 1e-6f, 1e-6f}},
      {"lab_from_rgb", lab_from_rgb_f32, lab_from_rgb_f32_scalar, lab_from_rgb_impl, identity,
       {0.015f, 0.035f, 0.035f}},
      {"rgb_from_lab", rgb_from_lab_f32, rgb_from_lab_f32_scalar, rgb_from_lab_impl, lab_from_rgb_f32_scalar,
       {2e-4f, 2e-4f, 2e-4f}},
      {"luv_from_rgb", luv_from_rgb_f32, luv_from_rgb_f32_scalar, luv_from_rgb_impl, identity,
       {0.015f, 0.06f, 0.06f}},
      {"rgb_from_luv", rgb_from_luv_f32, rgb_from_luv_f32_scalar, rgb_from_luv_impl, luv_from_rgb_f32_scalar,
       {2e-4f, 2e-4f, 2e-4f}},
  };
}

class CieKernel : public ::testing::TestWithParam<KernelCase> {
 protected:
  // The nominal input: a 41^3 grid of RGB plus random pixels, mapped.
  static std::vector<float> nominal_input(const KernelCase& c, std::size_t extra = 4096) {
    const std::vector<float> rgb = testing::rgb_grid(41, extra);
    std::vector<float> in(rgb.size());
    c.make_input(rgb.data(), in.data(), rgb.size() / 3);
    return in;
  }
};

TEST_P(CieKernel, VectorWithinBoundOfDefinitionOnEveryTarget) {
  const KernelCase& c = GetParam();
  const std::vector<float> in = nominal_input(c);
  const std::size_t n = in.size() / 3;
  std::vector<float> vec(in.size()), ref(in.size());
  c.scalar(in.data(), ref.data(), n);
  testing::for_each_simd_target([&](const std::string& target) {
    c.kernel(in.data(), vec.data(), n);
    std::array<float, 3> worst{};
    for (std::size_t i = 0; i < in.size(); ++i) {
      ASSERT_TRUE(std::isfinite(vec[i])) << c.name << " on " << target << " element " << i;
      worst[i % 3] = std::max(worst[i % 3], std::fabs(vec[i] - ref[i]));
    }
    for (std::size_t ch = 0; ch < 3; ++ch) {
      EXPECT_LE(worst[ch], c.abs_bound[ch]) << c.name << " on " << target << " channel " << ch;
    }
  });
}

TEST_P(CieKernel, RunTailsFollowDefinitionExactly) {
  const KernelCase& c = GetParam();
  const std::vector<float> grid = nominal_input(c, 0);
  // Runs of 1 to 3 pixels never reach the vector blocks; in longer runs only
  // the last n mod 4 pixels take the per-pixel definition.
  for (std::size_t n : {1u, 2u, 3u, 4u, 7u, 8u, 9u, 13u, 15u, 17u, 31u, 33u, 1001u}) {
    std::vector<float> in(grid.begin() + 3 * 500, grid.begin() + 3 * (500 + n));
    std::vector<float> out(3 * n, -1.0f), ref(3 * n);
    c.kernel(in.data(), out.data(), n);
    c.scalar(in.data(), ref.data(), n);
    const std::size_t tail = n - n % 4;
    for (std::size_t i = 0; i < 3 * n; ++i) {
      if (i >= 3 * tail) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(ref[i]))
            << c.name << " n=" << n << " element " << i;
      } else {
        ASSERT_LE(std::fabs(out[i] - ref[i]), c.abs_bound[i % 3]) << c.name << " n=" << n << " element " << i;
      }
    }
  }
}

TEST_P(CieKernel, SerialAndStripRunsAgreeAtAnyThreadCount) {
  const KernelCase& c = GetParam();
  const std::vector<float> grid = nominal_input(c, 0);
  constexpr std::size_t kBig = std::size_t{1} << 20;
  std::vector<float> in(3 * kBig);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = grid[i % grid.size()];
  const auto convert = [&] {
    std::vector<float> out(in.size());
    c.kernel(in.data(), out.data(), kBig);
    return out;
  };
  const std::vector<float> strips = convert();
  std::vector<float> serial(in.size() - 3);
  c.kernel(in.data(), serial.data(), kBig - 1);
  SCOPED_TRACE(c.name);
  mivra::testing::expect_thread_invariant(kBig, kSerialThreshold - 1, convert);
  // 2^20 - 1 pixels end in 3 per-pixel tail pixels; all pixels before those
  // match the run of 2^20 bit for bit.
  const std::size_t shared = 3 * (kBig - 4);
  EXPECT_EQ(0, std::memcmp(strips.data(), serial.data(), shared * sizeof(float))) << c.name;
  std::vector<float> tail_ref(9);
  c.scalar(in.data() + shared, tail_ref.data(), 3);
  EXPECT_EQ(0, std::memcmp(serial.data() + shared, tail_ref.data(), 9 * sizeof(float))) << c.name;
}

TEST_P(CieKernel, ImplChecksSizesBeforeWriting) {
  const KernelCase& c = GetParam();
  auto src = image::Image<float, 3>::from_size_val({640, 480}, 0.5f).value();
  auto dst = image::Image<float, 3>::from_size_val({320, 240}, 7.0f).value();
  const auto r = c.impl(src, dst);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Invalid image size (640, 480) mismatch (320, 240)");
  const auto d = dst.as_slice();
  EXPECT_TRUE(std::all_of(d.begin(), d.end(), [](float v) { return v == 7.0f; }));

  auto empty_src = image::Image<float, 3>::from_size_val({0, 5}, 0.0f).value();
  auto empty_dst = image::Image<float, 3>::from_size_val({0, 5}, 0.0f).value();
  EXPECT_TRUE(c.impl(empty_src, empty_dst).has_value());

  const std::vector<float> in = nominal_input(c, 0);
  auto grid = image::Image<float, 3>::new_({in.size() / 3 / 41, 41}, in).value();
  auto out = image::Image<float, 3>::from_size_val(grid.size(), 0.0f).value();
  ASSERT_TRUE(c.impl(grid, out).has_value());
  std::vector<float> ref(in.size());
  c.kernel(in.data(), ref.data(), in.size() / 3);
  EXPECT_TRUE(std::equal(ref.begin(), ref.end(), out.as_slice().begin())) << c.name;
}

INSTANTIATE_TEST_SUITE_P(All, CieKernel, ::testing::ValuesIn(kernel_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace mivra::imgproc::color::cie
