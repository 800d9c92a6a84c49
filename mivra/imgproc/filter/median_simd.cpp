// Vector paths of the median row kernels (Highway, dynamic dispatch): the
// column sorts and the selection networks of median_rows.hpp applied to whole
// vectors of bytes with unsigned min and max. Neighbouring pixels are
// `stride` bytes apart in the padded rows, so a neighbour is an unaligned
// load and channels never mix. The scalar instances finish each row.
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

void ColumnSort3(const std::uint8_t* const rows[3], std::uint8_t* lo, std::uint8_t* mid, std::uint8_t* hi,
                 std::size_t n) {
  const D8 d;
  const std::size_t N = hn::Lanes(d);
  std::size_t i = 0;
  for (; i + N <= n; i += N) {
    V8 l, m, h;
    sort3(hn::LoadU(d, rows[0] + i), hn::LoadU(d, rows[1] + i), hn::LoadU(d, rows[2] + i), l, m, h, VMin, VMax);
    hn::StoreU(l, d, lo + i);
    hn::StoreU(m, d, mid + i);
    hn::StoreU(h, d, hi + i);
  }
  column_sort3_span(rows, lo, mid, hi, i, n);
}

void Select9(const std::uint8_t* lo, const std::uint8_t* mid, const std::uint8_t* hi, std::uint8_t* out,
             std::size_t stride, std::size_t n) {
  const D8 d;
  const std::size_t N = hn::Lanes(d);
  std::size_t i = 0;
  for (; i + N <= n; i += N) {
    const V8 l[3] = {hn::LoadU(d, lo + i), hn::LoadU(d, lo + i + stride), hn::LoadU(d, lo + i + 2 * stride)};
    const V8 m[3] = {hn::LoadU(d, mid + i), hn::LoadU(d, mid + i + stride), hn::LoadU(d, mid + i + 2 * stride)};
    const V8 h[3] = {hn::LoadU(d, hi + i), hn::LoadU(d, hi + i + stride), hn::LoadU(d, hi + i + 2 * stride)};
    hn::StoreU(median9_of_sorted_columns(l, m, h, VMin, VMax), d, out + i);
  }
  select9_span(lo, mid, hi, out, stride, i, n);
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

HWY_EXPORT(ColumnSort3);
HWY_EXPORT(Select9);
HWY_EXPORT(ColumnSort5);
HWY_EXPORT(Select25);

void column_sort3_vector(const std::uint8_t* const rows[3], std::uint8_t* lo, std::uint8_t* mid, std::uint8_t* hi,
                         std::size_t n) {
  HWY_DYNAMIC_DISPATCH(ColumnSort3)(rows, lo, mid, hi, n);
}
void select9_vector(const std::uint8_t* lo, const std::uint8_t* mid, const std::uint8_t* hi, std::uint8_t* out,
                    std::size_t stride, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(Select9)(lo, mid, hi, out, stride, n);
}
void column_sort5_vector(const std::uint8_t* const rows[5], std::uint8_t* const ranks[5], std::size_t n) {
  HWY_DYNAMIC_DISPATCH(ColumnSort5)(rows, ranks, n);
}
void select25_vector(const std::uint8_t* const ranks[5], std::uint8_t* out, std::size_t stride, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(Select25)(ranks, out, stride, n);
}

}  // namespace mivra::imgproc::filter::detail
#endif  // HWY_ONCE
