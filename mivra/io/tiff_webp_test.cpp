// TIFF writer/reader round trips and limits; WebP probe, gray conversion,
// lossless round trips and the side limit.
#include <gtest/gtest.h>

#include <cstring>

#include "mivra/core/fmt.hpp"
#include "mivra/io/tiff.hpp"
#include "mivra/io/webp.hpp"

namespace mivra::io {
namespace {

// Builds an image whose samples follow (i * 37 + 11) % 251, so the first ones are 11, 48 and 85.
// As 251 is prime, a value repeats only after 251 samples, and a result shifted by a sample or by
// a row no longer compares equal. Every value is at most 250 and fits each sample type used here.
template <typename T, std::size_t C>
image::Image<T, C> filled(std::size_t w, std::size_t h) {
  std::vector<T> v(w * h * C);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<T>((i * 37 + 11) % 251);
  return *image::Image<T, C>::new_({w, h}, std::move(v));
}

// Encodes, probes and decodes one sample kind. The return type has to stay void because ASSERT_*
// leaves through a plain return; that ends only this helper, so the calling test goes on with its
// next kind.
template <typename T, std::size_t C, typename Enc, typename Dec>
void tiff_round_trip(Enc enc, Dec dec, image::PixelFormat pf) {
  const auto img = filled<T, C>(29, 17);
  auto bytes = enc(img);
  ASSERT_TRUE(bytes);
  auto layout = decode_image_tiff_layout(*bytes);
  ASSERT_TRUE(layout);
  EXPECT_EQ(*layout, (image::ImageLayout{{29, 17}, C, pf}));
  // The destination starts as zeros, so a decoder that reports success without writing fails the
  // comparison below.
  auto back = *image::Image<T, C>::from_size_val({29, 17}, T{});
  ASSERT_TRUE(dec(*bytes, back));
  EXPECT_TRUE(std::equal(img.as_slice().begin(), img.as_slice().end(), back.as_slice().begin()));
  // The swapped sides hold the same number of samples, so a check on the buffer length alone would
  // let this image through. The message names the sides of the file first, then those of the
  // destination.
  auto wrong = *image::Image<T, C>::from_size_val({17, 29}, T{});
  auto r = dec(*bytes, wrong);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "The Image Resolution didn't matched. Expected H: 17, W: 29, but found H: 29, W: 17");
}

TEST(Tiff, RoundTripsOfTheSixKinds) {
  using image::PixelFormat;
  // The 8-bit kinds have an odd data length (29 * 17 = 493 bytes for one channel), so they also
  // cover the pad byte that the writer puts before the directory.
  tiff_round_trip<std::uint8_t, 1>(encode_image_tiff_mono8, decode_image_tiff_mono8, PixelFormat::U8);
  tiff_round_trip<std::uint8_t, 3>(encode_image_tiff_rgb8, decode_image_tiff_rgb8, PixelFormat::U8);
  tiff_round_trip<std::uint16_t, 1>(encode_image_tiff_mono16, decode_image_tiff_mono16, PixelFormat::U16);
  tiff_round_trip<std::uint16_t, 3>(encode_image_tiff_rgb16, decode_image_tiff_rgb16, PixelFormat::U16);
  tiff_round_trip<float, 1>(encode_image_tiff_mono32f, decode_image_tiff_mono32f, PixelFormat::F32);
  tiff_round_trip<float, 3>(encode_image_tiff_rgb32f, decode_image_tiff_rgb32f, PixelFormat::F32);
}

TEST(Tiff, WriterRefusalsAndProbeLimit) {
  // The empty span matches the 0 bytes that 0x5 pixels need, so only the explicit test for a zero
  // side can refuse this call.
  auto empty = encode_tiff({}, 0, 5, 1, image::PixelFormat::U8);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "format error: invalid dimensions: 0x5");
  // An image past 4 GiB: refused before any sample is read.
  const std::uint8_t dummy = 0;
  // 40000 * 3 * 4 is 480000 bytes per row, and 40000 rows make 19.2 billion bytes. The one-byte
  // span is wrong too, but the writer tests the 4 GiB limit first.
  auto huge = encode_tiff({&dummy, 1}, 40000, 40000, 3, image::PixelFormat::F32);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), IoError::Kind::TiffError);

  // A header claiming 32768 x 32769 fails the probe's pixel limit.
  auto small = *encode_image_tiff_mono8(filled<std::uint8_t, 1>(2, 2));
  // Returns a copy of the 2x2 file with other sides in its directory, leaving the rest as it was.
  auto patch = [&](std::uint32_t w, std::uint32_t h) {
    auto b = small;
    // Bytes 4 to 7 of the header hold the directory offset, lowest byte first; it is 12 here,
    // after 8 header bytes and 4 samples. The writes below skip the 2-byte entry count and the 8
    // bytes of tag, type and count, and rely on width and height being the first two entries.
    const std::size_t ifd = b[4] | b[5] << 8 | b[6] << 16 | std::size_t{b[7]} << 24;
    std::memcpy(&b[ifd + 2 + 8], &w, 4);        // ImageWidth value
    std::memcpy(&b[ifd + 2 + 12 + 8], &h, 4);   // ImageLength value
    return b;
  };
  auto over = decode_image_tiff_layout(patch(32768, 32769));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "Image of 32768x32769 exceeds the maximum of 1073741824 pixels");
  // 32768 x 32768 is within the limit; this file is then refused because its
  // uncompressed samples cannot be in it.
  auto at = decode_image_tiff_layout(patch(32768, 32768));
  // 32768 * 32768 is exactly 1073741824, so the limit is inclusive and the next check has to
  // refuse the file.
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error().message(),
            core::format("format error: uncompressed image data of 32768x32768 pixels does not fit in a file of {} bytes",
                         small.size()));
  // The decoder refuses such a file the same way, before reading a strip.
  auto wide = patch(1000, 1000);
  EXPECT_FALSE(decode_image_tiff_layout(wide));
  // The destination has the sides that the patched header claims, so a size mismatch cannot be
  // what makes the decoder fail.
  auto dst = filled<std::uint8_t, 1>(1000, 1000);
  auto r = decode_image_tiff_mono8(wide, dst);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            core::format("format error: uncompressed image data of 1000x1000 pixels does not fit in a file of {} bytes",
                         small.size()));
}

