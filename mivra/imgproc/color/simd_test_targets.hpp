// Test helper: runs a check once per vector target that this binary was built
// for and this CPU supports, so every dispatched path is compared with its
// scalar definition, not only the best one.
#pragma once

#include <cstdint>
#include <string>

#include "hwy/targets.h"

namespace mivra::imgproc::color::testing {

template <typename F>
void for_each_simd_target(F&& check) {
  for (std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    check(std::string(hwy::TargetName(target)));
  }
  hwy::SetSupportedTargetsForTest(0);
}

}  // namespace mivra::imgproc::color::testing
