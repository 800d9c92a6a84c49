/*
 * Checks the hash against published values, then checks that the way input is cut into writes does
 * not matter and that integers enter low byte first.
 */
#include "mivra/core/siphash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace mivra::core {
namespace {

// Key 00 01 .. 0f and messages 00 01 .. (n-1): the paper's Appendix A
// vectors for SipHash-2-4 (first entries of the reference implementation's
// vectors.h, read as little-endian 64-bit values).
constexpr std::uint64_t kK0 = 0x0706050403020100ull;
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ull;
// The index is the message length in bytes.
constexpr std::array<std::uint64_t, 4> kVectors24 = {
    0x726fdb47dd0e0e31ull, 0x74f839c593dc67fdull, 0x0d6c8009d9a94f5aull, 0x85676696d7fb7e2dull};

std::vector<std::uint8_t> message(std::size_t n) {
  std::vector<std::uint8_t> m(n);
  for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i);
  return m;
}

TEST(SipHash, PublishedVectors24) {
  // These messages are shorter than one 8-byte word, so they reach the state only through the tail
  // in finish().
  for (std::size_t n = 0; n < kVectors24.size(); ++n) {
    SipHash<2, 4> h(kK0, kK1);
    h.write(message(n));
    EXPECT_EQ(h.finish(), kVectors24[n]) << n;
  }
  // The paper's worked example: 15 bytes.
  SipHash<2, 4> h(kK0, kK1);
  // One full word is compressed, then seven tail bytes with the length 15 in the top byte.
  h.write(message(15));
  EXPECT_EQ(h.finish(), 0xa129ca6149be45e5ull);
}

TEST(SipHash, PiecesGiveTheSameResultAsOneWrite) {
  const auto m = message(100);
  for (std::size_t cut1 = 0; cut1 <= 20; ++cut1) {
    // The cuts leave the tail at every fill level, and equal cuts give empty writes.
    for (std::size_t cut2 = cut1; cut2 <= 40; cut2 += 3) {
      SipHash13 whole;
      whole.write(m);
      SipHash13 parts;
      parts.write({m.data(), cut1});
      parts.write({m.data() + cut1, cut2 - cut1});
      parts.write({m.data() + cut2, m.size() - cut2});
      EXPECT_EQ(parts.finish(), whole.finish());
    }
  }
}

TEST(SipHash, IntegersAreLittleEndian) {
  SipHash13 a;
  a.write_u64_le(0x0807060504030201ull);
  a.write_u32_le(0x0c0b0a09u);
  SipHash13 b;
  b.write(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  EXPECT_EQ(a.finish(), b.finish());
}

}  // namespace
}  // namespace mivra::core
