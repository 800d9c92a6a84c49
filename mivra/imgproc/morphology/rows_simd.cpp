// Vector forms of the morphology row primitives (rows.hpp). Minimum and
// maximum are exact and idempotent, so a last vector that overlaps the one
// before it (when a row is no whole number of vectors) rewrites equal bytes.
#undef HWY_TARGET_INCLUDE
// foreach_target.h includes the file named here again for each enabled target, so the path has to
// keep naming this very file; after a move or rename it must change too.
#define HWY_TARGET_INCLUDE "mivra/imgproc/morphology/rows_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "mivra/imgproc/morphology/rows.hpp"

// From here to HWY_AFTER_NAMESPACE the code compiles once per target, with that target's
// instructions enabled. HWY_NAMESPACE expands to a different name in each pass, which keeps the
// repeated definitions from colliding.
HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::morphology::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<std::uint8_t>;
using V = hn::Vec<D>;

template <bool kMax>
HWY_INLINE V Op(V a, V b) {
  // The lanes are uint8_t, so the comparison is unsigned and agrees with the scalar pick: of 200
  // and 100, Max keeps 200.
  return kMax ? hn::Max(a, b) : hn::Min(a, b);
}

// Loads a vector from both inputs before the store, so in-place use with `b`
// after `out` stays exact (see rows.hpp).
template <bool kMax>
void Pair(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  const D d;
  const std::size_t lanes = hn::Lanes(d);
  std::size_t i = 0;
  // With b = out + 1 and 16 lanes, the step at i = 0 reads bytes 0 to 32 and writes bytes 0 to 31.
  // The next step starts reading at 32, which still holds its old value, so no input is seen after
  // it was changed.
  for (; i + 2 * lanes <= n; i += 2 * lanes) {
    const auto a0 = hn::LoadU(d, a + i), b0 = hn::LoadU(d, b + i);
    const auto a1 = hn::LoadU(d, a + i + lanes), b1 = hn::LoadU(d, b + i + lanes);
    hn::StoreU(Op<kMax>(a0, b0), d, out + i);
    hn::StoreU(Op<kMax>(a1, b1), d, out + i + lanes);
  }
  for (; i + lanes <= n; i += lanes) hn::StoreU(Op<kMax>(hn::LoadU(d, a + i), hn::LoadU(d, b + i)), d, out + i);
  // The tail goes byte by byte rather than through an overlapping last vector. In place, a second
  // visit would read bytes of `b` that already hold results: with b = out + 1, out[i] would then
  // also take in a[i + 2], a window one too wide.
  pair_scalar<kMax>(out + i, a + i, b + i, n - i);
}

// Vector starts of a row of n >= lanes bytes: every whole vector, then one
// ending at the row's end.
template <typename F>
HWY_INLINE void ForVectors(std::size_t n, std::size_t lanes, F&& f) {
  // For n = 40 and 16 lanes f runs at 0, 16 and 24, so bytes 24 to 31 are written twice. This
  // needs outputs that overlap no input, and n >= lanes, since n - lanes would wrap below zero
  // otherwise; callers send shorter rows to the scalar forms.
  std::size_t i = 0;
  for (; i + 2 * lanes <= n; i += 2 * lanes) {
    f(i);
    f(i + lanes);
  }
  if (i + lanes <= n) {
    f(i);
    i += lanes;
  }
  if (i < n) f(n - lanes);
}

// The row count is a template argument so that the inner loop has a fixed length and can be
// unrolled.
template <bool kMax, std::size_t kCount>
HWY_INLINE void RowsFixed(std::uint8_t* out, const std::uint8_t* const* rows, std::size_t n) {
  const D d;
  // Local copies: `out` might alias the pointer array as far as the compiler knows.
  const std::uint8_t* src[kCount];
  for (std::size_t j = 0; j < kCount; ++j) src[j] = rows[j];
  // A lambda does not reliably inherit the target attributes of the function around it, so
  // HWY_ATTR repeats them; without it the vector calls inside may fail to inline or compile.
  ForVectors(n, hn::Lanes(d), [&](std::size_t i) HWY_ATTR {
    auto v = hn::LoadU(d, src[0] + i);
    for (std::size_t j = 1; j < kCount; ++j) v = Op<kMax>(v, hn::LoadU(d, src[j] + i));
    hn::StoreU(v, d, out + i);
  });
}

