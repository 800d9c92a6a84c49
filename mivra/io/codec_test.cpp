// PNG writer settings, own JPEG encoder rules and the TurboJPEG objects' state.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>

#include "mivra/core/parallel.hpp"
#include "mivra/io/jpeg.hpp"
#include "mivra/io/jpegturbo.hpp"
#include "mivra/io/png.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::io {
namespace {

// Builds reproducible test bytes: a ramp that climbs by 1 every 7 bytes plus 4 bits of noise. The
// seed is fixed, so two calls with the same n give equal data, which the tests comparing streams
// rely on.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t s = 12345;
  // The sum wraps to a byte: at i = 1792 the ramp reaches 256 and starts again at 0. The noise
  // comes from bits 16 to 19, since the low bits of this kind of generator repeat after short
  // periods.
  for (std::size_t i = 0; i < n; ++i) {
    s = s * 1103515245u + 12345u;
    v[i] = static_cast<std::uint8_t>((i / 7) + ((s >> 16) & 15));
  }
  return v;
}

// EXPECT_TRUE does not stop on failure, so after a refused write the caller still gets whatever
// `out` holds. A level of std::nullopt asks for the writer's default.
std::vector<std::uint8_t> png_of(const std::vector<std::uint8_t>& data, std::size_t w, std::size_t h,
                                 std::optional<std::uint8_t> level) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(write_png_into(out, data, w, h, 8, kPngRgb, level));
  return out;
}

// The concatenated IDAT payload of a stream.
std::vector<std::uint8_t> idat_of(const std::vector<std::uint8_t>& png) {
  std::vector<std::uint8_t> z;
  // Starts after the 8-byte signature. A chunk is a 4-byte length, a 4-byte type, n data bytes and
  // a 4-byte CRC, so the next one begins 12 + n bytes further on.
  for (std::size_t pos = 8; pos + 12 <= png.size();) {
    // Chunk lengths are big-endian and count the data alone. The value is used as it stands, so
    // the input must be a whole, well-formed stream.
    const std::size_t n = std::size_t{png[pos]} << 24 | png[pos + 1] << 16 | png[pos + 2] << 8 | png[pos + 3];
    if (std::memcmp(&png[pos + 4], "IDAT", 4) == 0) z.insert(z.end(), &png[pos + 8], &png[pos + 8 + n]);
    pos += 12 + n;
  }
  return z;
}

TEST(PngWriter, LevelMap) {
  const auto data = pattern(300 * 200 * 3);
  const auto six = png_of(data, 300, 200, std::nullopt);
  // No level means level 6, byte for byte.
  EXPECT_EQ(six, png_of(data, 300, 200, 6));
  // Levels above 9 act as 9.
  EXPECT_EQ(png_of(data, 300, 200, 200), png_of(data, 300, 200, 9));
  EXPECT_NE(png_of(data, 300, 200, 1), six);
  const auto stored = png_of(data, 300, 200, 0);
  const auto z = idat_of(stored);
  // z[0] and z[1] are the zlib header, so z[2] opens the first DEFLATE block: bit 0 is the
  // final-block flag and bits 1 and 2, masked by 0x06, are the block type.
  EXPECT_EQ(z[2] & 0x06, 0);  // BTYPE 00: stored
  // Stored data cannot shrink, and each of the 200 rows adds a filter byte to the 180000 pixel
  // bytes.
  EXPECT_GT(z.size(), data.size());
}

TEST(PngWriter, SameStreamForEveryThreadCountAndDecodable) {
  const std::size_t w = 1200, h = 700;
  const auto data = pattern(w * h * 3);
  // Rows are filtered in items of 128 KiB (36 rows of 3600 bytes).
  testing::expect_thread_invariant(h, (std::size_t{128} << 10) / (3 * w),
                                   [&] { return png_of(data, w, h, std::nullopt); });
  const std::vector<std::uint8_t> one = png_of(data, w, h, std::nullopt);
  image::Image<std::uint8_t, 3> back = *image::Image<std::uint8_t, 3>::from_size_val({w, h}, 0);
  auto layout = decode_image_png_layout(one);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->image_size, (image::ImageSize{w, h}));
  ASSERT_TRUE(decode_image_png_rgb8(one, back));
  // The three-argument form reads data.size() elements from `back`, which holds exactly w * h * 3.
  EXPECT_TRUE(std::equal(data.begin(), data.end(), back.as_slice().begin()));
}

