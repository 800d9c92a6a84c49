// Row primitives of the morphology kernels, each in a minimum (erosion) and a
// maximum (dilation) form. The scalar forms below define the results; the
// vector forms (rows_simd.cpp) give the same bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace mivra::imgproc::morphology::detail {

// out[i] = op(a[i], b[i]). `out` may equal `a`, and `b` may lie after `a` in the
// same buffer (the in-place window doubling): every element is read before it
// is written.
using RowOp = void (*)(std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::size_t);

// out[i] = op over rows[j][i], j < count (count >= 1). `out` is none of the rows.
using RowsOp = void (*)(std::uint8_t* out, const std::uint8_t* const* rows, std::size_t count, std::size_t n);

// The most shifted copies one pass of ShiftsOp combines.
constexpr std::size_t kMaxShifts = 4;

// out[i] = op over in[i + offsets[j]], j < count (1 <= count <= kMaxShifts), for
// i < n. `out` and `in` do not overlap.
using ShiftsOp = void (*)(std::uint8_t* out, const std::uint8_t* in, const std::size_t* offsets, std::size_t count,
                          std::size_t n);

// The most rows RowsAndShiftsOp combines.
constexpr std::size_t kDirectRows = 4;

// One RowsOp and one ShiftsOp over n bytes in the same sweep: rows_out = op
// over rows[j] (j < count <= kDirectRows), shifts_out = op over shifts_in
// shifted by offsets[j] (j < shifts). Neither output overlaps any input; with
// the loads of one op and the stores of the other interleaved, a row read from
// memory and a row written to it are in flight together.
using RowsAndShiftsOp = void (*)(std::uint8_t* rows_out, const std::uint8_t* const* rows, std::size_t count,
                                 std::uint8_t* shifts_out, const std::uint8_t* shifts_in, const std::size_t* offsets,
                                 std::size_t shifts, std::size_t n);

// Windows down the rows: out + r * stride gets op over rows[r + j], j < k, for
// r < out_rows (rows holds out_rows + k - 1 pointers), n bytes a row. `out`
// overlaps none of the rows.
using WindowsOp = void (*)(std::uint8_t* out, std::size_t stride, const std::uint8_t* const* rows,
                           std::size_t out_rows, std::size_t k, std::size_t n);

// One operation (min or max) through every primitive.
struct RowKernels {
  RowOp pair;
  RowsOp rows;
  ShiftsOp shifts;
  RowsAndShiftsOp rows_and_shifts;
  WindowsOp windows;
};

template <bool kMax>
inline std::uint8_t pick(std::uint8_t a, std::uint8_t b) {
  return kMax ? std::max(a, b) : std::min(a, b);
}

template <bool kMax>
void pair_scalar(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = pick<kMax>(a[i], b[i]);
}

template <bool kMax>
void rows_scalar(std::uint8_t* out, const std::uint8_t* const* rows, std::size_t count, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t v = rows[0][i];
    for (std::size_t j = 1; j < count; ++j) v = pick<kMax>(v, rows[j][i]);
    out[i] = v;
  }
}

template <bool kMax>
void shifts_scalar(std::uint8_t* out, const std::uint8_t* in, const std::size_t* offsets, std::size_t count,
                   std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t v = in[i + offsets[0]];
    for (std::size_t j = 1; j < count; ++j) v = pick<kMax>(v, in[i + offsets[j]]);
    out[i] = v;
  }
}

template <bool kMax>
void rows_and_shifts_scalar(std::uint8_t* rows_out, const std::uint8_t* const* rows, std::size_t count,
                            std::uint8_t* shifts_out, const std::uint8_t* shifts_in, const std::size_t* offsets,
                            std::size_t shifts, std::size_t n) {
  rows_scalar<kMax>(rows_out, rows, count, n);
  shifts_scalar<kMax>(shifts_out, shifts_in, offsets, shifts, n);
}

// WindowsOp, one window after the other.
template <bool kMax>
void windows_scalar(std::uint8_t* out, std::size_t stride, const std::uint8_t* const* rows, std::size_t out_rows,
                    std::size_t k, std::size_t n) {
  for (std::size_t r = 0; r < out_rows; ++r) {
    for (std::size_t x = 0; x < n; ++x) {
      std::uint8_t v = rows[r][x];
      for (std::size_t j = 1; j < k; ++j) v = pick<kMax>(v, rows[r + j][x]);
      out[r * stride + x] = v;
    }
  }
}

inline constexpr RowKernels kScalarMin{pair_scalar<false>, rows_scalar<false>, shifts_scalar<false>,
                                       rows_and_shifts_scalar<false>, windows_scalar<false>};
inline constexpr RowKernels kScalarMax{pair_scalar<true>, rows_scalar<true>, shifts_scalar<true>,
                                       rows_and_shifts_scalar<true>, windows_scalar<true>};

// Vector paths (rows_simd.cpp), same contracts.
extern const RowKernels kVectorMin;
extern const RowKernels kVectorMax;

}  // namespace mivra::imgproc::morphology::detail
