/*
 * Checks that the stored CPU snapshot is a single object, agrees with a fresh probe and reports
 * nothing from the other processor family.
 */
#include "mivra/imgproc/simd/cpu_features.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace mivra::imgproc::simd {
namespace {

TEST(CpuFeatures, SnapshotIsStableAndMatchesAFreshProbe) {
  const CpuFeatures& a = cpu_features();
  EXPECT_EQ(&a, &cpu_features());
  EXPECT_EQ(a, CpuFeatures::probe());
}

TEST(CpuFeatures, ConcurrentFirstCallersSeeOneSnapshot) {
  std::vector<const CpuFeatures*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and the vector is never resized, so the captured
  // references stay valid.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &cpu_features(); });
  for (auto& t : threads) t.join();
  // Equal addresses, not just equal flags, show that one object was shared.
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(CpuFeatures, OtherArchitectureFlagsAreFalse) {
  const CpuFeatures& f = cpu_features();
#if defined(__x86_64__)
  EXPECT_FALSE(f.has_neon || f.has_fp16 || f.has_dotprod || f.has_sve);
  // AVX-512BW implies AVX-512F, which implies AVX2 on every shipped core.
  if (f.has_avx512bw) {
    EXPECT_TRUE(f.has_avx512f);
  }
  EXPECT_EQ(f.has_avx2, static_cast<bool>(__builtin_cpu_supports("avx2")));
#elif defined(__aarch64__)
  EXPECT_FALSE(f.has_avx2 || f.has_fma || f.has_avx512f || f.has_avx512bw);
  EXPECT_TRUE(f.has_neon);
#endif
}

}  // namespace
}  // namespace mivra::imgproc::simd
