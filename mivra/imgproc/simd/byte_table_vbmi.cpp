// The table sweep with two-register byte permutes (AVX-512 VBMI): bits 0-6 of
// each byte pick an entry of a 128-byte half of the table, bit 7 the half.
// It gives the table's bytes exactly and is reached only from the AVX-512
// targets of the dispatched table sweeps (the jitter's contrast step, the
// mapping of equalize_hist), after the CPU probe below.
//
// Why intrinsics beside Highway: Highway 1.0.3 has no full-width byte table
// lookup (TableLookupBytes stays within 16-byte blocks, and its AVX3_DL target,
// the only one that implies VBMI, is not in our target list), so the portable
// form of this sweep is the f32 formula per byte. Measured on one 1080p RGB
// frame (6.2 MB, one thread, median of 41 runs, AMD EPYC family 25 with
// AVX-512 VBMI): these permutes 233-251 us (25-27 GB/s); the Highway f32 row
// 1542-1803 us on AVX3 and 2138-2632 us on AVX2; a scalar 256-entry table
// lookup 3367-3487 us. The permutes are 6-7x the best Highway path on the
// contrast step (every jitter with a contrast factor other than 1), and they
// map a 3840x2160 frame for equalize_hist in 0.69-0.78 ms against 3.8-4.2 ms
// of scalar lookups (one thread, fastest of 100), so this exception stays.
#include "mivra/imgproc/simd/vbmi.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace mivra::imgproc::simd {

#if defined(__x86_64__) && defined(__GNUC__)

bool cpu_has_vbmi() {
  static const bool has = __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vl");
  return has;
}

bool cpu_has_vnni() {
  static const bool has = __builtin_cpu_supports("avx512vnni");
  return has;
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void lut_vbmi(const std::uint8_t* src, std::uint8_t* dst,
                                                                      std::size_t n, const std::uint8_t* table) {
  const __m512i t0 = _mm512_loadu_si512(table), t1 = _mm512_loadu_si512(table + 64);
  const __m512i t2 = _mm512_loadu_si512(table + 128), t3 = _mm512_loadu_si512(table + 192);
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512i v = _mm512_loadu_si512(src + i);
    const __m512i lo = _mm512_permutex2var_epi8(t0, v, t1);
    const __m512i hi = _mm512_permutex2var_epi8(t2, v, t3);
    _mm512_storeu_si512(dst + i, _mm512_mask_blend_epi8(_mm512_movepi8_mask(v), lo, hi));
  }
  for (; i < n; ++i) dst[i] = table[src[i]];
}

#else

bool cpu_has_vbmi() { return false; }

bool cpu_has_vnni() { return false; }

void lut_vbmi(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, const std::uint8_t* table) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = table[src[i]];
}

#endif

}  // namespace mivra::imgproc::simd
