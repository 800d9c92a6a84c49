// The horizontal pass of the separable resizes with AVX-512 VBMI byte
// permutes. A vector holds one 32-bit sum per channel of `group` consecutive
// columns (5 at three channels, 4 at four). The taps of those columns lie in
// one short stretch of the row, so per tap pair one 64-byte load and one
// zero-masking byte permute put each column's two pixels of that pair, widened
// to 16 bits, beside the pair's two weights, and one multiply-add of 16-bit
// pairs adds them into the column's lane. The sums are the exact 32-bit sums
// of the scalar definition; the 16-bit results saturate as it does.
//
// Why intrinsics beside Highway: Highway 1.0.3 has no full-width byte permute
// (TableLookupBytes stays within 16-byte blocks, and its AVX3_DL target, the
// only one that implies VBMI, is not in our target list), so its kernel
// (kernels_simd.cpp) spends a broadcast load and an in-block shuffle per two
// taps of a single column and fills three of every four lanes. The pairs are
// added with the VNNI dot product (a multiply-add that accumulates), which
// Highway 1.0.3 does not emit either. On a 1920x1080x3 -> 640x360 Lanczos
// shrink with antialias (18 taps), one thread, fastest of 300 passes over all
// 1080 rows, AMD EPYC Zen 4 with other jobs running: 0.95-1.06 ms against
// 1.70-1.85 ms for the Highway AVX3 kernel (about 1.01 ms with a separate
// multiply-add and add in place of VNNI); the whole resize fell from 2.4 to
// 1.6 ms.
#include "mivra/imgproc/resize/kernels.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>

#include "mivra/core/internal.hpp"

