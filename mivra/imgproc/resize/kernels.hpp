// Fixed-point row kernels of the separable resizes.
//
// Horizontal: one source row of u8 pixels (C interleaved channels) to one row of
// i16 values: acc = bias + sum_t weight[x][t] * src[xsrc[x][t] * C + c] in
// 32-bit arithmetic, then acc >> 14 (arithmetic) saturated to -32768..32767, so
// the overshoot of the cubic and Lanczos kernels survives.
// Vertical: acc = bias + sum_r weight[r] * rows[r][j], then acc >> 14 saturated
// to 0..255.
// The *_scalar functions define the results; the others are vector versions
// that give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "mivra/imgproc/resize/tables.hpp"

namespace mivra::imgproc::resize {

// Horizontal row operation over destination columns [x_begin, x_end).
template <std::size_t C>
void horizontal_cols_scalar(const std::uint8_t* src_row, std::int16_t* out_row, std::size_t x_begin, std::size_t x_end,
                            std::size_t taps, const std::uint32_t* xsrc, const std::int16_t* weights,
                            std::int32_t bias);

// Horizontal row operation over all dst_w destination columns.
template <std::size_t C>
void horizontal_row_scalar(const std::uint8_t* src_row, std::int16_t* out_row, std::size_t dst_w, std::size_t taps,
                           const std::uint32_t* xsrc, const std::int16_t* weights, std::int32_t bias) {
  horizontal_cols_scalar<C>(src_row, out_row, 0, dst_w, taps, xsrc, weights, bias);
}

// Vertical row operation: writes out[0..len).
void vertical_row_scalar(const std::int16_t* const* rows, const std::int16_t* weights, std::size_t nrows,
                         std::uint8_t* out, std::size_t len, std::int32_t bias);
void vertical_row(const std::int16_t* const* rows, const std::int16_t* weights, std::size_t nrows, std::uint8_t* out,
                  std::size_t len, std::int32_t bias);

// Everything the horizontal pass of one axis needs, built once per call.
struct HorizontalPlan {
  std::size_t src_w = 0;
  std::size_t dst_w = 0;
  std::size_t channels = 0;
  std::size_t taps = 0;
  std::vector<std::uint32_t> xsrc;    // dst_w * taps clamped source columns
  std::vector<std::int16_t> weights;  // dst_w * taps narrowed Q14 weights
  // Columns [vec_begin, vec_end) read taps consecutive unclamped source pixels
  // and may load 16 bytes from each even tap without leaving the row. For
  // every column pair_weights holds `pairs` groups of 8 i16 lanes: the weights
  // of taps 2p and 2p + 1 repeated per channel (zero in unused lanes and pairs).
  // starts[x] is the (unclamped) source pixel of column x's first tap.
  std::size_t vec_begin = 0;
  std::size_t vec_end = 0;
  std::size_t pairs = 0;
  std::vector<std::int32_t> starts;
  std::vector<std::int16_t> pair_weights;
  // Groups of the byte-permute kernel (horizontal_rows_vbmi): `group`
  // consecutive columns (group 0: columns 0 .. group - 1, ...) read every tap
  // pair through one 64-byte window at source pixel starts[first] + 2p, and
  // 32-bit lane i * channels + c sums channel c of the group's column i. Per
  // group, group_index holds the 64 byte indices of a permute that gives 16-bit
  // lane 2j + k the window byte (rel_i + k) * channels + c, rel_i =
  // starts[first + i] - starts[first]; group_weights holds per group and tap
  // pair p < group_pairs the 32 i16 lanes (weight of tap 2p, of tap 2p + 1) of
  // each 32-bit lane, zero past the taps and the columns. Groups [group_begin,
  // group_end) read the row in place. group == 0 when the windows of groups of
  // at least 8 / channels columns would not fit 64 bytes.
  std::size_t group = 0;
  std::size_t group_pairs = 0;
  std::size_t group_begin = 0;
  std::size_t group_end = 0;
  std::vector<std::uint8_t> group_index;
  std::vector<std::int16_t> group_weights;
};

// Plan for C-channel rows (C = 3 or 4) from the contributions of the axis.
HorizontalPlan make_horizontal_plan(const ResizeContribs& cx, std::size_t src_w, std::size_t channels);

// make_horizontal_plan of cached_contribs(src_w, dst_w, lanczos, antialias)
// through a small process-wide cache of recent plans (building one took about
// 5 % of a 1920x1080 -> 640x360 Lanczos shrink at one thread).
std::shared_ptr<const HorizontalPlan> cached_horizontal_plan(std::size_t src_w, std::size_t dst_w, bool lanczos,
                                                             bool antialias, std::size_t channels);

// Horizontal row operation with bias 8192 on the plan's channel count: the
// scalar definition, and the vector version (identical results). The vector
// version takes up to 4 rows that share the plan (row r at src + r * src_stride,
// out + r * out_stride).
void horizontal_rows_scalar(const HorizontalPlan& plan, const std::uint8_t* src, std::size_t src_stride,
                            std::int16_t* out, std::size_t out_stride, std::size_t nrows);
void horizontal_rows(const HorizontalPlan& plan, const std::uint8_t* src, std::size_t src_stride, std::int16_t* out,
                     std::size_t out_stride, std::size_t nrows);

// The horizontal rows through the plan's byte-permute groups (plan.group != 0)
// with AVX-512 VBMI and VNNI, any number of rows: the bytes of
// horizontal_rows_scalar. x86-64 only, and reached only from the AVX3 target
// of horizontal_rows after simd::cpu_has_vbmi() and simd::cpu_has_vnni().
void horizontal_rows_vbmi(const HorizontalPlan& plan, const std::uint8_t* src, std::size_t src_stride,
                          std::int16_t* out, std::size_t out_stride, std::size_t nrows);

// Pixels lo .. lo + n - 1 of a row of src_w pixels (C bytes each) into dst,
// each index clamped to the row: the edge pixels repeat.
void copy_clamped_pixels(const std::uint8_t* row, std::size_t src_w, std::size_t channels, std::int64_t lo,
                         std::size_t n, std::uint8_t* dst);

}  // namespace mivra::imgproc::resize

namespace mivra::imgproc::resize {

// An intermediate image of 16-bit rows that reuses the memory of the calling
// thread's previous one (fresh pages cost more than the pass that fills them).
// The memory is taken out of the thread's cache while in use, so a nested call
// on the same thread gets its own.
class ScratchRows {
 public:
  explicit ScratchRows(std::size_t n) : buf_(std::move(cache())) {
    if (buf_.size() < n) buf_.resize(n);
  }
  ~ScratchRows() {
    if (cache().size() < buf_.size()) cache() = std::move(buf_);
  }
  ScratchRows(const ScratchRows&) = delete;
  ScratchRows& operator=(const ScratchRows&) = delete;
  std::int16_t* get() { return buf_.data(); }

 private:
  static std::vector<std::int16_t>& cache() {
    thread_local std::vector<std::int16_t> c;
    return c;
  }
  std::vector<std::int16_t> buf_;
};

}  // namespace mivra::imgproc::resize
