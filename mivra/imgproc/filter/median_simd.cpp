// Vector paths of the median row kernels (Highway, dynamic dispatch): the
// sorts and the selection networks of median_rows.hpp applied to whole
// vectors of bytes with unsigned min and max. Neighbouring pixels are
// `channels` bytes apart, so a neighbour is an unaligned load and channels
// never mix. The scalar instances finish each row.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/filter/median_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "mivra/imgproc/filter/median_rows.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::filter::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#include "mivra/imgproc/filter/median_network-inl.h"

using D8 = hn::ScalableTag<std::uint8_t>;
using V8 = hn::Vec<D8>;

struct MinOp {
  HWY_INLINE V8 operator()(V8 a, V8 b) const { return hn::Min(a, b); }
};
struct MaxOp {
  HWY_INLINE V8 operator()(V8 a, V8 b) const { return hn::Max(a, b); }
};
constexpr MinOp VMin{};
constexpr MaxOp VMax{};

// The horizontal neighbours (c bytes apart) of the vector at p sorted.
HWY_INLINE void SortTriples(D8 d, const std::uint8_t* p, std::size_t c, V8& lo, V8& mid, V8& hi) {
  sort3(hn::LoadU(d, p - c), hn::LoadU(d, p), hn::LoadU(d, p + c), lo, mid, hi, VMin, VMax);
}

// k = 3 runs in bands of kBandRows output rows, each band in strips one
// vector wide that walk down it with the sorts of the last two rows in
// registers: a source row is loaded and sorted once per strip and band, and
// nothing goes through memory but the source and the output. Each step makes
// two output rows, which share the sorts of their two common rows. A strip
// steps a whole row at a time, which the hardware prefetchers follow poorly,
// so it prefetches its columns of the next band: at one thread on 3840x2160
// the bands took 1.5-1.8x as long without (16 to 48 rows a band ran alike).
constexpr std::size_t kBandRows = 16;

void Median3Rows(const std::uint8_t* src, std::uint8_t* dst, std::size_t w, std::size_t h, std::size_t channels,
                 std::size_t y0, std::size_t y1) {
  const D8 d;
  const std::size_t N = hn::Lanes(d);
  const std::size_t n = w * channels, c = channels;
  if (n < N + 2 * c) {
    median3_rows_scalar(src, dst, w, h, channels, y0, y1);
    return;
  }
  const auto row = [&](std::size_t y) { return src + std::min(y, h - 1) * n; };
  // Vectors start at c (the first pixel has no left neighbour); the last one
  // ends at n - c, overlapping its predecessor.
  const std::size_t last = n - c - N;
  for (std::size_t yb = y0; yb < y1; yb += kBandRows) {
    const std::size_t ye = std::min(yb + kBandRows, y1);
    // rows[j]: source row yb - 1 + j, clamped; ahead[j] the same row of the
    // next band.
    const std::uint8_t* rows[kBandRows + 2];
    const std::uint8_t* ahead[kBandRows + 2];
    for (std::size_t j = 0; j < ye - yb + 2; ++j) {
      rows[j] = row(yb + j == 0 ? 0 : yb + j - 1);
      ahead[j] = row(yb + j - 1 + kBandRows);
    }
    for (std::size_t x0 = c;; x0 += N) {
      const std::size_t x = std::min(x0, last);
      V8 l0, m0, h0, l1, m1, h1;
      SortTriples(d, rows[0] + x, c, l0, m0, h0);
      SortTriples(d, rows[1] + x, c, l1, m1, h1);
      std::size_t j = 0;  // output row yb + j, source rows j .. j + 2
      for (; j + 2 <= ye - yb; j += 2) {
        __builtin_prefetch(ahead[j + 2] + x);
        __builtin_prefetch(ahead[j + 3] + x);
        V8 l2, m2, h2, l3, m3, h3;
        SortTriples(d, rows[j + 2] + x, c, l2, m2, h2);
        SortTriples(d, rows[j + 3] + x, c, l3, m3, h3);
        // The median of three middles clamps the outer one between the two
        // shared ones.
        const V8 lo = hn::Max(l1, l2), hi = hn::Min(h1, h2);
        const V8 mlo = hn::Min(m1, m2), mhi = hn::Max(m1, m2);
        const V8 mid_y = hn::Max(mlo, hn::Min(mhi, m0)), mid_next = hn::Max(mlo, hn::Min(mhi, m3));
        std::uint8_t* out = dst + (yb + j) * n + x;
        hn::StoreU(med3(hn::Max(lo, l0), mid_y, hn::Min(hi, h0), VMin, VMax), d, out);
        hn::StoreU(med3(hn::Max(lo, l3), mid_next, hn::Min(hi, h3), VMin, VMax), d, out + n);
        l0 = l2, m0 = m2, h0 = h2;
        l1 = l3, m1 = m3, h1 = h3;
      }
      if (j < ye - yb) {
        V8 l2, m2, h2;
        SortTriples(d, rows[j + 2] + x, c, l2, m2, h2);
        const V8 lo[3] = {l0, l1, l2}, mid[3] = {m0, m1, m2}, hi[3] = {h0, h1, h2};
        hn::StoreU(median9_of_sorted_triples(lo, mid, hi, VMin, VMax), d, dst + (yb + j) * n + x);
      }
      if (x == last) break;
    }
    for (std::size_t j = 0; j < ye - yb; ++j) {
      median3_span(rows + j, dst + (yb + j) * n, n, c, 0, c);
      median3_span(rows + j, dst + (yb + j) * n, n, c, n - c, n);
    }
  }
}

