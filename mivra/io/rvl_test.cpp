/*
 * Pins the RVL1 format from both sides: exact bytes for small images, a round trip over generated
 * samples, and the error text for malformed streams. Expected streams are built by hand from a
 * header and nibble bytes, so a matching mistake in encoder and decoder still shows up.
 */
#include "mivra/io/rvl.hpp"

#include <gtest/gtest.h>

namespace mivra::io {
namespace {

std::vector<std::uint8_t> body(const std::vector<std::uint8_t>& stream) { return {stream.begin() + 12, stream.end()}; }

// Spells out the little-endian header itself instead of calling the encoder, which keeps the
// expected bytes independent of it.
std::vector<std::uint8_t> with_header(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> nibbles) {
  std::vector<std::uint8_t> s = {'R', 'V', 'L', '1'};
  for (std::uint32_t v : {w, h}) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  s.insert(s.end(), nibbles.begin(), nibbles.end());
  return s;
}

TEST(Rvl, ByteVectors) {
  struct Case {
    std::vector<std::uint16_t> samples;
    std::uint32_t w, h;
    std::vector<std::uint8_t> nibbles;
  };
  // For {5, 3} the nibbles are 0 zeros, 2 non-zeros, A 1 for zig-zag 10, 3 for delta -2, then a
  // padding 0. In the seven-sample case 65535 is coded against the 7 before the zero run.
  const Case cases[] = {
      {{0, 0, 0, 0}, 2, 2, {0x40}},
      {{1}, 1, 1, {0x01, 0x20}},
      {{1000}, 1, 1, {0x01, 0x8A, 0xF3}},
      {{5, 3}, 2, 1, {0x02, 0xA1, 0x30}},
      {{0, 7, 7, 0, 0, 65535, 1}, 7, 1, {0x12, 0xE1, 0x02, 0x28, 0xEF, 0xFF, 0x3B, 0xFF, 0xFF, 0x30}},
      {{}, 0, 0, {}},
  };
  for (const auto& c : cases) {
    const auto s = encode_rvl_stream(c.samples, c.w, c.h);
    EXPECT_EQ(s, with_header(c.w, c.h, c.nibbles));
    auto back = decode_rvl_stream(s);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(std::vector<std::uint16_t>(back->samples.span().begin(), back->samples.span().end()), c.samples);
    EXPECT_EQ(back->width, c.w);
  }
}

TEST(Rvl, RoundTripsAndTrailingBytes) {
  std::vector<std::uint16_t> s(997);
  std::uint32_t x = 1;
  for (auto& v : s) {
    x = x * 1664525u + 1013904223u;
    // The top four bits pick a zero for 5 of their 16 values, which mixes zero runs with non-zero
    // runs.
    v = (x >> 28) < 5 ? 0 : static_cast<std::uint16_t>(x >> 8);
  }
  // The first delta is then the largest possible, 65535 from a base of 0, and the last sample
  // makes the stream end in a zero run.
  s.front() = 65535;
  s.back() = 0;
  auto stream = encode_rvl_stream(s, 997, 1);
  stream.push_back(0xAB);
  auto back = decode_rvl_stream(stream);
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::equal(s.begin(), s.end(), back->samples.data()));
  EXPECT_EQ(back->samples.size(), s.size());
}

TEST(Rvl, ReaderErrorsInOrder) {
  const std::string prefix = "Failed to decode RVL depth image: ";
  // Ten F nibbles fill 30 bits, and the eleventh decides the outcome: C sets bit 2, 8 only asks
  // for more, and 3 gives 0xFFFFFFFF, a valid count that overruns the image. In the last case both
  // deltas are read, and the stream ends at the next zero count, with 3 of 4 pixels filled.
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      {std::vector<std::uint8_t>(11), "buffer too short for 12-byte RVL header"},
      {{'R', 'V', 'L', '2', 0, 0, 0, 0, 0, 0, 0, 0}, "invalid magic bytes \u2014 expected a RVL1 payload"},
      {with_header(8193, 8192, {}), "image 8193x8192 exceeds max 67108864 pixels"},
      {with_header(1, 1, {}), "unexpected end of nibble stream"},
      {with_header(2, 1, {0x00}), "stream makes no progress (empty zero and non-zero runs)"},
      {with_header(4, 1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0}), "variable-length value exceeds u32 range"},
      {with_header(4, 1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80}), "variable-length value too long"},
      {with_header(4, 1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x30}), "zero run overruns the declared image size"},
      {with_header(4, 1, {0x50}), "zero run overruns the declared image size"},
      {with_header(4, 1, {0x15}), "non-zero run overruns the declared image size"},
      {with_header(4, 1, {0x12, 0x20}), "unexpected end of nibble stream"},
  };
  for (const auto& [bytes, text] : cases) {
    auto r = decode_rvl_stream(bytes);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), prefix + text);
  }
  // Exactly 2^26 pixels is accepted; a zero count that completes the image ends decoding.
  auto big = decode_rvl_stream(with_header(8192, 8192, {}));
  // The error comes from the missing first nibble, so the size check has passed.
  EXPECT_FALSE(big);
  EXPECT_EQ(big.error().message(), prefix + "unexpected end of nibble stream");
  auto done = decode_rvl_stream(with_header(4, 1, {0x40}));
  ASSERT_TRUE(done);
  EXPECT_EQ(std::vector<std::uint16_t>(done->samples.span().begin(), done->samples.span().end()),
            std::vector<std::uint16_t>(4, 0));
  // With no pixels the decoder returns before it reads the body, so the stray 0xFF does no harm.
  auto empty = decode_rvl_stream(with_header(0, 5, {0xFF}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->samples.empty());
}

}  // namespace
}  // namespace mivra::io
