// Row kernel of the labelling: the bit mask of a row's non-zero pixels, from
// which the runs are read a 64-pixel word at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "mivra/image/error.hpp"
#include "mivra/image/image.hpp"

namespace mivra::imgproc::connected_components::detail {

// Bit k % 8 of bits[k / 8] is 1 when p[k] != 0, for k < n; the bits of the last
// byte past n are 0. Writes (n + 7) / 8 bytes.
inline void nonzero_bits_scalar(const std::uint8_t* p, std::uint8_t* bits, std::size_t n) {
  for (std::size_t j = 0; j * 8 < n; ++j) {
    std::uint8_t b = 0;
    for (std::size_t k = 0; k < 8 && j * 8 + k < n; ++k) b |= static_cast<std::uint8_t>((p[j * 8 + k] != 0) << k);
    bits[j] = b;
  }
}

void nonzero_bits_vector(const std::uint8_t* p, std::uint8_t* bits, std::size_t n);

using NonzeroBits = void (*)(const std::uint8_t*, std::uint8_t*, std::size_t);

// The labelling with an explicit stripe count, explicit run and label limits
// (tests use small ones to reach the limit errors) and an explicit row kernel.
struct Limits {
  std::uint64_t max_runs = std::uint64_t{1} << 32;               // run count must stay below
  std::uint64_t max_components = (std::uint64_t{1} << 31) - 1;  // N must stay at or below
};
[[nodiscard]] std::expected<std::uint32_t, image::ImageError> label_striped(const image::Image<std::uint8_t, 1>& src,
                                                                            image::Image<std::int32_t, 1>& dst,
                                                                            bool eight_connected, std::size_t stripes,
                                                                            Limits limits, NonzeroBits nonzero_bits);

}  // namespace mivra::imgproc::connected_components::detail
