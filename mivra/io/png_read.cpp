// PNG reading through libpng, without transformations. libpng reports fatal
// errors by longjmp: every setjmp lives in a small function below that owns no
// object with a destructor, and the objects that do (the libpng structs'
// holder, buffers) live in its callers.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "mivra/core/fmt.hpp"
#include "mivra/io/png.hpp"

namespace mivra::io {
namespace {

// 64 * 2^20 = 67,108,864 bytes, the most libpng may allocate for a single chunk.
constexpr std::size_t kChunkMallocMax = std::size_t{64} << 20;

// Serves libpng as both its read source and its error target. pos never exceeds size, and message
// is a plain array, so a longjmp has nothing to destroy here.
struct PngSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
  char message[256];
};

// libpng requires that an error handler does not return. The text is copied before the jump, since
// the jump discards the frames it may live in; anything past 255 characters is cut off.
void on_error(png_structp png, png_const_charp text) {
  auto* src = static_cast<PngSource*>(png_get_error_ptr(png));
  std::snprintf(src->message, sizeof src->message, "%s", text);
  png_longjmp(png, 1);
}

// Warnings are dropped without a trace and decoding goes on.
void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep out, std::size_t n) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  // Compares with the bytes left, because pos + n could wrap around. With size 100 and pos 90, a
  // request for 16 exceeds the remaining 10; png_error then jumps away, so the copy is never
  // reached.
  if (n > src->size - src->pos) png_error(png, "unexpected end of file");
  std::memcpy(out, src->data + src->pos, n);
  src->pos += n;
}

// Reads the signature and every chunk up to the image data.
bool read_info_guarded(png_structp png, png_infop info) {
  // A jump target is valid only while the function that called setjmp is still running, so each
  // guarded function sets its own before calling libpng.
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  return true;
}

// Reads all rows into `dst` (rows of `row_bytes`, de-interlaced when needed).
bool read_rows_guarded(png_structp png, png_infop info, std::uint8_t* dst, std::size_t row_bytes,
                       std::uint32_t height) {
  if (setjmp(png_jmpbuf(png))) return false;
  // Gives 1 for an ordinary image and 7 for an interlaced one. It has to precede
  // png_read_update_info, which fixes the settings for the row reads.
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  for (int pass = 0; pass < passes; ++pass) {
    // Each pass goes over all rows again and fills in only its own pixels, so dst must keep the
    // results of earlier passes.
    for (std::uint32_t y = 0; y < height; ++y) png_read_row(png, dst + y * row_bytes, nullptr);
  }
  return true;
}

// Owns the libpng read structs over one source buffer.
class PngReader {
 public:
  // Construction reports no failure itself: info_ stays null if either struct could not be
  // created, and read_info turns that into an error.
  explicit PngReader(std::span<const std::uint8_t> bytes) : src_{bytes.data(), bytes.size(), 0, {}} {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src_, on_error, on_warning);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
    if (info_ != nullptr) {
      png_set_read_fn(png_, &src_, on_read);
      // Lifts libpng's default side limits to 2^31 - 1, the PNG maximum. The area is therefore
      // bounded by the exceeds_pixel_limit checks in the decoding functions.
      png_set_user_limits(png_, 0x7fffffff, 0x7fffffff);
      png_set_chunk_malloc_max(png_, kChunkMallocMax);
#ifdef PNG_IGNORE_ADLER32
      // Asks libpng to skip the Adler-32 checksum of the compressed data; the CRC of each chunk is
      // a separate check.
      png_set_option(png_, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
    }
  }
  ~PngReader() { png_destroy_read_struct(png_ != nullptr ? &png_ : nullptr, info_ != nullptr ? &info_ : nullptr, nullptr); }
  // libpng holds the address of src_, and the destructor frees the structs, so a copy would point
  // at the wrong source and free them twice.
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  // Reads up to the image data; PngDecodingError on failure.
  IoResult<> read_info() {
    // info_ is created only after png_ succeeded, so this one test covers both allocations.
    if (info_ == nullptr) return std::unexpected(IoError::png_decoding("out of memory"));
    if (!read_info_guarded(png_, info_)) return std::unexpected(IoError::png_decoding(src_.message));
    width_ = png_get_image_width(png_, info_);
    height_ = png_get_image_height(png_, info_);
    depth_ = png_get_bit_depth(png_, info_);
    color_ = png_get_color_type(png_, info_);
    return {};
  }