// Streams of several compressed pieces, for stored, fast and searched levels
// on random, smooth and constant data: one valid zlib stream (Adler-32
// checked) that decodes to the image.
TEST(PngWriter, PiecesJoinIntoOneStream) {
  // With one filter byte per row the image makes 600 * 3001 = 1800600 bytes, which pieces of 256
  // KiB, as in the fast mode, split into 7.
  const std::size_t w = 1000, h = 600;
  std::vector<std::vector<std::uint8_t>> inputs(3, std::vector<std::uint8_t>(w * h * 3));
  std::uint32_t x = 7;
  for (std::size_t i = 0; i < w * h * 3; ++i) {
    x = x * 1664525u + 1013904223u;
    inputs[0][i] = static_cast<std::uint8_t>(x >> 24);
    // A slope across columns and rows with noise of 0 to 3, wrapping at 256. For i = 30012 the
    // column is 4 and the row 10, giving 3 + 2 = 5 plus noise. A pixel's three channels share the
    // slope but not the noise.
    inputs[1][i] = static_cast<std::uint8_t>((i / 3 % w) * 3 / 4 + (i / (3 * w)) / 5 + (x >> 30));
    inputs[2][i] = 200;
  }
  for (const auto& data : inputs) {
    for (int level : {0, 1, 6, 9}) {
      const auto png = png_of(data, w, h, static_cast<std::uint8_t>(level));
      const auto z = idat_of(png);
      // Exactly the filtered size, one filter byte before each row, so uncompress fails on a
      // stream that inflates to more.
      std::vector<std::uint8_t> raw(h * (w * 3 + 1));
      // Holds the capacity going in and the inflated length coming out; the check after the call
      // catches a stream that is too short.
      uLongf n = raw.size();
      ASSERT_EQ(uncompress(raw.data(), &n, z.data(), z.size()), Z_OK) << "level " << level;
      EXPECT_EQ(n, raw.size());
      auto back = *image::Image<std::uint8_t, 3>::from_size_val({w, h}, 0);
      // Inflating proves only the zlib layer; this decode also undoes the row filters and compares
      // real pixels.
      ASSERT_TRUE(decode_image_png_rgb8(png, back));
      EXPECT_TRUE(std::equal(data.begin(), data.end(), back.as_slice().begin())) << "level " << level;
    }
  }
}

TEST(PngWriter, Refusals) {
  std::vector<std::uint8_t> out;
  auto r = write_png_into(out, {}, 0, 5, 8, kPngGray, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to encode the png image. Zero width not allowed");
  // A 5x2 gray image needs 10 bytes, and 5 are given.
  r = write_png_into(out, std::vector<std::uint8_t>(5), 5, 2, 8, kPngGray, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoError::Kind::PngEncodingError);
  const std::uint16_t samples[3] = {1, 2, 3};
  // A 2x2 image needs 4 samples and gets 3. The message counts samples, not bytes, and puts the
  // supplied count first.
  auto g = encode_image_png_gray16_slice(samples, 2, 2, out);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "Expected buffer size to be 3, but found 4");
  // `out` was shared by all three calls, so none of the refusals wrote to it.
  EXPECT_TRUE(out.empty());
}

