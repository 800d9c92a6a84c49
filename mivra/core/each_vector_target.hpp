// Test support: runs a check once per vector target that this CPU supports,
// so that every dispatched path of a kernel is compared with its portable
// definition, not only the best one.
#pragma once

#include <hwy/targets.h>

#include <cstdint>

namespace mivra {

template <typename F>
void for_each_vector_target(F&& check) {
  const std::int64_t supported = hwy::SupportedTargets();
  for (std::int64_t target : {HWY_AVX3, HWY_AVX2, HWY_SSE4, HWY_NEON, HWY_SVE, HWY_SVE2, HWY_SCALAR}) {
    if ((supported & target) == 0) continue;
    hwy::SetSupportedTargetsForTest(target);
    hwy::GetChosenTarget().DeInit();
    check();
  }
  hwy::SetSupportedTargetsForTest(0);
  hwy::GetChosenTarget().DeInit();
}

}  // namespace mivra
