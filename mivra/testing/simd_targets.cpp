/*
 * Lists the Highway targets and pins dynamic dispatch to one of them for tests. Highway
 * re-includes the source to compile CurrentTarget per target; the HWY_ONCE part is compiled once.
 */
#include "mivra/testing/simd_targets.hpp"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/testing/simd_targets.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace mivra::testing {
namespace HWY_NAMESPACE {

std::int64_t CurrentTarget() { return HWY_TARGET; }

}  // namespace HWY_NAMESPACE
}  // namespace mivra::testing
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::testing {

HWY_EXPORT(CurrentTarget);

std::vector<std::int64_t> simd_targets() { return hwy::SupportedAndGeneratedTargets(); }

std::string simd_target_name(std::int64_t target) { return hwy::TargetName(target); }

std::int64_t dispatched_simd_target() { return HWY_DYNAMIC_DISPATCH(CurrentTarget)(); }

ScopedSimdTarget::ScopedSimdTarget(std::int64_t target) {
  hwy::SetSupportedTargetsForTest(target);
  // The chosen target is cached, so it must be refreshed after the supported set changes.
  hwy::GetChosenTarget().Update(hwy::SupportedTargets());
}

ScopedSimdTarget::~ScopedSimdTarget() {
  // Zero lifts the restriction entirely, so an enclosing scope's target is not restored.
  hwy::SetSupportedTargetsForTest(0);
  hwy::GetChosenTarget().Update(hwy::SupportedTargets());
}

}  // namespace mivra::testing
#endif  // HWY_ONCE
