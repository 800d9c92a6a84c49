// Timing of spatial_padding on a 1920x1080 RGB frame with a 32-pixel
// reflect-101 border, at the default thread count and at one thread. Not part
// of the build (padding has no Python face for bench/run.py); build it against
// a Release tree with
//   g++ -std=c++2b -O2 -I. mivra/imgproc/padding/padding_bench.cpp \
//     build/libmivra_imgproc.a build/libmivra_image.a build/libmivra_tensor.a \
//     build/libmivra_core.a -lhwy -ltbb -o /tmp/padding_bench
// and compare with cv2.copyMakeBorder(img, 32, 32, 32, 32, cv2.BORDER_REFLECT_101).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/padding/padding.hpp"

namespace {

using namespace mivra;

// Median milliseconds of `runs` calls of f.
template <typename F>
double median_ms(F&& f, int runs = 101) {
  std::vector<double> t;
  f();
  for (int i = 0; i < runs; ++i) {
    const auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::nth_element(t.begin(), t.begin() + runs / 2, t.end());
  return t[runs / 2];
}

}  // namespace

int main() {
  constexpr std::size_t kW = 1920, kH = 1080, kB = 32;
  std::mt19937 rng(1);
  std::vector<std::uint8_t> data(kW * kH * 3);
  for (auto& v : data) v = static_cast<std::uint8_t>(rng());
  const auto src = image::Image<std::uint8_t, 3>::new_({kW, kH}, std::move(data)).value();
  const imgproc::padding::BorderSizes borders{kB, kB, kB, kB};
  auto run = [&] {
    // A fresh destination each call, as a caller that returns it would have.
    auto dst = image::Image<std::uint8_t, 3>::new_({kW + 2 * kB, kH + 2 * kB},
                                                   std::vector<std::uint8_t>((kW + 2 * kB) * (kH + 2 * kB) * 3))
                   .value();
    if (!imgproc::padding::spatial_padding<3>(src, dst, borders, imgproc::padding::PaddingMode::Reflect101, {}))
      std::abort();
  };
  auto dst = image::Image<std::uint8_t, 3>::from_size_val({kW + 2 * kB, kH + 2 * kB}, 0).value();
  auto reuse = [&] {
    if (!imgproc::padding::spatial_padding<3>(src, dst, borders, imgproc::padding::PaddingMode::Reflect101, {}))
      std::abort();
  };
  std::printf("spatial_padding 1920x1080x3 +32 reflect101: %.3f ms (reused destination %.3f ms)\n", median_ms(run),
              median_ms(reuse));
  core::ScopedThreadLimit one(1);
  std::printf("  one thread: %.3f ms (reused destination %.3f ms)\n", median_ms(run), median_ms(reuse));
}
