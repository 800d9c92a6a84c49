// The errors of the codec library: IoError (every decoder, encoder and probe)
// and JpegTurboError (the TurboJPEG codec objects, carried by IoError), with the
// shared size limits. An error's message() is its only outward form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "mivra/image/error.hpp"

namespace mivra::io {

// Largest width * height accepted by the header probes and by the PNG, own
// JPEG and WebP gray decoders.
inline constexpr std::uint64_t kMaxDecodePixels = std::uint64_t{1} << 30;
// Largest side accepted by the own JPEG encoder.
inline constexpr std::uint64_t kMaxJpegSide = 65535;

// True when width * height (64-bit, overflow counting as too large) exceeds
// kMaxDecodePixels.
inline bool exceeds_pixel_limit(std::uint64_t width, std::uint64_t height) {
  std::uint64_t n;
  return __builtin_mul_overflow(width, height, &n) || n > kMaxDecodePixels;
}

class JpegTurboError {
 public:
  enum class Kind : std::uint8_t {
    TurboJpegError = 0,
    ImageDataNotContiguous,
    ImageCreationError,
    MutexPoisoned,
    InvalidBufferLength,
    JpegTooLarge,
    DecodeAllocationFailed,
    IoFailure,
  };

  // A libjpeg-turbo failure; `detail` is libjpeg-turbo's own text (not shown).
  static JpegTurboError turbo(std::string detail);
  static JpegTurboError image_creation(image::ImageError error);
  static JpegTurboError mutex_poisoned();
  static JpegTurboError invalid_buffer_length(std::size_t actual, std::size_t expected);
  static JpegTurboError jpeg_too_large(std::uint64_t width, std::uint64_t height, std::uint64_t limit);

  Kind kind() const { return kind_; }
  // The hidden payload text (libjpeg-turbo's text, or the ImageError's message).
  const std::string& detail() const { return detail_; }
  const std::string& message() const { return message_; }
  friend bool operator==(const JpegTurboError&, const JpegTurboError&) = default;

 private:
  JpegTurboError(Kind kind, std::string message, std::string detail = {})
      : kind_(kind), message_(std::move(message)), detail_(std::move(detail)) {}
  Kind kind_;
  std::string message_;
  std::string detail_;
};

class IoError {
 public:
  enum class Kind : std::uint8_t {
    FileDoesNotExist = 0,
    InvalidFileExtension,
    FileError,
    ImageSizeMismatch,
    BufferSizeMismatch,
    JpegTurboError,
    JpegDecodingError,
    JpegEncodingError,
    ImageError,
    PngEncodingError,
    PngDecodingError,
    TiffError,
    InvalidExifOrientation,
    UnsupportedPixelType,
    RvlEncodingError,
    RvlDecodingError,
    WebPDecodingError,
    WebPEncodingError,
    PixelLimitExceeded,
    SideLengthExceeded,
    AllocationFailed,
    ImageFormatMismatch,
  };

  static IoError file_does_not_exist(std::string_view path);
  static IoError invalid_file_extension(std::string_view path);
  // "<system description> (os error N)".
  static IoError file_error(int os_errno);
  // A path with an interior NUL byte, refused before the system is called.
  static IoError file_error_nul_path();
  // Found height and width, then the destination's height and width.
  static IoError image_size_mismatch(std::size_t found_h, std::size_t found_w, std::size_t dst_h, std::size_t dst_w);
  static IoError buffer_size_mismatch(std::size_t supplied, std::size_t required);
  static IoError jpeg_turbo(mivra::io::JpegTurboError error);
  // `text` is the decoder's own description.
  static IoError jpeg_decoding(std::string text);
  // A failure the library itself raises through the JPEG decoding variant: its
  // text shows in double quotes.
  static IoError jpeg_decoding_library(std::string_view text);
  static IoError jpeg_encoding(std::string text);
  static IoError image_error(const image::ImageError& error);
  static IoError png_encoding(std::string_view text);
  static IoError png_decoding(std::string_view text);
  static IoError tiff(std::string text);
  static IoError invalid_exif_orientation(std::uint16_t value);
  static IoError unsupported_pixel_type();
  static IoError rvl_encoding(std::string_view text);
  static IoError rvl_decoding(std::string_view text);
  static IoError webp_decoding(std::string text);
  static IoError webp_encoding();
  static IoError pixel_limit_exceeded(std::uint64_t width, std::uint64_t height);
  static IoError side_length_exceeded(std::uint64_t width, std::uint64_t height);
  static IoError allocation_failed(std::uint64_t bytes);
  static IoError image_format_mismatch(std::string_view text);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The system error number of a FileError (0 for the NUL-path case).
  int os_errno() const { return os_errno_; }
  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
  int os_errno_ = 0;
};

template <typename T = void>
using IoResult = std::expected<T, IoError>;

// The system's description of an error number followed by " (os error N)".
std::string os_error_text(int os_errno);

}  // namespace mivra::io