TEST(Png16, ByteOrderBothWays) {
  auto img = *image::Image<std::uint16_t, 1>::new_({1, 1}, {0x1234});
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(encode_image_png_gray16(img, out));
  auto z = idat_of(out);
  // One filter byte and the two bytes of the only sample. The first pixel has no left or upper
  // neighbour, so every PNG filter type leaves its bytes unchanged and the test need not look at
  // raw[0].
  std::uint8_t raw[3];
  uLongf n = sizeof raw;
  ASSERT_EQ(uncompress(raw, &n, z.data(), z.size()), Z_OK);
  // PNG stores 16-bit samples with the high byte first, whatever the order in memory.
  EXPECT_EQ(raw[1], 0x12);
  EXPECT_EQ(raw[2], 0x34);
  auto back = *image::Image<std::uint16_t, 1>::from_size_val({1, 1}, 7);
  ASSERT_TRUE(decode_image_png_mono16(out, back));
  EXPECT_EQ(back.as_slice()[0], 0x1234);
  // A failed 16-bit decode leaves the destination as it was.
  auto wrong = *image::Image<std::uint16_t, 3>::from_size_val({1, 1}, 7);
  // The stream has one channel and the destination three, so the decode is refused.
  EXPECT_FALSE(decode_image_png_rgb16(out, wrong));
  EXPECT_EQ(wrong.as_slice()[0], 7);
}

TEST(PngDecode, SizeMismatchOrder) {
  std::vector<std::uint8_t> png;
  ASSERT_TRUE(write_png_into(png, pattern(4 * 2 * 4), 4, 2, 8, kPngRgba, std::nullopt));
  // Both the size and the channel count differ from the 4x2 RGBA stream. The size error must win,
  // and its text gives the stream's size first.
  auto dst = *image::Image<std::uint8_t, 3>::from_size_val({2, 4}, 0);
  auto r = decode_image_png_rgb8(png, dst);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "The Image Resolution didn't matched. Expected H: 2, W: 4, but found H: 4, W: 2");
  // With the size now right, the check gets as far as the pixel format.
  auto right = *image::Image<std::uint8_t, 3>::from_size_val({4, 2}, 0);
  r = decode_image_png_rgb8(png, right);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Image format mismatch: PNG is Rgba Eight, expected 3 channel(s) at Eight");
  std::uint8_t small[10];
  // The raw entry point measures the buffer: 4 * 2 * 4 = 32 bytes are needed, and the message
  // names the 10 supplied first.
  r = decode_png_impl(png, small, 4, 2, 4, 8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Expected buffer size to be 10, but found 32");
}

TEST(OwnJpeg, SideLimitAndEncode) {
  std::vector<std::uint8_t> out;
  const std::vector<std::uint8_t> row(65536 * 3);
  // One pixel past the limit on a single side; the buffer length is right, so only the side check
  // can refuse it.
  auto r = encode_jpeg_pixels(row, 65536, 1, 3, 90, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Image of 65536x1 exceeds the maximum side length of 65535 pixels");
  EXPECT_TRUE(out.empty());
  // Quality 0 quantises as 1, 150 as 100; 89 subsamples, 90 does not.
  const auto px = pattern(32 * 24 * 3);
  std::vector<std::uint8_t> a, b, c, d;
  ASSERT_TRUE(encode_jpeg_pixels(px, 32, 24, 3, 0, a));
  ASSERT_TRUE(encode_jpeg_pixels(px, 32, 24, 3, 1, b));
  EXPECT_EQ(a, b);
  ASSERT_TRUE(encode_jpeg_pixels(px, 32, 24, 3, 150, c));
  ASSERT_TRUE(encode_jpeg_pixels(px, 32, 24, 3, 100, d));
  EXPECT_EQ(c, d);
  auto layout = decode_image_jpeg_layout(c);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->channels, 3);
  auto dst = *image::Image<std::uint8_t, 3>::from_size_val({32, 24}, 0);
  EXPECT_TRUE(decode_image_jpeg_rgb8(c, dst));
}