template <bool kMax>
void Rows(std::uint8_t* out, const std::uint8_t* const* rows, std::size_t count, std::size_t n) {
  const D d;
  // A row shorter than one vector has no room for the overlapping last vector, so the scalar form
  // does all of it.
  if (n < hn::Lanes(d)) return rows_scalar<kMax>(out, rows, count, n);
  switch (count) {
    case 1: return RowsFixed<kMax, 1>(out, rows, n);
    case 2: return RowsFixed<kMax, 2>(out, rows, n);
    case 3: return RowsFixed<kMax, 3>(out, rows, n);
    case 4: return RowsFixed<kMax, 4>(out, rows, n);
    default: break;
  }
  // Five rows or more take this form, which walks the caller's pointer array anew for each vector.
  ForVectors(n, hn::Lanes(d), [&](std::size_t i) HWY_ATTR {
    auto v = hn::LoadU(d, rows[0] + i);
    for (std::size_t j = 1; j < count; ++j) v = Op<kMax>(v, hn::LoadU(d, rows[j] + i));
    hn::StoreU(v, d, out + i);
  });
}

template <bool kMax, std::size_t kCount>
HWY_INLINE void ShiftsFixed(std::uint8_t* out, const std::uint8_t* in, const std::size_t* offsets, std::size_t n) {
  const D d;
  // The offsets are copied for the same reason as the row pointers in RowsFixed: a store through a
  // uint8_t pointer may alias any object, which would force a reload after each store.
  std::size_t off[kCount];
  for (std::size_t j = 0; j < kCount; ++j) off[j] = offsets[j];
  ForVectors(n, hn::Lanes(d), [&](std::size_t i) HWY_ATTR {
    auto v = hn::LoadU(d, in + i + off[0]);
    for (std::size_t j = 1; j < kCount; ++j) v = Op<kMax>(v, hn::LoadU(d, in + i + off[j]));
    hn::StoreU(v, d, out + i);
  });
}

template <bool kMax>
void Shifts(std::uint8_t* out, const std::uint8_t* in, const std::size_t* offsets, std::size_t count, std::size_t n) {
  // The default case below stands for exactly four offsets. With a larger kMaxShifts it would
  // silently drop the fifth and later ones, so raising the constant has to come with new cases
  // here.
  static_assert(kMaxShifts == 4);
  const D d;
  if (n < hn::Lanes(d)) return shifts_scalar<kMax>(out, in, offsets, count, n);
  switch (count) {
    case 1: return ShiftsFixed<kMax, 1>(out, in, offsets, n);
    case 2: return ShiftsFixed<kMax, 2>(out, in, offsets, n);
    case 3: return ShiftsFixed<kMax, 3>(out, in, offsets, n);
    default: return ShiftsFixed<kMax, 4>(out, in, offsets, n);
  }
}

template <bool kMax, std::size_t kCount, std::size_t kShifts>
HWY_INLINE void RowsAndShiftsFixed(std::uint8_t* rows_out, const std::uint8_t* const* rows, std::size_t count,
                                   std::uint8_t* shifts_out, const std::uint8_t* shifts_in,
                                   const std::size_t* offsets, std::size_t shifts, std::size_t n) {
  const D d;
  // A zero template argument means the count is taken at run time: <3, 3> fixes both loops at
  // three, while <0, 0> uses `count` and `shifts`.
  const std::size_t nr = kCount ? kCount : count, ns = kShifts ? kShifts : shifts;
  // Both arrays are sized by the limits in rows.hpp and filled without a check, so callers must
  // keep count <= kDirectRows and shifts <= kMaxShifts.
  const std::uint8_t* src[kDirectRows];
  std::size_t off[kMaxShifts];
  for (std::size_t j = 0; j < nr; ++j) src[j] = rows[j];
  for (std::size_t j = 0; j < ns; ++j) off[j] = offsets[j];
  ForVectors(n, hn::Lanes(d), [&](std::size_t i) HWY_ATTR {
    auto v = hn::LoadU(d, src[0] + i);
    for (std::size_t j = 1; j < nr; ++j) v = Op<kMax>(v, hn::LoadU(d, src[j] + i));
    auto h = hn::LoadU(d, shifts_in + i + off[0]);
    for (std::size_t j = 1; j < ns; ++j) h = Op<kMax>(h, hn::LoadU(d, shifts_in + i + off[j]));
    hn::StoreU(v, d, rows_out + i);
    hn::StoreU(h, d, shifts_out + i);
  });
}

