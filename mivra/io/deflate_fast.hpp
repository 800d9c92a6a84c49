// The PNG writer's fast DEFLATE mode (compression setting 1).
//
// One Huffman block for the whole stream, coded with one predefined table
// (sent as a dynamic-block header, the same for every image): short codes for
// the bytes near 0 and 255 that filtered rows are made of, 3 bits for 0 up
// to 12 bits around 128. Every byte is a literal except runs of zero bytes: the
// first zero is a literal and the rest are repeats at distance 1 (so every
// repeat copies zero bytes), when that is shorter than the literals. There is
// no match search, so the coder runs at memory speed; the data is split into
// pieces coded in parallel whose bit strings are joined in order, giving the
// same stream for every thread count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mivra::io {

// Code lengths of the predefined table: literal/length symbols 0..285, then
// the two distance symbols (only distance code 0, distance 1, is used).
inline constexpr std::size_t kFastLitLenSymbols = 286;
inline constexpr std::size_t kFastDistSymbols = 2;
const std::array<std::uint8_t, kFastLitLenSymbols + kFastDistSymbols>& fast_deflate_code_lengths();

// A run of this many zero bytes or more is coded as a literal 0 and repeats;
// shorter runs as literals.
inline constexpr std::size_t kFastMinZeroRun = 5;

// The complete zlib stream of `data`: header 78 01, one final block with the
// predefined table, Adler-32.
std::vector<std::uint8_t> zlib_fast(std::span<const std::uint8_t> data);

}  // namespace mivra::io
