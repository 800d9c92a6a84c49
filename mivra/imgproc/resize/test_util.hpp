// Helpers shared by the resize tests: seeded random images and running a check
// once per compiled vector target.
#pragma once

#include <hwy/targets.h>

#include <cstdint>
#include <random>
#include <vector>

namespace mivra::imgproc::resize::testing {

inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(0, 255);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(dist(rng));
  return v;
}

// Runs f(target_name) with dynamic dispatch limited to each target that this
// machine supports, then restores the normal choice.
template <typename F>
void for_each_target(F&& f) {
  for (std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    f(hwy::TargetName(target));
  }
  hwy::SetSupportedTargetsForTest(0);
}

}  // namespace mivra::imgproc::resize::testing
