// The Highway targets compiled into the libraries, and a way to force dynamic
// dispatch to one of them, so tests hold every vector path this machine can
// run against its scalar definition rather than only the best one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mivra::testing {

// Targets the libraries were compiled for that this CPU runs, best first
// (each a single HWY_* bit). Computed in a translation unit built with the
// libraries' Highway configuration, so it is their list, not the test's.
[[nodiscard]] std::vector<std::int64_t> simd_targets();

[[nodiscard]] std::string simd_target_name(std::int64_t target);

// The target that dynamic dispatch picks right now.
[[nodiscard]] std::int64_t dispatched_simd_target();

// While alive, dynamic dispatch uses `target` (one of simd_targets()). Not
// thread-safe: for single-threaded test code only.
class ScopedSimdTarget {
 public:
  explicit ScopedSimdTarget(std::int64_t target);
  ~ScopedSimdTarget();
  ScopedSimdTarget(const ScopedSimdTarget&) = delete;
  ScopedSimdTarget& operator=(const ScopedSimdTarget&) = delete;
};

}  // namespace mivra::testing
