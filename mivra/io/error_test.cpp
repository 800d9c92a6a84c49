/*
 * Pins the exact text and the numeric kind of the library's errors, so that rewording a message or
 * reordering the enumerators fails a test. Errors are built through their static factories and
 * read back through kind(), message() and detail(). The last test checks the shared pixel limit at
 * its boundary and on overflow.
 */
#include "mivra/io/error.hpp"

#include <gtest/gtest.h>

namespace mivra::io {
namespace {

TEST(IoError, MessagesInVariantOrder) {
  // The rows stand in the order of IoError::Kind, because the loop below takes a row's position as
  // its expected kind. A new enumerator needs its row at the same position, or the rows after it
  // fail.
  const std::pair<IoError, const char*> cases[] = {
      {IoError::file_does_not_exist("a.png"), "File does not exist: a.png"},
      {IoError::invalid_file_extension("a.bmp"), "File is does not have a valid extension: a.bmp"},
      {IoError::file_error(2), "No such file or directory (os error 2)"},
      {IoError::image_size_mismatch(2, 4, 4, 2),
       "The Image Resolution didn't matched. Expected H: 2, W: 4, but found H: 4, W: 2"},
      {IoError::buffer_size_mismatch(11, 12), "Expected buffer size to be 11, but found 12"},
      {IoError::jpeg_turbo(JpegTurboError::mutex_poisoned()), "Mutex is poisoned"},
      {IoError::jpeg_decoding_library("Channel mismatch"), "\"Channel mismatch\""},
      {IoError::jpeg_encoding("boom"), "boom"},
      {IoError::image_error(image::ImageError::invalid_image_size(1, 2, 3, 4)),
       "Invalid image size (1, 2) mismatch (3, 4)"},
      {IoError::png_encoding("Zero width not allowed"), "Failed to encode the png image. Zero width not allowed"},
      {IoError::png_decoding("Unsupported bit depth: Four"), "Failed to decode the png image. Unsupported bit depth: Four"},
      {IoError::tiff("format error: invalid dimensions: 0x5"), "format error: invalid dimensions: 0x5"},
      {IoError::invalid_exif_orientation(9), "Invalid EXIF orientation value: 9"},
      {IoError::unsupported_pixel_type(), "Unsupported pixel type"},
      {IoError::rvl_encoding("x"), "Failed to encode RVL depth image: x"},
      {IoError::rvl_decoding("buffer too short for 12-byte RVL header"),
       "Failed to decode RVL depth image: buffer too short for 12-byte RVL header"},
      {IoError::webp_decoding("Invalid parameter: x"), "Invalid parameter: x"},
      {IoError::webp_encoding(), "Invalid dimensions"},
      {IoError::pixel_limit_exceeded(32769, 32768), "Image of 32769x32768 exceeds the maximum of 1073741824 pixels"},
      {IoError::side_length_exceeded(65536, 1), "Image of 65536x1 exceeds the maximum side length of 65535 pixels"},
      {IoError::allocation_failed(24), "Failed to allocate 24 bytes for the decoded image"},
      {IoError::image_format_mismatch("PNG is Rgba Eight, expected 3 channel(s) at Eight"),
       "Image format mismatch: PNG is Rgba Eight, expected 3 channel(s) at Eight"},
  };
  // Counts up with the rows: FileDoesNotExist is expected to be 0 and ImageFormatMismatch, in the
  // last of the 22 rows, 21.
  int expected_kind = 0;
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(static_cast<int>(error.kind()), expected_kind++) << text;
    EXPECT_EQ(error.message(), text);
  }
  // Kept out of the table because it is a second form of FileError, and the table has one row for
  // each kind.
  EXPECT_EQ(IoError::file_error_nul_path().message(), "file name contained an unexpected NUL byte");
}

TEST(JpegTurboError, Messages) {
  EXPECT_EQ(JpegTurboError::turbo("detail").message(), "Something went wrong with the JPEG compressor");
  // The library's own text is reachable through detail() alone; message() stays the fixed sentence
  // checked above.
  EXPECT_EQ(JpegTurboError::turbo("detail").detail(), "detail");
  EXPECT_EQ(JpegTurboError::image_creation(image::ImageError::invalid_image_size(1, 2, 3, 4)).message(),
            "Failed to create image");
  EXPECT_EQ(JpegTurboError::invalid_buffer_length(11, 12).message(), "pixel buffer length 11 != expected 12");
  EXPECT_EQ(JpegTurboError::jpeg_too_large(32769, 32768, kMaxDecodePixels).message(),
            "JPEG of 32769x32768 exceeds the maximum of 1073741824 pixels");
}

TEST(IoError, PixelLimit) {
  // 32768 * 32768 is 2^30, exactly kMaxDecodePixels, and the limit itself is still accepted.
  EXPECT_FALSE(exceeds_pixel_limit(32768, 32768));
  // One column more gives 1073774592 pixels, 32768 over the limit.
  EXPECT_TRUE(exceeds_pixel_limit(32769, 32768));
  // The true product is 2^80, which wraps to 0 in 64 bits, so the comparison alone would accept
  // it.
  EXPECT_TRUE(exceeds_pixel_limit(std::uint64_t{1} << 40, std::uint64_t{1} << 40));  // overflow
}

}  // namespace
}  // namespace mivra::io