namespace mivra::imgproc::resize {

#if defined(__x86_64__) && defined(__GNUC__)

namespace {

// Bytes per row of the copies that the edge groups read.
constexpr std::size_t kEdgeBytes = 2048;

// Groups [g0, g1) of R rows; row r's pixel `origin` at src + r * src_stride,
// and every window of these groups inside those rows. Compiled for AVX-512
// VBMI; GCC 12 takes the self-initialised "undefined" merge operand inside its
// unmasked intrinsics for an uninitialised read.
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vnni")
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <std::size_t R>
void permute_groups(const HorizontalPlan& plan, const std::uint8_t* src, std::size_t src_stride, std::int16_t* out,
                    std::size_t out_stride, std::size_t g0, std::size_t g1, std::int64_t origin) {
  const std::size_t c = plan.channels, g = plan.group, pairs = plan.group_pairs;
  const __mmask64 low_bytes = 0x5555555555555555ull;
  const __m512i bias = _mm512_set1_epi32(kQ14Half);
  for (std::size_t k = g0; k < g1; ++k) {
    const std::size_t x0 = k * g;
    const std::size_t cols = std::min(g, plan.dst_w - x0);
    const __m512i index = _mm512_loadu_si512(plan.group_index.data() + k * 64);
    const std::int16_t* weights = plan.group_weights.data() + k * pairs * 32;
    const std::uint8_t* base = src + static_cast<std::size_t>(std::int64_t{plan.starts[x0]} - origin) * c;
    __m512i acc[R];
    for (std::size_t r = 0; r < R; ++r) acc[r] = bias;  // the rounding bias first: the same integer sum
    for (std::size_t p = 0; p < pairs; ++p) {
      const __m512i w = _mm512_loadu_si512(weights + p * 32);
      for (std::size_t r = 0; r < R; ++r) {
        const __m512i window = _mm512_loadu_si512(base + r * src_stride + 2 * p * c);
        const __m512i v = _mm512_maskz_permutexvar_epi8(low_bytes, index, window);
        acc[r] = _mm512_dpwssd_epi32(acc[r], v, w);
      }
    }
    const auto store = static_cast<__mmask32>((std::uint64_t{1} << (cols * c)) - 1);
    for (std::size_t r = 0; r < R; ++r) {
      const __m512i q = _mm512_srai_epi32(acc[r], 14);
      _mm256_mask_storeu_epi16(out + r * out_stride + x0 * c, store, _mm512_cvtsepi32_epi16(q));
    }
  }
}
#pragma GCC diagnostic pop
#pragma GCC pop_options

// Groups [g0, g1) whose taps are clamped to the row or whose windows would
// leave it: the same permutes on a copy of the pixels they read, the clamped
// pixels repeated. Wide stretches fall back to the scalar definition.
template <std::size_t R>
void edge_groups(const HorizontalPlan& plan, const std::uint8_t* src, std::size_t src_stride, std::int16_t* out,
                 std::size_t out_stride, std::size_t g0, std::size_t g1) {
  if (g0 >= g1) return;
  const std::size_t c = plan.channels, g = plan.group;
  const std::int64_t lo = plan.starts[g0 * g];
  const std::int64_t last = plan.starts[(g1 - 1) * g];
  // The last window starts `reach` pixels after lo.
  const auto reach = static_cast<std::size_t>(last - lo) + 2 * (plan.group_pairs - 1);
  const std::size_t bytes = reach * c + 64;
  const std::size_t pixels = (bytes + c - 1) / c;
  if (pixels * c > kEdgeBytes) {
    const std::size_t x1 = std::min(g1 * g, plan.dst_w);
    for (std::size_t r = 0; r < R; ++r) {
      if (c == 3) {
        horizontal_cols_scalar<3>(src + r * src_stride, out + r * out_stride, g0 * g, x1, plan.taps, plan.xsrc.data(),
                                  plan.weights.data(), kQ14Half);
      } else {
        horizontal_cols_scalar<4>(src + r * src_stride, out + r * out_stride, g0 * g, x1, plan.taps, plan.xsrc.data(),
                                  plan.weights.data(), kQ14Half);
      }
    }
    return;
  }
  alignas(64) std::uint8_t copy[R][kEdgeBytes];
  for (std::size_t r = 0; r < R; ++r) {
    copy_clamped_pixels(src + r * src_stride, plan.src_w, c, lo, pixels, copy[r]);
  }
  permute_groups<R>(plan, copy[0], kEdgeBytes, out, out_stride, g0, g1, lo);
}

template <std::size_t R>
void permute_rows(const HorizontalPlan& plan, const std::uint8_t* src, std::size_t src_stride, std::int16_t* out,
                  std::size_t out_stride) {
  const std::size_t groups = (plan.dst_w + plan.group - 1) / plan.group;
  edge_groups<R>(plan, src, src_stride, out, out_stride, 0, plan.group_begin);
  permute_groups<R>(plan, src, src_stride, out, out_stride, plan.group_begin, plan.group_end, 0);
  edge_groups<R>(plan, src, src_stride, out, out_stride, plan.group_end, groups);
}

}  // namespace

void horizontal_rows_vbmi(const HorizontalPlan& plan, const std::uint8_t* src, std::size_t src_stride,
                          std::int16_t* out, std::size_t out_stride, std::size_t nrows) {
  if (plan.group == 0) core::internal_failure("horizontal_rows_vbmi without permute groups");
  std::size_t r = 0;
  for (; r + 4 <= nrows; r += 4) {
    permute_rows<4>(plan, src + r * src_stride, src_stride, out + r * out_stride, out_stride);
  }
  for (; r < nrows; ++r) permute_rows<1>(plan, src + r * src_stride, src_stride, out + r * out_stride, out_stride);
}

#else

void horizontal_rows_vbmi(const HorizontalPlan& plan, const std::uint8_t* src, std::size_t src_stride,
                          std::int16_t* out, std::size_t out_stride, std::size_t nrows) {
  horizontal_rows_scalar(plan, src, src_stride, out, out_stride, nrows);
}

#endif

}  // namespace mivra::imgproc::resize