  // Needs a successful read_info first, which sets height_ and leaves libpng at the image data.
  // dst must hold height_ * row_bytes bytes. The rows are consumed, so another decode needs a new
  // reader.
  IoResult<> read_rows(std::uint8_t* dst, std::size_t row_bytes) {
    if (!read_rows_guarded(png_, info_, dst, row_bytes, height_)) {
      return std::unexpected(IoError::png_decoding(src_.message));
    }
    return {};
  }

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint8_t depth() const { return depth_; }
  std::uint8_t color() const { return color_; }

 private:
  PngSource src_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  std::uint32_t width_ = 0, height_ = 0;
  std::uint8_t depth_ = 0, color_ = 0;
};

std::uint8_t samples_per_pixel(std::uint8_t color) {
  switch (color) {
    case kPngRgb: return 3;
    case kPngGrayAlpha: return 2;
    case kPngRgba: return 4;
    // Gray and palette images both have one sample per pixel; for a palette image it is the index.
    default: return 1;
  }
}

std::string_view color_name(std::uint8_t color) {
  switch (color) {
    case kPngGray: return "Grayscale";
    case kPngRgb: return "Rgb";
    case kPngIndexed: return "Indexed";
    case kPngGrayAlpha: return "GrayscaleAlpha";
    case kPngRgba: return "Rgba";
  }
  return "Unknown";
}

std::string depth_name(std::uint8_t depth) {
  switch (depth) {
    case 1: return "One";
    case 2: return "Two";
    case 4: return "Four";
    case 8: return "Eight";
    case 16: return "Sixteen";
  }
  return core::format("{}", depth);
}

}  // namespace

IoResult<image::ImageLayout> decode_image_png_layout(std::span<const std::uint8_t> src) {
  PngReader reader(src);
  if (auto r = reader.read_info(); !r) return std::unexpected(r.error());
  if (exceeds_pixel_limit(reader.width(), reader.height())) {
    return std::unexpected(IoError::pixel_limit_exceeded(reader.width(), reader.height()));
  }
  image::PixelFormat format;
  // Only 8 and 16 bits have a PixelFormat here. Images of 1, 2 or 4 bits are refused by this
  // probe, although decode_png_impl accepts them when called with the matching depth.
  if (reader.depth() == 8) {
    format = image::PixelFormat::U8;
  } else if (reader.depth() == 16) {
    format = image::PixelFormat::U16;
  } else {
    return std::unexpected(
        IoError::png_decoding(core::format("Unsupported bit depth: {}", depth_name(reader.depth()))));
  }
  return image::ImageLayout{{reader.width(), reader.height()}, samples_per_pixel(reader.color()), format};
}