template <bool kMax>
void RowsAndShifts(std::uint8_t* rows_out, const std::uint8_t* const* rows, std::size_t count,
                   std::uint8_t* shifts_out, const std::uint8_t* shifts_in, const std::size_t* offsets,
                   std::size_t shifts, std::size_t n) {
  const D d;
  if (n < hn::Lanes(d)) {
    return rows_and_shifts_scalar<kMax>(rows_out, rows, count, shifts_out, shifts_in, offsets, shifts, n);
  }
  // Square boxes up to 4 x 4 get their loops unrolled; other shapes count at run time.
  if (count == shifts) {
    // Only sizes 2 to 4 have fixed forms. One row with one shift leaves through the default case
    // and joins the unequal shapes, such as 3 rows with 2 shifts, in the run-time form.
    switch (count) {
      case 2: return RowsAndShiftsFixed<kMax, 2, 2>(rows_out, rows, count, shifts_out, shifts_in, offsets, shifts, n);
      case 3: return RowsAndShiftsFixed<kMax, 3, 3>(rows_out, rows, count, shifts_out, shifts_in, offsets, shifts, n);
      case 4: return RowsAndShiftsFixed<kMax, 4, 4>(rows_out, rows, count, shifts_out, shifts_in, offsets, shifts, n);
      default: break;
    }
  }
  RowsAndShiftsFixed<kMax, 0, 0>(rows_out, rows, count, shifts_out, shifts_in, offsets, shifts, n);
}

// Windows of k rows by van Herk / Gil-Werman: output rows go in blocks of
// m <= k. For a block at r0, suffix[i] = op over rows r0 + i .. r0 + k - 1
// and prefix[i] = op over rows r0 + k .. r0 + k + i - 1 (empty for i = 0), so
// window r0 + i = op(suffix[i], prefix[i]): about three operations and two
// row loads per output, whatever k. A vector column of the block runs down its
// rows with the suffixes in a small buffer that stays in the first-level cache.
constexpr std::size_t kWindowBlock = 32;

// One block of windows at two vector columns x0 and x1 (x1 may equal x0):
// two independent chains, and each row pointer loaded once for both.
template <bool kMax>
HWY_INLINE void WindowBlock(std::uint8_t* out, std::size_t stride, const std::uint8_t* const* block, std::size_t k,
                            std::size_t m, std::size_t x0, std::size_t x1, std::uint8_t* suffix) {
  // `block` points at the first row of the block and must offer m + k - 1 rows, with 1 <= m <= k.
  // `suffix` holds 2 m vectors: slot 2 i belongs to column x0 and slot 2 i + 1 to column x1.
  const D d;
  const std::size_t lanes = hn::Lanes(d);
  auto s0 = hn::LoadU(d, block[k - 1] + x0), s1 = hn::LoadU(d, block[k - 1] + x1);
  std::size_t i = k - 1;
  // Rows below the last window start are folded in without being stored, as no window of this
  // block begins there. For k = 5 and m = 3, s starts as row 4, takes in rows 3 and 2, and stops
  // with i = 2. When m = k the loop does not run.
  for (; i >= m; --i) {
    const std::uint8_t* r = block[i - 1];
    s0 = Op<kMax>(s0, hn::LoadU(d, r + x0));
    s1 = Op<kMax>(s1, hn::LoadU(d, r + x1));
  }
  // s covers rows m - 1 .. k - 1 (i = m - 1).
  hn::StoreU(s0, d, suffix + 2 * i * lanes);
  hn::StoreU(s1, d, suffix + (2 * i + 1) * lanes);
  // The test comes before the decrement, so the body sees m - 2 down to 0 and is skipped for m =
  // 1. Afterwards i has wrapped around and must not be used.
  while (i-- > 0) {
    const std::uint8_t* r = block[i];
    s0 = Op<kMax>(s0, hn::LoadU(d, r + x0));
    s1 = Op<kMax>(s1, hn::LoadU(d, r + x1));
    hn::StoreU(s0, d, suffix + 2 * i * lanes);
    hn::StoreU(s1, d, suffix + (2 * i + 1) * lanes);
  }
  // By now s covers rows 0 to k - 1, which is all of window 0, so it needs no prefix.
  hn::StoreU(s0, d, out + x0);
  hn::StoreU(s1, d, out + x1);
  // This return must precede the load of block[k]: in a final block of one window the last row
  // pointer is block[k - 1].
  if (m == 1) return;
  // For k = 5 and m = 3, p starts as row 5 and window 1 = op(rows 1 to 4, row 5). Then p takes in
  // row 6 and window 2 = op(rows 2 to 4, rows 5 to 6).
  auto p0 = hn::LoadU(d, block[k] + x0), p1 = hn::LoadU(d, block[k] + x1);
  for (std::size_t j = 1;;) {
    std::uint8_t* o = out + j * stride;
    hn::StoreU(Op<kMax>(hn::LoadU(d, suffix + 2 * j * lanes), p0), d, o + x0);
    hn::StoreU(Op<kMax>(hn::LoadU(d, suffix + (2 * j + 1) * lanes), p1), d, o + x1);
    // Leaving before the next load keeps the highest row read at k + m - 2, the last one the block
    // is sure to have.
    if (++j == m) break;
    const std::uint8_t* r = block[k + j - 1];
    p0 = Op<kMax>(p0, hn::LoadU(d, r + x0));
    p1 = Op<kMax>(p1, hn::LoadU(d, r + x1));
  }
}

