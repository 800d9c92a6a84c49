#include "mivra/io/deflate_fast.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <random>
#include <vector>

#include "mivra/core/parallel.hpp"

namespace mivra::io {
namespace {

std::vector<std::uint8_t> inflated(const std::vector<std::uint8_t>& z, std::size_t size) {
  std::vector<std::uint8_t> out(size + 1);
  uLongf n = out.size();
  EXPECT_EQ(uncompress(out.data(), &n, z.data(), z.size()), Z_OK);  // checks the Adler-32 too
  out.resize(n);
  return out;
}

TEST(DeflateFast, TableIsACompletePrefixCode) {
  const auto& lengths = fast_deflate_code_lengths();
  double lit = 0, dist = 0;
  for (std::size_t i = 0; i < kFastLitLenSymbols; ++i) {
    ASSERT_GE(lengths[i], 1) << i;  // every byte and every repeat length has a code
    ASSERT_LE(lengths[i], 15) << i;
    lit += std::ldexp(1.0, -lengths[i]);
  }
  for (std::size_t i = 0; i < kFastDistSymbols; ++i) dist += std::ldexp(1.0, -lengths[kFastLitLenSymbols + i]);
  EXPECT_EQ(lit, 1.0);
  EXPECT_EQ(dist, 1.0);
  // Below the minimum run, literal zeros are no longer than a literal and a
  // repeat (lengths 3..10 need no extra bits; distance 1 costs one bit).
  const double zero = lengths[0], repeat = lengths[257] + 1;
  EXPECT_LE((kFastMinZeroRun - 1) * zero, zero + repeat);
  EXPECT_GT(kFastMinZeroRun * zero, zero + repeat);
}

// Zero runs of every length around the repeat limits, inside a piece and
// across the boundary of the 256 KiB pieces, between random bytes.
TEST(DeflateFast, RoundTripsAndIsTheSameForEveryThreadCount) {
  std::mt19937 rng(3);
  std::vector<std::uint8_t> data;
  for (std::size_t run : {0, 1, 2, 3, 4, 5, 6, 258, 259, 260, 261, 262, 516, 517, 518, 519, 1000}) {
    for (int i = 0; i < 7; ++i) data.push_back(static_cast<std::uint8_t>(rng() % 255 + 1));
    data.insert(data.end(), run, 0);
  }
  data.resize((std::size_t{256} << 10) - 100, 9);
  data.insert(data.end(), 700, 0);  // crosses into the second piece
  for (std::size_t i = 0; i < 600000; ++i) data.push_back(rng() % 3 == 0 ? 0 : static_cast<std::uint8_t>(rng()));
  data.insert(data.end(), 300, 0);  // ends the stream
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{300}, data.size()}) {
    const std::vector<std::uint8_t> part(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    const auto z = zlib_fast(part);
    EXPECT_EQ(z[0], 0x78);
    EXPECT_EQ(z[1], 0x01);
    EXPECT_EQ(inflated(z, n), part) << n;
    core::ScopedThreadLimit one(1);
    EXPECT_EQ(zlib_fast(part), z) << n;
  }
}

}  // namespace
}  // namespace mivra::io
