// Separable Keys-cubic (a = -0.5) and Lanczos-3 resize of interleaved 8-bit
// images, optionally antialiased: a horizontal Q14 pass into 16-bit
// intermediate rows, then a vertical Q14 pass into the destination. Edge pixels
// repeat wherever a kernel reaches outside the source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace mivra::imgproc::resize {

// Global: the whole intermediate image (pass 1 in items of 16 source rows, pass
// 2 in items of 8 destination rows). Banded: one task per band of destination
// rows, each with the intermediate rows its band needs. Same bytes either way.
enum class SeparableSchedule { Global, Banded };

struct ScheduleChoice {
  SeparableSchedule schedule = SeparableSchedule::Global;
  std::size_t band = 0;  // destination rows per band (also computed for Global)
};

// The schedule for these sizes, vertical taps and pool thread count: global
// when each thread's share of the intermediate fits 192 KiB or when a band
// would span fewer than 6 * taps source rows; banded otherwise.
ScheduleChoice choose_schedule(std::size_t src_h, std::size_t dst_w, std::size_t dst_h, std::size_t channels,
                               std::size_t taps, std::size_t threads);

// C = 3 or 4; all four sizes non-zero, buffers of exactly width * height * C
// bytes. `force` overrides the chosen schedule (tests).
template <std::size_t C>
void resize_separable_u8(const std::uint8_t* src, std::size_t src_w, std::size_t src_h, std::uint8_t* dst,
                         std::size_t dst_w, std::size_t dst_h, bool lanczos, bool antialias,
                         std::optional<SeparableSchedule> force = std::nullopt);

}  // namespace mivra::imgproc::resize
