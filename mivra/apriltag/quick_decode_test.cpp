#include "mivra/apriltag/quick_decode.hpp"

#include <gtest/gtest.h>

#include "mivra/apriltag/decoder.hpp"

namespace mivra::apriltag {
namespace {

TEST(QuickDecode, Limits) {
  std::vector<std::uint64_t> codes(65535);
  for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = i * 2654435761u;
  EXPECT_TRUE(QuickDecode::create(49, codes, 2).has_value());
  codes.push_back(1);
  auto e = QuickDecode::create(49, codes, 2);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "Too many codes for u16 IDs: 65536");
  // The count is checked first.
  EXPECT_EQ(QuickDecode::create(49, codes, 4).error().message(), "Too many codes for u16 IDs: 65536");

  EXPECT_TRUE(QuickDecode::create(16, {}, 3).has_value());
  auto m = QuickDecode::create(16, {}, 4);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "Allowed errors must be less than 4, got 4");
}

TEST(QuickDecode, LookupRules) {
  const std::vector<std::uint64_t> codes = {0x0000, 0xFFFF, 0x0F0F, 0x0F0F, 0x1234};
  auto q = QuickDecode::create(16, codes, 3);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->shifts(), (std::array<std::size_t, 4>{0, 4, 8, 12}));
  EXPECT_EQ(q->mask(), 0xFu);
  EXPECT_EQ(q->bucket_offsets()[0].size(), 17u);

  auto r = q->decode(0x1234, codes);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 4);
  EXPECT_EQ(r->hamming, 0);
  EXPECT_EQ(r->code, 0x1234u);
  r = q->decode(0x0F0F, codes);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 2);
  r = q->decode(0x1234 ^ 0x0111, codes);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 4);
  EXPECT_EQ(r->hamming, 3);
  EXPECT_FALSE(q->decode(0x1234 ^ 0x1111, codes));  // one bit more

  q->set_max_hamming(0);
  EXPECT_FALSE(q->decode(0x1235, codes));
}

TEST(QuickDecode, FirstMatchWinsOverNearest) {
  // 0x0001 is one bit from the query but only in chunk 1's bucket; 0x0700,
  // three bits off, sits in chunk 0's bucket and is examined first.
  const std::vector<std::uint64_t> codes = {0x0001, 0x0700};
  auto q = QuickDecode::create(16, codes, 3);
  auto r = q->decode(0x0000, codes);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 1);
  EXPECT_EQ(r->hamming, 3);
  q->set_max_hamming(1);
  r = q->decode(0x0000, codes);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 0);
}

TEST(QuickDecode, EmptyListAndZeroBits) {
  auto q = QuickDecode::create(16, {}, 3);
  EXPECT_FALSE(q->decode(0, {}));
  const std::vector<std::uint64_t> codes = {5, 6, 7};
  auto z = QuickDecode::create(0, codes, 1);
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->mask(), 0u);
  auto r = z->decode(4, codes);  // 5 is one bit off
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 0);
}

TEST(Rotate90, QuarterTurns) {
  // 36 bits: a rotation by 9 places.
  const std::uint64_t w36 = 0xd7e00984bull;
  const std::uint64_t mask36 = (1ull << 36) - 1;
  EXPECT_EQ(rotate90(w36, 36), ((w36 << 9) | (w36 >> 27)) & mask36);
  EXPECT_EQ(rotate90(rotate90(rotate90(rotate90(w36, 36), 36), 36), 36), w36);
  // 25 bits: the low bit stays, the other 24 turn by 6.
  const std::uint64_t w25 = 0x156f1f4ull;
  const std::uint64_t hi = w25 >> 1, mask24 = (1ull << 24) - 1;
  EXPECT_EQ(rotate90(w25, 25), ((((hi << 6) | (hi >> 18)) & mask24) << 1) | (w25 & 1));
  EXPECT_EQ(rotate90(1, 25), 1u);
  // 64 bits keep all bits.
  EXPECT_EQ(rotate90(0x8000000000000001ull, 64), 0x0000000000010000ull | 0x8000ull);
}

}  // namespace
}  // namespace mivra::apriltag
