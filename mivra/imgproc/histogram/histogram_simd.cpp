// The table mapping of equalize_hist per target: AVX-512 VBMI byte permutes
// (simd/byte_table_vbmi.cpp) on the AVX3 target of a CPU that has them, the
// scalar table lookup everywhere else. On one 3840x2160 frame at one thread
// (fastest of 100, other jobs running) the mapping took 3.8-4.2 ms scalar and
// 0.69-0.78 ms with the permutes.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/histogram/histogram_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "mivra/imgproc/histogram/histogram.hpp"
#include "mivra/imgproc/simd/vbmi.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::histogram {
namespace HWY_NAMESPACE {

void ApplyTable(const std::uint8_t* table, const std::uint8_t* s, std::uint8_t* d, std::size_t n) {
#if HWY_TARGET == HWY_AVX3
  if (simd::cpu_has_vbmi()) {
    simd::lut_vbmi(s, d, n, table);
    return;
  }
#endif
  apply_table_scalar(table, s, d, n);
}

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::histogram
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::histogram {

HWY_EXPORT(ApplyTable);

void apply_table(const std::uint8_t* table, const std::uint8_t* s, std::uint8_t* d, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(ApplyTable)(table, s, d, n);
}

}  // namespace mivra::imgproc::histogram
#endif