void ColumnSort5(const std::uint8_t* const rows[5], std::uint8_t* const ranks[5], std::size_t n) {
  const D8 d;
  const std::size_t N = hn::Lanes(d);
  std::size_t i = 0;
  for (; i + N <= n; i += N) {
    V8 v[5];
    for (int r = 0; r < 5; ++r) v[r] = hn::LoadU(d, rows[r] + i);
    sort5(v, VMin, VMax);
    for (int r = 0; r < 5; ++r) hn::StoreU(v[r], d, ranks[r] + i);
  }
  column_sort5_span(rows, ranks, i, n);
}

void Select25(const std::uint8_t* const ranks[5], std::uint8_t* out, std::size_t stride, std::size_t n) {
  const D8 d;
  const std::size_t N = hn::Lanes(d);
  std::size_t i = 0;
  for (; i + N <= n; i += N) {
    V8 in[25];
    for (std::size_t c = 0; c < 5; ++c)
      for (std::size_t r = 0; r < 5; ++r) in[c * 5 + r] = hn::LoadU(d, ranks[r] + i + c * stride);
    hn::StoreU(median25_of_sorted_columns(in, VMin, VMax), d, out + i);
  }
  select25_span(ranks, out, stride, i, n);
}

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::filter::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::filter::detail {

HWY_EXPORT(Median3Rows);
HWY_EXPORT(ColumnSort5);
HWY_EXPORT(Select25);

void median3_rows_vector(const std::uint8_t* src, std::uint8_t* dst, std::size_t w, std::size_t h,
                         std::size_t channels, std::size_t y0, std::size_t y1) {
  HWY_DYNAMIC_DISPATCH(Median3Rows)(src, dst, w, h, channels, y0, y1);
}
void column_sort5_vector(const std::uint8_t* const rows[5], std::uint8_t* const ranks[5], std::size_t n) {
  HWY_DYNAMIC_DISPATCH(ColumnSort5)(rows, ranks, n);
}
void select25_vector(const std::uint8_t* const ranks[5], std::uint8_t* out, std::size_t stride, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(Select25)(ranks, out, stride, n);
}

}  // namespace mivra::imgproc::filter::detail
#endif  // HWY_ONCE
