/*
 * Asks the platform which SIMD extensions are usable and keeps one answer for the process. The
 * branch compiled in sets only its own processor family's flags; the others keep their false
 * defaults. probe() asks afresh on each call, while cpu_features() stores the first result.
 */
#include "mivra/imgproc/simd/cpu_features.hpp"

#if defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#elif defined(__aarch64__) && defined(__APPLE__)
#include <sys/sysctl.h>
#endif

namespace mivra::imgproc::simd {

CpuFeatures CpuFeatures::probe() {
  CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
  // libgcc's probe checks both CPUID and the OS-enabled register state (XCR0).
  __builtin_cpu_init();
  f.has_avx2 = __builtin_cpu_supports("avx2");
  f.has_fma = __builtin_cpu_supports("fma");
  f.has_avx512f = __builtin_cpu_supports("avx512f");
  f.has_avx512bw = __builtin_cpu_supports("avx512bw");
#elif defined(__aarch64__) && defined(__linux__)
  // getauxval returns 0 when the entry is absent, which leaves these flags false.
  const unsigned long hwcap = getauxval(AT_HWCAP);
  f.has_neon = (hwcap & HWCAP_ASIMD) != 0;
  f.has_fp16 = (hwcap & HWCAP_ASIMDHP) != 0;
  f.has_dotprod = (hwcap & HWCAP_ASIMDDP) != 0;
  f.has_sve = (hwcap & HWCAP_SVE) != 0;
#elif defined(__aarch64__) && defined(__APPLE__)
  // Every Apple arm64 core has Advanced SIMD, half precision and dot product.
  f.has_neon = true;
  f.has_fp16 = true;
  f.has_dotprod = true;
  int sve = 0;
  size_t len = sizeof(sve);
  // A failed query, such as an unknown name, counts as no SVE.
  f.has_sve = sysctlbyname("hw.optional.arm.FEAT_SVE", &sve, &len, nullptr, 0) == 0 && sve != 0;
#endif
  return f;
}

const CpuFeatures& cpu_features() {
  static const CpuFeatures snapshot = CpuFeatures::probe();
  return snapshot;
}

}  // namespace mivra::imgproc::simd
