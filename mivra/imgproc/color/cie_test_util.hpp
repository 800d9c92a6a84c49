// Helpers shared by the float colour kernel tests.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace mivra::imgproc::color::testing {

// Distance in units in the last place between two finite floats.
inline std::int64_t ulp_distance(float a, float b) {
  auto key = [](float v) {
    const auto u = std::bit_cast<std::int32_t>(v);
    return u < 0 ? std::int64_t{std::numeric_limits<std::int32_t>::min()} - u : std::int64_t{u};
  };
  const std::int64_t d = key(a) - key(b);
  return d < 0 ? -d : d;
}

// Interleaved RGB on a regular grid of steps^3 points covering [0, 1]^3,
// followed by `extra` seeded random pixels in [0, 1].
inline std::vector<float> rgb_grid(int steps, std::size_t extra = 0, unsigned seed = 7) {
  std::vector<float> v;
  for (int r = 0; r < steps; ++r)
    for (int g = 0; g < steps; ++g)
      for (int b = 0; b < steps; ++b) {
        v.push_back(static_cast<float>(r) / static_cast<float>(steps - 1));
        v.push_back(static_cast<float>(g) / static_cast<float>(steps - 1));
        v.push_back(static_cast<float>(b) / static_cast<float>(steps - 1));
      }
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (std::size_t i = 0; i < 3 * extra; ++i) v.push_back(u(rng));
  return v;
}

}  // namespace mivra::imgproc::color::testing
