/*
 * Pins the generator to fixed numbers, so that a change in the block function, the seeding, the
 * buffering or the number of words a draw takes shows up as a failure. Published values check the
 * block function, and frozen ones check the word stream, bounded draws, sampling and shuffling.
 * Several checks reuse one generator, so their order is part of what they expect.
 */
#include "mivra/core/rng.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "mivra/core/internal.hpp"

namespace mivra::core {
namespace {

// RFC 7539, section 2.3.2: the ChaCha20 block function.
TEST(ChaCha, Rfc7539BlockVector) {
  const std::array<std::uint32_t, 16> input = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 0x03020100, 0x07060504,
                                               0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,
                                               0x00000001, 0x09000000, 0x4a000000, 0x00000000};
  const std::array<std::uint32_t, 16> expected = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                                                  0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                                  0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  std::array<std::uint32_t, 16> out{};
  // The published vector is for 20 rounds, while the generator runs 12; the round count is the
  // only difference in the call.
  chacha_block(input, 20, out);
  EXPECT_EQ(out, expected);
}

// Frozen outputs: seeded results of the library depend on this exact stream.
TEST(ChaCha12, FrozenWordStream) {
  auto r0 = ChaCha12::seed_from_u64(0);
  EXPECT_EQ(r0.next_u32(), 0xcd2c6f7fu);
  EXPECT_EQ(r0.next_u32(), 0xbb2a3fb2u);
  EXPECT_EQ(r0.next_u64(), 0xc6017c948e27697bull);  // low word first
  auto r42 = ChaCha12::seed_from_u64(42);
  // Discards the first block, so the next four words come from the second one and depend on the
  // counter step.
  for (int i = 0; i < 16; ++i) r42.next_u32();  // across the block boundary
  const std::uint32_t expected[] = {0xa11c835e, 0x219b7e47, 0x7aba3a1e, 0x00d5211f};
  for (std::uint32_t e : expected) EXPECT_EQ(r42.next_u32(), e);
  // Past the four-block buffer the counter keeps running.
  auto a = ChaCha12::seed_from_u64(9), b = ChaCha12::seed_from_u64(9);
  // 200 words need a fourth refill, as three give only 192.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(a.next_u32(), b.next_u32());
}

TEST(ChaCha12, FrozenDraws) {
  auto r = ChaCha12::seed_from_u64(7);
  const std::uint32_t small[] = {4, 0, 1, 3, 0, 1, 6, 5};
  for (std::uint32_t e : small) EXPECT_EQ(r.bounded_u32(10), e);

  auto f = ChaCha12::seed_from_u64(7);
  EXPECT_EQ(f.sample_distinct(100, 4), (std::vector<std::size_t>{40, 2, 14, 30}));
  // The draws here are 0, 0, 1, 2, 3: the list grows as {0}, {1, 0}, {2, 0, 1}, {3, 0, 1, 2}, {4,
  // 0, 1, 2, 3}, each repeat being replaced by j.
  EXPECT_EQ(f.sample_distinct(5, 5), (std::vector<std::size_t>{4, 0, 1, 2, 3}));  // k = n: a permutation

  auto s = ChaCha12::seed_from_u64(123);
  std::vector<int> v(20);
  std::iota(v.begin(), v.end(), 0);
  // Twenty elements take three packed draws, for the choices below 2..12, 13..19 and 20..26; the
  // last one is only partly used.
  s.shuffle(std::span<int>(v));
  EXPECT_EQ(v, (std::vector<int>{4, 8, 2, 18, 16, 17, 5, 7, 13, 0, 9, 11, 14, 10, 19, 3, 15, 12, 1, 6}));

  auto big = ChaCha12::seed_from_u64(1);
  const std::uint32_t wide[] = {824955, 974247, 797082, 691237};
  for (std::uint32_t e : wide) EXPECT_EQ(big.bounded_u32(1000003), e);
}

TEST(ChaCha12, BoundedDrawStaysInRangeAndShortShufflesDrawNothing) {
  auto r = ChaCha12::seed_from_u64(5);
  // The large bounds reach the second draw often: about half the time for 0x80000001 and nearly
  // always for 0xFFFFFFFF, but not at all for 1.
  for (std::uint32_t n : {1u, 2u, 3u, 0x80000001u, 0xFFFFFFFFu})
    for (int i = 0; i < 100; ++i) EXPECT_LT(r.bounded_u32(n), n);
  for (int i = 0; i < 100; ++i) EXPECT_LT(r.bounded_u64(0x300000000ull), 0x300000000ull);

  auto a = ChaCha12::seed_from_u64(3), b = ChaCha12::seed_from_u64(3);
  std::vector<int> one{7};
  a.shuffle(std::span<int>(one));
  // b was not shuffled, so equal next words show that a one-element shuffle took no word.
  EXPECT_EQ(a.next_u32(), b.next_u32());
}

TEST(ChaCha12, SampleMoreThanRangeIsRefused) {
  auto r = ChaCha12::seed_from_u64(1);
  EXPECT_THROW(r.sample_distinct(3, 4), InternalFailure);
  const auto all = r.sample_distinct(6, 6);
  std::vector<std::size_t> sorted(all);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace mivra::core