IoResult<> decode_png_impl(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst_bytes, std::size_t width,
                           std::size_t height, std::uint8_t channels, std::uint8_t bit_depth) {
  PngReader reader(src);
  if (auto r = reader.read_info(); !r) return std::unexpected(r.error());
  // The caller's size is compared before the pixel limit, so an oversized image with the wrong
  // dimensions reports the mismatch.
  if (reader.width() != width || reader.height() != height) {
    return std::unexpected(IoError::image_size_mismatch(reader.height(), reader.width(), height, width));
  }
  if (exceeds_pixel_limit(reader.width(), reader.height())) {
    return std::unexpected(IoError::pixel_limit_exceeded(reader.width(), reader.height()));
  }
  const std::uint8_t spp = samples_per_pixel(reader.color());
  if (spp != channels || reader.depth() != bit_depth) {
    return std::unexpected(IoError::image_format_mismatch(
        core::format("PNG is {} {}, expected {} channel(s) at {}", color_name(reader.color()),
                     depth_name(reader.depth()), channels, depth_name(bit_depth))));
  }
  // At most 2^30 pixels of at most 8 bytes: no overflow below.
  const std::size_t row_bytes = (std::size_t{reader.width()} * spp * reader.depth() + 7) / 8;
  // row_bytes is rounded up to whole bytes: 10 gray pixels of 1 bit give (10 + 7) / 8 = 2, and 5
  // RGB pixels of 16 bits give (240 + 7) / 8 = 30.
  const std::size_t required = std::size_t{reader.height()} * row_bytes;
  if (dst_bytes.size() != required) return std::unexpected(IoError::buffer_size_mismatch(dst_bytes.size(), required));
  if (required == 0) return {};
  return reader.read_rows(dst_bytes.data(), row_bytes);
}

IoResult<> decode_png_u16(std::span<const std::uint8_t> src, std::span<std::uint16_t> dst, std::size_t width,
                          std::size_t height, std::uint8_t channels) {
  const std::size_t n = dst.size();
  // The bytes are left uninitialised, which is fine because they are read only after a complete
  // decode. Decoding here first is also what keeps dst unchanged on failure.
  std::unique_ptr<std::uint8_t[]> tmp(n == 0 ? nullptr : new std::uint8_t[2 * n]);
  if (auto r = decode_png_impl(src, {tmp.get(), 2 * n}, width, height, channels, 16); !r) return r;
  const std::uint8_t* p = tmp.get();
  // Built by shifts, so the result does not depend on the host's byte order: bytes 0x12, 0x34
  // become 0x1234, or 4,660.
  for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<std::uint16_t>(p[2 * i] << 8 | p[2 * i + 1]);
  return {};
}

namespace {
// C is deduced from the image type and doubles as the required channel count, so a PNG with
// another number of samples is refused.
template <std::size_t C>
IoResult<> decode_u8(std::span<const std::uint8_t> src, image::Image<std::uint8_t, C>& dst) {
  return decode_png_impl(src, dst.as_slice_mut(), dst.width(), dst.height(), C, 8);
}
template <std::size_t C>
IoResult<> decode_u16(std::span<const std::uint8_t> src, image::Image<std::uint16_t, C>& dst) {
  return decode_png_u16(src, dst.as_slice_mut(), dst.width(), dst.height(), C);
}
}  // namespace

// An 8-bit palette PNG passes too, as it has one sample per pixel; dst then holds palette indices,
// not gray levels.
IoResult<> decode_image_png_mono8(std::span<const std::uint8_t> src, image::Image<std::uint8_t, 1>& dst) {
  return decode_u8(src, dst);
}
IoResult<> decode_image_png_rgb8(std::span<const std::uint8_t> src, image::Image<std::uint8_t, 3>& dst) {
  return decode_u8(src, dst);
}
// Accepts only files that store alpha; an RGB file fails with a format mismatch and no opaque
// channel is added.
IoResult<> decode_image_png_rgba8(std::span<const std::uint8_t> src, image::Image<std::uint8_t, 4>& dst) {
  return decode_u8(src, dst);
}
// The 16-bit variants need a temporary buffer as large as the image's samples, in addition to dst.
IoResult<> decode_image_png_mono16(std::span<const std::uint8_t> src, image::Image<std::uint16_t, 1>& dst) {
  return decode_u16(src, dst);
}
IoResult<> decode_image_png_rgb16(std::span<const std::uint8_t> src, image::Image<std::uint16_t, 3>& dst) {
  return decode_u16(src, dst);
}
IoResult<> decode_image_png_rgba16(std::span<const std::uint8_t> src, image::Image<std::uint16_t, 4>& dst) {
  return decode_u16(src, dst);
}

}  // namespace mivra::io
