// The Highway targets compiled into the colour kernels, and a way to force one
// of them, so tests can hold every vector path against its scalar definition on
// this machine rather than only the best one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mivra::imgproc::color {

// Compiled targets this CPU can run, best first (each a single HWY_* bit).
[[nodiscard]] std::vector<std::int64_t> simd_targets();

[[nodiscard]] std::string simd_target_name(std::int64_t target);

// The target that dynamic dispatch picks right now.
[[nodiscard]] std::int64_t dispatched_simd_target();

// While alive, dynamic dispatch uses `target` (one of simd_targets()). Not
// thread-safe: for single-threaded tests only.
class ScopedSimdTarget {
 public:
  explicit ScopedSimdTarget(std::int64_t target);
  ~ScopedSimdTarget();
  ScopedSimdTarget(const ScopedSimdTarget&) = delete;
  ScopedSimdTarget& operator=(const ScopedSimdTarget&) = delete;
};

}  // namespace mivra::imgproc::color
