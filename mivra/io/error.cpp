/*
 * Builds the error values of the image codecs, each pairing a Kind that callers can test with a
 * finished English message. JpegTurboError may also carry a detail text beside its message, while
 * IoError can keep the system's errno. A JpegTurboError becomes an IoError through
 * IoError::jpeg_turbo, which passes on the message alone. Tests compare several of these texts
 * word for word, so changing the wording or the argument order breaks them.
 */
#include "mivra/io/error.hpp"

#include <cstring>

#include "mivra/core/fmt.hpp"

namespace mivra::io {

using core::format;

// The message is the same for every compressor failure; what went wrong in the particular case is
// found only in the detail.
JpegTurboError JpegTurboError::turbo(std::string detail) {
  return {Kind::TurboJpegError, "Something went wrong with the JPEG compressor", std::move(detail)};
}
// The image error's own text becomes the detail, for example "Invalid image size (8, 4) mismatch
// (4, 8)" under the general message.
JpegTurboError JpegTurboError::image_creation(image::ImageError error) {
  return {Kind::ImageCreationError, "Failed to create image", error.message()};
}
JpegTurboError JpegTurboError::mutex_poisoned() { return {Kind::MutexPoisoned, "Mutex is poisoned"}; }
JpegTurboError JpegTurboError::invalid_buffer_length(std::size_t actual, std::size_t expected) {
  return {Kind::InvalidBufferLength, format("pixel buffer length {} != expected {}", actual, expected)};
}
// The caller passes the limit, whereas IoError's pixel and side limits print fixed constants.
JpegTurboError JpegTurboError::jpeg_too_large(std::uint64_t width, std::uint64_t height, std::uint64_t limit) {
  return {Kind::JpegTooLarge, format("JPEG of {}x{} exceeds the maximum of {} pixels", width, height, limit)};
}

// Gives the system's text followed by the number, such as "No such file or directory (os error 2)"
// on Linux.
std::string os_error_text(int os_errno) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in `buf`.
  const char* text = strerror_r(os_errno, buf, sizeof buf);
  // `text` may point into the local `buf`, so it has to be formatted into the returned string
  // before the function ends.
  return format("{} (os error {})", text, os_errno);
}

IoError IoError::file_does_not_exist(std::string_view path) {
  return {Kind::FileDoesNotExist, format("File does not exist: {}", path)};
}
IoError IoError::invalid_file_extension(std::string_view path) {
  return {Kind::InvalidFileExtension, format("File is does not have a valid extension: {}", path)};
}
// Takes the errno as an argument, so the caller must save it before another call can overwrite it.
// The number is stored beside the text so that code need not parse the message.
IoError IoError::file_error(int os_errno) {
  IoError e(Kind::FileError, os_error_text(os_errno));
  e.os_errno_ = os_errno;
  return e;
}
// Shares Kind::FileError with system failures but sets no errno, since the text describes the name
// itself and not a failed system call.
IoError IoError::file_error_nul_path() { return {Kind::FileError, "file name contained an unexpected NUL byte"}; }
// Heights come before widths, and the `found` pair fills the "Expected" places: a 4x2 PNG read
// into a 2x4 image gives "Expected H: 2, W: 4, but found H: 4, W: 2".
IoError IoError::image_size_mismatch(std::size_t found_h, std::size_t found_w, std::size_t dst_h, std::size_t dst_w) {
  return {Kind::ImageSizeMismatch,
          format("The Image Resolution didn't matched. Expected H: {}, W: {}, but found H: {}, W: {}", found_h, found_w,
                 dst_h, dst_w)};
}
// `supplied` is printed after "Expected" and `required` after "found": a buffer of 10 for 32 bytes
// reads "to be 10, but found 32".
IoError IoError::buffer_size_mismatch(std::size_t supplied, std::size_t required) {
  return {Kind::BufferSizeMismatch, format("Expected buffer size to be {}, but found {}", supplied, required)};
}
// The detail is dropped here, so code that needs it must read it from the JpegTurboError first.
IoError IoError::jpeg_turbo(mivra::io::JpegTurboError error) { return {Kind::JpegTurboError, error.message()}; }
IoError IoError::jpeg_decoding(std::string text) { return {Kind::JpegDecodingError, std::move(text)}; }
// Passes the text through core::debug_str, unlike jpeg_decoding, which keeps it as given.
IoError IoError::jpeg_decoding_library(std::string_view text) {
  return {Kind::JpegDecodingError, core::debug_str(text)};
}
IoError IoError::jpeg_encoding(std::string text) { return {Kind::JpegEncodingError, std::move(text)}; }
IoError IoError::image_error(const image::ImageError& error) { return {Kind::ImageError, error.message()}; }
IoError IoError::png_encoding(std::string_view text) {
  return {Kind::PngEncodingError, format("Failed to encode the png image. {}", text)};
}
IoError IoError::png_decoding(std::string_view text) {
  return {Kind::PngDecodingError, format("Failed to decode the png image. {}", text)};
}
IoError IoError::tiff(std::string text) { return {Kind::TiffError, std::move(text)}; }
IoError IoError::invalid_exif_orientation(std::uint16_t value) {
  return {Kind::InvalidExifOrientation, format("Invalid EXIF orientation value: {}", value)};
}
IoError IoError::unsupported_pixel_type() { return {Kind::UnsupportedPixelType, "Unsupported pixel type"}; }
IoError IoError::rvl_encoding(std::string_view text) {
  return {Kind::RvlEncodingError, format("Failed to encode RVL depth image: {}", text)};
}
IoError IoError::rvl_decoding(std::string_view text) {
  return {Kind::RvlDecodingError, format("Failed to decode RVL depth image: {}", text)};
}
IoError IoError::webp_decoding(std::string text) { return {Kind::WebPDecodingError, std::move(text)}; }
IoError IoError::webp_encoding() { return {Kind::WebPEncodingError, "Invalid dimensions"}; }
// Prints kMaxDecodePixels itself, so the message follows the constant if it changes.
IoError IoError::pixel_limit_exceeded(std::uint64_t width, std::uint64_t height) {
  return {Kind::PixelLimitExceeded,
          format("Image of {}x{} exceeds the maximum of {} pixels", width, height, kMaxDecodePixels)};
}
IoError IoError::side_length_exceeded(std::uint64_t width, std::uint64_t height) {
  return {Kind::SideLengthExceeded,
          format("Image of {}x{} exceeds the maximum side length of {} pixels", width, height, kMaxJpegSide)};
}
IoError IoError::allocation_failed(std::uint64_t bytes) {
  return {Kind::AllocationFailed, format("Failed to allocate {} bytes for the decoded image", bytes)};
}
IoError IoError::image_format_mismatch(std::string_view text) {
  return {Kind::ImageFormatMismatch, format("Image format mismatch: {}", text)};
}

}  // namespace mivra::io