TEST(OwnJpeg, ProbeFailures) {
  // Just the start and end markers, a stream with no frame header to take a size from.
  const std::uint8_t tables_only[] = {0xFF, 0xD8, 0xFF, 0xD9};
  auto r = decode_image_jpeg_layout(tables_only);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "\"Failed to find image info from its metadata\"");
  auto junk = decode_image_jpeg_layout(std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().kind(), IoError::Kind::JpegDecodingError);
}

TEST(JpegTurbo, EncoderStateAndErrors) {
  auto enc = *JpegTurboEncoder::create();
  // 0 and 101 lie just outside the accepted range of 1 to 100.
  EXPECT_FALSE(enc.set_quality(0));
  EXPECT_FALSE(enc.set_quality(101));
  EXPECT_FALSE(enc.set_subsamp(17));
  const auto px = pattern(16 * 16 * 3);
  auto r = enc.encode_rgb8_slice(std::span(px).first(11), 2, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "pixel buffer length 11 != expected 12");
  // A 0x5 image needs 0 bytes, so the empty span passes the length check and the error comes from
  // the compressor instead.
  auto empty = enc.encode_rgb8_slice({}, 0, 5);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Something went wrong with the JPEG compressor");
  // Encoded before any setting is accepted. It must equal a fresh encoder's output below, which
  // shows that the refused settings and failed encodes above left no trace.
  auto q95 = enc.encode_rgb8_slice(px, 16, 16);
  ASSERT_TRUE(q95);
  ASSERT_TRUE(enc.set_quality(80));
  ASSERT_TRUE(enc.set_subsamp(kTurboSamp420));
  auto q80 = enc.encode_rgb8_slice(px, 16, 16);
  auto fresh = *JpegTurboEncoder::create();
  // Has to run before `fresh` gets its own settings, as it compares the defaults.
  EXPECT_EQ(*q95, *fresh.encode_rgb8_slice(px, 16, 16));
  ASSERT_TRUE(fresh.set_quality(80));
  ASSERT_TRUE(fresh.set_subsamp(kTurboSamp420));
  EXPECT_EQ(*q80, *fresh.encode_rgb8_slice(px, 16, 16));
}

// The stream goes into the caller's memory; when the bound is refused it is
// compressed into libjpeg-turbo's own buffer and copied over, byte for byte
// the same, and a refused last request is an error that leaves the encoder
// usable.
TEST(JpegTurbo, EncodeIntoCallerMemory) {
  auto enc = *JpegTurboEncoder::create();
  ASSERT_TRUE(enc.set_subsamp(kTurboSamp420));
  // 33x17 is one pixel over a multiple of 16 each way, so 4:2:0 coding has to fill partial blocks
  // at both edges.
  const auto px = pattern(33 * 17 * 3);
  const auto want = *enc.encode_rgb8_slice(px, 33, 17);
  for (int refused : {0, 1, 2}) {
    // Keeps every buffer alive until the comparison. When the outer vector grows, the inner
    // vectors are moved and their storage stays put, so a pointer already handed out remains
    // valid.
    std::vector<std::vector<std::uint8_t>> requests;
    auto n = enc.encode_rgb8_slice_to(px, 33, 17, [&](std::size_t bytes) -> std::uint8_t* {
      requests.emplace_back(bytes);
      // The current request is already counted: with refused = 1 the first call sees size 1 and
      // returns null, the second sees 2 and returns memory.
      return static_cast<int>(requests.size()) <= refused ? nullptr : requests.back().data();
    });
    if (refused == 2) {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().message(), "Something went wrong with the JPEG compressor");
      continue;
    }
    ASSERT_TRUE(n) << refused;
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(refused + 1));
    EXPECT_GE(requests.front().size(), want.size());
    // Only the first *n bytes belong to the stream; a buffer sized by the bound can be longer.
    EXPECT_EQ(std::vector<std::uint8_t>(requests.back().begin(), requests.back().begin() + *n), want);
  }
  EXPECT_EQ(*enc.encode_rgb8_slice(px, 33, 17), want);
  std::size_t calls = 0;
  // An empty image fails before any memory is requested.
  auto empty = enc.encode_rgb8_slice_to({}, 0, 5, [&](std::size_t) -> std::uint8_t* { ++calls; return nullptr; });
  ASSERT_FALSE(empty);
  EXPECT_EQ(calls, 0u);
}