TEST(WebP, ProbeGrayAndRoundTrips) {
  const auto rgb = filled<std::uint8_t, 3>(13, 7);
  std::vector<std::uint8_t> file;
  ASSERT_TRUE(encode_image_webp_rgb8(rgb, file));
  auto layout = decode_image_webp_layout(file);
  ASSERT_TRUE(layout);
  EXPECT_EQ(*layout, (image::ImageLayout{{13, 7}, 3, image::PixelFormat::U8}));
  auto back = *image::Image<std::uint8_t, 3>::from_size_val({13, 7}, 0);
  ASSERT_TRUE(decode_image_webp_rgb8(file, back));
  EXPECT_TRUE(std::equal(rgb.as_slice().begin(), rgb.as_slice().end(), back.as_slice().begin()));
  // Same sides but one channel more: the decoder does not add an opaque alpha by itself.
  auto rgba_dst = *image::Image<std::uint8_t, 4>::from_size_val({13, 7}, 0);
  auto r = decode_image_webp_rgba8(file, rgba_dst);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Invalid parameter: channel mismatch: file has_alpha=false but dst expects 4 channels");

  // Luma weights, alpha ignored (a transparent red still gives 76).
  const std::vector<std::uint8_t> px = {255, 255, 255, 255, 255, 0, 0, 0, 0, 255, 0, 255,
                                        0, 0, 255, 255, 1, 1, 1, 255, 255, 0, 0, 0};
  auto rgba = *image::Image<std::uint8_t, 4>::new_({6, 1}, px);
  // The encoders append, so without this the new file would sit behind the old one.
  file.clear();
  ASSERT_TRUE(encode_image_webp_rgba8(rgba, file));
  auto gray = *image::Image<std::uint8_t, 1>::from_size_val({6, 1}, 0);
  ASSERT_TRUE(decode_image_webp_gray8(file, gray));
  // For example, red gives 77 * 255 >> 8 = 76 and blue 29 * 255 >> 8 = 28. The last pixel has
  // alpha 0 and keeps its red only because the encoder sets `exact`.
  const std::vector<std::uint8_t> want = {255, 76, 149, 28, 1, 76};
  EXPECT_TRUE(std::equal(want.begin(), want.end(), gray.as_slice().begin()));
  auto rgb_dst = *image::Image<std::uint8_t, 3>::from_size_val({6, 1}, 0);
  auto m = decode_image_webp_rgb8(file, rgb_dst);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "Invalid parameter: channel mismatch: file has_alpha=true but dst expects 3 channels");

  const auto g = filled<std::uint8_t, 1>(9, 4);
  file.clear();
  ASSERT_TRUE(encode_image_webp_gray8(g, file));
  auto gback = *image::Image<std::uint8_t, 1>::from_size_val({9, 4}, 0);
  ASSERT_TRUE(decode_image_webp_gray8(file, gback));
  // Gray survives exactly: it is stored as R = G = B, and the weights add up to 256, so v comes
  // back as 256 * v >> 8 = v.
  EXPECT_TRUE(std::equal(g.as_slice().begin(), g.as_slice().end(), gback.as_slice().begin()));
}

TEST(WebP, SideLimitAndErrors) {
  std::vector<std::uint8_t> out;
  const std::vector<std::uint8_t> row(16385, 7);
  EXPECT_TRUE(encode_webp_pixels({row.data(), 16383}, 16383, 1, 1, out));
  // 16384 passes the check in encode_webp_pixels and is refused by libwebp, while 16385 is stopped
  // by the check itself. Both have to give the same message.
  for (std::size_t w : {16384u, 16385u}) {
    auto r = encode_webp_pixels({row.data(), w}, w, 1, 1, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Invalid dimensions");
  }
  EXPECT_FALSE(encode_webp_pixels({}, 0, 0, 3, out));
  const std::uint8_t junk[] = {1, 2, 3};
  auto p = decode_image_webp_layout(junk);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind(), IoError::Kind::WebPDecodingError);
}

}  // namespace
}  // namespace mivra::io
