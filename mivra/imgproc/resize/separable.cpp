/*
 * Resizes in two passes, first along rows into 16-bit intermediate rows, then down columns into
 * 8-bit output. resize_separable_u8 fetches the tables for both axes, asks choose_schedule how to
 * split the work, and runs either both passes over the whole image or both passes inside each
 * band. The two schedules share horizontal_pass and vertical_pass_row; they differ in where an
 * intermediate row is stored, which the vertical pass learns through its row callback.
 */
#include "mivra/imgproc/resize/separable.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/resize/kernels.hpp"
#include "mivra/imgproc/resize/tables.hpp"

namespace mivra::imgproc::resize {
namespace {

// 192 KiB, the limit choose_schedule sets on the intermediate rows of one thread's share or one
// band.
constexpr std::size_t kBudgetBytes = 196608;
constexpr std::size_t kHorizontalRowsPerStep = 4;

// Rounds up, e.g. 1080 rows over 8 threads is 135. b must be non-zero.
std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

// Horizontal pass of source rows [r0, r1) into consecutive intermediate rows.
void horizontal_pass(const HorizontalPlan& plan, const std::uint8_t* src, std::size_t r0, std::size_t r1,
                     std::int16_t* out) {
  const std::size_t src_stride = plan.src_w * plan.channels;
  const std::size_t row_len = plan.dst_w * plan.channels;
  for (std::size_t r = r0; r < r1; r += kHorizontalRowsPerStep) {
    // The last step may be shorter: rows 16 to 22 go as 4 and then 2. The source is addressed by r
    // but the output by r - r0, so out must point at the place for row r0.
    const std::size_t n = std::min(kHorizontalRowsPerStep, r1 - r);
    horizontal_rows(plan, src + r * src_stride, src_stride, out + (r - r0) * row_len, row_len, n);
  }
}

// Destination row y from intermediate rows; row(r) gives source row r's intermediate row.
template <typename RowOf>
void vertical_pass_row(const ResizeContribs& cy, const std::vector<std::int16_t>& wy, std::size_t src_h, std::size_t y,
                       std::size_t len, std::uint8_t* out, RowOf row) {
  // Kept per thread so that its storage is reused from row to row; all taps entries are set again
  // below.
  thread_local std::vector<const std::int16_t*> rows;
  rows.resize(cy.taps);
  const auto last = static_cast<std::int64_t>(src_h) - 1;
  for (std::size_t t = 0; t < cy.taps; ++t) {
    // Signed, because a kernel near the top can start above row 0. Clamping repeats the edge row:
    // start -1 with 4 taps reads rows 0, 0, 1, 2.
    const std::int64_t r = std::clamp<std::int64_t>(std::int64_t{cy.starts[y]} + static_cast<std::int64_t>(t), 0, last);
    rows[t] = row(static_cast<std::size_t>(r));
  }
  vertical_row(rows.data(), wy.data() + y * cy.taps, cy.taps, out, len, kQ14Half);
}

}  // namespace

// Sizes a band so that its source rows plus the taps overlap fit the budget, using the
// source-to-destination ratio in 1/256 steps. For 1080 to 360 rows, 640 columns, 3 channels, 18
// taps and 8 threads, a row takes 3840 bytes, 51 rows fit and 33 remain after the taps; the ratio
// is 768, so the band is 33 * 256 / 768 = 11.
ScheduleChoice choose_schedule(std::size_t src_h, std::size_t dst_w, std::size_t dst_h, std::size_t channels,
                               std::size_t taps, std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  const std::size_t row_bytes = dst_w * channels * 2;
  const std::size_t rows_fit = kBudgetBytes / std::max<std::size_t>(row_bytes, 1);
  const std::size_t avail = rows_fit > taps ? rows_fit - taps : 0;
  const std::size_t ratio_q8 = (src_h * 256) / std::max<std::size_t>(dst_h, 1);
  const std::size_t band_cap = (avail * 256) / std::max<std::size_t>(ratio_q8, 1);
  const std::size_t per_thread = std::max<std::size_t>(ceil_div(dst_h, threads), 8);
  const std::size_t band = std::max<std::size_t>(1, std::min({per_thread, band_cap, dst_h}));
  ScheduleChoice choice{SeparableSchedule::Global, band};
  if (ceil_div(src_h, threads) * row_bytes <= kBudgetBytes) return choice;
  // Neighbouring bands each compute the rows where their kernels overlap, so short bands would
  // repeat too much work. In the example above 11 rows span 33 source rows, below 6 * 18 = 108,
  // and the result is Global.
  if (((band * ratio_q8) >> 8) < 6 * taps) return choice;
  choice.schedule = SeparableSchedule::Banded;
  return choice;
}

template <std::size_t C>
void resize_separable_u8(const std::uint8_t* src, std::size_t src_w, std::size_t src_h, std::uint8_t* dst,
                         std::size_t dst_w, std::size_t dst_h, bool lanczos, bool antialias,
                         std::optional<SeparableSchedule> force) {
  // plan and cy are references into the tables held here, so both holders have to stay in scope
  // until the passes end.
  const auto plan_table = cached_horizontal_plan(src_w, dst_w, lanczos, antialias, C);
  const HorizontalPlan& plan = *plan_table;
  const auto cy_table = cached_contribs(src_h, dst_h, lanczos, antialias);
  const ResizeContribs& cy = *cy_table;
  const std::vector<std::int16_t> wy = narrow_weights(cy.weights);
  const std::size_t row_len = dst_w * C;
  const ScheduleChoice choice = choose_schedule(src_h, dst_w, dst_h, C, cy.taps, core::max_threads());
  // A forced schedule still uses the band size computed for these dimensions.
  const SeparableSchedule schedule = force.value_or(choice.schedule);

  if (schedule == SeparableSchedule::Global) {
    ScratchRows inter(src_h * row_len);
    core::for_row_groups(src_h, 16, [&](std::size_t, std::size_t r0, std::size_t r1) {
      horizontal_pass(plan, src, r0, r1, inter.get() + r0 * row_len);
    });
    // Reads rows written by any group of the first loop, so that loop must have finished
    // completely before this one starts.
    core::for_row_groups(dst_h, 8, [&](std::size_t, std::size_t y0, std::size_t y1) {
      for (std::size_t y = y0; y < y1; ++y) {
        vertical_pass_row(cy, wy, src_h, y, row_len, dst + y * row_len,
                          [&](std::size_t r) { return inter.get() + r * row_len; });
      }
    });
    return;
  }

  core::for_row_groups(dst_h, choice.band, [&](std::size_t, std::size_t y0, std::size_t y1) {
    // The first and last rows of the band bound the source rows needed, which relies on starts not
    // decreasing with y. Both ends are cut to the source, matching the clamp in vertical_pass_row.
    const auto lo = static_cast<std::size_t>(std::max<std::int32_t>(cy.starts[y0], 0));
    const auto hi = static_cast<std::size_t>(
        std::min<std::int64_t>(std::int64_t{cy.starts[y1 - 1]} + static_cast<std::int64_t>(cy.taps),
                               static_cast<std::int64_t>(src_h)));
    // Reused by later bands on the same thread. Old contents do no harm, since the horizontal pass
    // fills rows lo to hi before any is read.
    thread_local std::vector<std::int16_t> block;
    block.resize((hi - lo) * row_len);
    horizontal_pass(plan, src, lo, hi, block.data());
    for (std::size_t y = y0; y < y1; ++y) {
      vertical_pass_row(cy, wy, src_h, y, row_len, dst + y * row_len,
                        [&](std::size_t r) { return block.data() + (r - lo) * row_len; });
    }
  });
}

template void resize_separable_u8<3>(const std::uint8_t*, std::size_t, std::size_t, std::uint8_t*, std::size_t,
                                     std::size_t, bool, bool, std::optional<SeparableSchedule>);
template void resize_separable_u8<4>(const std::uint8_t*, std::size_t, std::size_t, std::uint8_t*, std::size_t,
                                     std::size_t, bool, bool, std::optional<SeparableSchedule>);

}  // namespace mivra::imgproc::resize