template <bool kMax>
void Windows(std::uint8_t* out, std::size_t stride, const std::uint8_t* const* rows, std::size_t out_rows,
             std::size_t k, std::size_t n) {
  const D d;
  const std::size_t lanes = hn::Lanes(d);
  if (n < lanes) return windows_scalar<kMax>(out, stride, rows, out_rows, k, n);
  // Room for two columns of kWindowBlock suffixes. HWY_MAX_BYTES bounds the vector size at compile
  // time, which is needed because the lane count may be known only at run time.
  HWY_ALIGN std::uint8_t suffix[2 * kWindowBlock * HWY_MAX_BYTES];
  for (std::size_t r0 = 0, m = 0; r0 < out_rows; r0 += m) {
    // The buffer limits m to 32, and m <= k makes all windows of a block share row r0 + k - 1,
    // where suffix and prefix meet. For k = 5 and 12 output rows the blocks are 5, 5 and 2. k must
    // be at least 1, or r0 would never advance.
    m = std::min({kWindowBlock, k, out_rows - r0});
    const std::uint8_t* const* block = rows + r0;
    std::uint8_t* out_block = out + r0 * stride;
    std::size_t x = 0;
    for (; x + 2 * lanes <= n; x += 2 * lanes) WindowBlock<kMax>(out_block, stride, block, k, m, x, x + lanes, suffix);
    // The rest: one vector, and one ending at the row's end.
    if (x < n) {
      // Fewer than two vectors remain, so two columns suffice. With 16 lanes and n = 56 they start
      // at 32 and 40; with n = 40, x = 32 is pulled back to 24 and both columns coincide.
      const std::size_t last = n - lanes;
      WindowBlock<kMax>(out_block, stride, block, k, m, std::min(x, last), last, suffix);
    }
  }
}

