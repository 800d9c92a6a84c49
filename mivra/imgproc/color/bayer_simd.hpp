// Vector blocks of the Bayer interior rows (Highway, dynamic dispatch).
#pragma once

#include <cstddef>
#include <cstdint>

namespace mivra::imgproc::color::bayer::simd {

// Demosaics columns x0, x0 + 1, ... of one row whose rows above and below
// exist, in whole vector blocks while a block and its right neighbour stay
// before column `end` (x0 >= 1, end <= width - 1). `up`, `cur` and `down` point
// at column 0 of the three source rows, `out` at column 0 of the output row;
// kind_even / kind_odd are the site kinds of columns x0 and x0 + 1. Returns the
// first column not done.
std::size_t interior_row(const std::uint8_t* up, const std::uint8_t* cur, const std::uint8_t* down, std::uint8_t* out,
                         std::size_t x0, std::size_t end, std::uint8_t kind_even, std::uint8_t kind_odd);

}  // namespace mivra::imgproc::color::bayer::simd