TEST(JpegTurbo, DecoderSizeCheckAndPoisoning) {
  auto enc = *JpegTurboEncoder::create();
  const auto px = pattern(8 * 4 * 3);
  const auto jpeg = *enc.encode_rgb8_slice(px, 8, 4);
  auto dec = *JpegTurboDecoder::create();
  auto size = dec.read_header(jpeg);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (image::ImageSize{8, 4}));
  // The swapped size has the same 96 bytes, so a check of the byte count alone would let it
  // through.
  auto wrong = *image::Image<std::uint8_t, 3>::from_size_val({4, 8}, 9);
  auto r = dec.decode_rgb8_into(jpeg, wrong);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to create image");
  EXPECT_EQ(r.error().detail(), "Invalid image size (8, 4) mismatch (4, 8)");
  EXPECT_EQ(wrong.as_slice()[0], 9);
  auto gray = *image::Image<std::uint8_t, 1>::from_size_val({8, 4}, 0);
  EXPECT_TRUE(dec.decode_gray8_into(jpeg, gray));
  EXPECT_FALSE(dec.read_header(std::vector<std::uint8_t>{1, 2, 3}));

  // An exception that leaves the callback while the lock is held poisons the decoder. The explicit
  // return type is needed because the body never returns a value to deduce it from.
  EXPECT_THROW(dec.with_lock([](detail::TurboState&) -> TurboResult<int> { throw std::logic_error("fault"); }),
               std::logic_error);
  // A valid stream is refused too once the object is poisoned; the new decoder below shows that
  // the state belongs to one object.
  auto poisoned = dec.read_header(jpeg);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().message(), "Mutex is poisoned");
  EXPECT_TRUE((*JpegTurboDecoder::create()).read_header(jpeg));
}

TEST(JpegTurbo, DecoderRefusesStreamsWithoutAFrameAndRecoversAfterAFailure) {
  auto enc = *JpegTurboEncoder::create();
  const auto px = pattern(12 * 10 * 3);
  const auto jpeg = *enc.encode_rgb8_slice(px, 12, 10);
  // Cuts that end before the frame header, and one that ends in the tables.
  const std::size_t cuts[] = {2, 4, 20, 100, 200, jpeg.size() / 2};
  for (const std::size_t cut : cuts) {
    SCOPED_TRACE(cut);
    const std::span<const std::uint8_t> part(jpeg.data(), cut);
    EXPECT_FALSE((*JpegTurboDecoder::create()).read_header(part));
    // The same object, after each kind of failure, reads a whole stream right.
    auto dec = *JpegTurboDecoder::create();
    EXPECT_FALSE(dec.read_header(part));
    // Repeated so that whatever the first failure left behind cannot make the second call succeed.
    EXPECT_FALSE(dec.read_header(part));
    auto size = dec.read_header(jpeg);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, (image::ImageSize{12, 10}));
    // Now after a success: the size read from the whole stream must not be reported for the cut
    // one.
    EXPECT_FALSE(dec.read_header(part));
    auto rgb = *image::Image<std::uint8_t, 3>::from_size_val({12, 10}, 0);
    EXPECT_TRUE(dec.decode_rgb8_into(jpeg, rgb));
    auto small = *image::Image<std::uint8_t, 3>::from_size_val({12, 10}, 0);
    // A failed decode, unlike a failed header read, gets its own recovery check on the next line.
    EXPECT_FALSE(dec.decode_rgb8_into(part, small));
    EXPECT_TRUE(dec.decode_rgb8_into(jpeg, rgb));
  }
}

}  // namespace
}  // namespace mivra::io