// Named entry points for the dispatch tables.
void PairMin(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::size_t n) { Pair<false>(out, a, b, n); }
void PairMax(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::size_t n) { Pair<true>(out, a, b, n); }
void RowsMin(std::uint8_t* out, const std::uint8_t* const* rows, std::size_t count, std::size_t n) {
  Rows<false>(out, rows, count, n);
}
void RowsMax(std::uint8_t* out, const std::uint8_t* const* rows, std::size_t count, std::size_t n) {
  Rows<true>(out, rows, count, n);
}
void ShiftsMin(std::uint8_t* out, const std::uint8_t* in, const std::size_t* offsets, std::size_t count,
               std::size_t n) {
  Shifts<false>(out, in, offsets, count, n);
}
void ShiftsMax(std::uint8_t* out, const std::uint8_t* in, const std::size_t* offsets, std::size_t count,
               std::size_t n) {
  Shifts<true>(out, in, offsets, count, n);
}
void RowsAndShiftsMin(std::uint8_t* rows_out, const std::uint8_t* const* rows, std::size_t count,
                      std::uint8_t* shifts_out, const std::uint8_t* shifts_in, const std::size_t* offsets,
                      std::size_t shifts, std::size_t n) {
  RowsAndShifts<false>(rows_out, rows, count, shifts_out, shifts_in, offsets, shifts, n);
}
void RowsAndShiftsMax(std::uint8_t* rows_out, const std::uint8_t* const* rows, std::size_t count,
                      std::uint8_t* shifts_out, const std::uint8_t* shifts_in, const std::size_t* offsets,
                      std::size_t shifts, std::size_t n) {
  RowsAndShifts<true>(rows_out, rows, count, shifts_out, shifts_in, offsets, shifts, n);
}
void WindowsMin(std::uint8_t* out, std::size_t stride, const std::uint8_t* const* rows, std::size_t out_rows,
                std::size_t k, std::size_t n) {
  Windows<false>(out, stride, rows, out_rows, k, n);
}
void WindowsMax(std::uint8_t* out, std::size_t stride, const std::uint8_t* const* rows, std::size_t out_rows,
                std::size_t k, std::size_t n) {
  Windows<true>(out, stride, rows, out_rows, k, n);
}

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::morphology::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::morphology::detail {

// Each export builds a table of the per-target versions of one function. This section sits under
// HWY_ONCE because the tables and the wrappers below may be defined only once, not in every target
// pass.
HWY_EXPORT(PairMin);
HWY_EXPORT(PairMax);
HWY_EXPORT(RowsMin);
HWY_EXPORT(RowsMax);
HWY_EXPORT(ShiftsMin);
HWY_EXPORT(ShiftsMax);
HWY_EXPORT(RowsAndShiftsMin);
HWY_EXPORT(RowsAndShiftsMax);
HWY_EXPORT(WindowsMin);
HWY_EXPORT(WindowsMax);

namespace {
// The wrappers are ordinary functions with the signatures of rows.hpp, so their addresses fit in
// RowKernels; the version for the running CPU is picked inside, at the call.
void pair_min(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(PairMin)(out, a, b, n);
}
void pair_max(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(PairMax)(out, a, b, n);
}
void rows_min(std::uint8_t* out, const std::uint8_t* const* rows, std::size_t count, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(RowsMin)(out, rows, count, n);
}
void rows_max(std::uint8_t* out, const std::uint8_t* const* rows, std::size_t count, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(RowsMax)(out, rows, count, n);
}
void shifts_min(std::uint8_t* out, const std::uint8_t* in, const std::size_t* offsets, std::size_t count,
                std::size_t n) {
  HWY_DYNAMIC_DISPATCH(ShiftsMin)(out, in, offsets, count, n);
}
void shifts_max(std::uint8_t* out, const std::uint8_t* in, const std::size_t* offsets, std::size_t count,
                std::size_t n) {
  HWY_DYNAMIC_DISPATCH(ShiftsMax)(out, in, offsets, count, n);
}
void rows_and_shifts_min(std::uint8_t* rows_out, const std::uint8_t* const* rows, std::size_t count,
                         std::uint8_t* shifts_out, const std::uint8_t* shifts_in, const std::size_t* offsets,
                         std::size_t shifts, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(RowsAndShiftsMin)(rows_out, rows, count, shifts_out, shifts_in, offsets, shifts, n);
}
void rows_and_shifts_max(std::uint8_t* rows_out, const std::uint8_t* const* rows, std::size_t count,
                         std::uint8_t* shifts_out, const std::uint8_t* shifts_in, const std::size_t* offsets,
                         std::size_t shifts, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(RowsAndShiftsMax)(rows_out, rows, count, shifts_out, shifts_in, offsets, shifts, n);
}
void windows_min(std::uint8_t* out, std::size_t stride, const std::uint8_t* const* rows, std::size_t out_rows,
                 std::size_t k, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(WindowsMin)(out, stride, rows, out_rows, k, n);
}
void windows_max(std::uint8_t* out, std::size_t stride, const std::uint8_t* const* rows, std::size_t out_rows,
                 std::size_t k, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(WindowsMax)(out, stride, rows, out_rows, k, n);
}
}  // namespace

// A const object at namespace scope is local to its source file by default; the extern
// declarations in rows.hpp are what make these two visible elsewhere. Entries follow the field
// order of RowKernels. Their types differ, so a swapped pair of fields fails to compile, but a max
// function placed in the min table would not.
const RowKernels kVectorMin{pair_min, rows_min, shifts_min, rows_and_shifts_min, windows_min};
const RowKernels kVectorMax{pair_max, rows_max, shifts_max, rows_and_shifts_max, windows_max};

}  // namespace mivra::imgproc::morphology::detail
#endif  // HWY_ONCE
