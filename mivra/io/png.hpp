// PNG: a header probe, six typed decoders (8/16-bit gray, RGB, RGBA; no
// transformations, so a palette image gives its indices and a gray-with-alpha
// image is refused), byte encoders and a file writer.
//
// Decoding: probe `src` with decode_image_png_layout, allocate a destination of
// the probed size (zero-filled memory is fine: every sample is written), then
// call the decoder of the wanted layout. The layout must match exactly:
// width/height (ImageSizeMismatch), samples per pixel and bit depth
// (ImageFormatMismatch); nothing is converted. Sixteen-bit samples arrive as
// native uint16 values. Images above kMaxDecodePixels are refused.
//
// Encoding appends one complete stream (IHDR, IDAT..., IEND; not interlaced;
// adaptive row filters) to `out`. `compression`: nullopt = level 6, 0 =
// stored blocks, 1 = the fast mode of deflate_fast.hpp (literals and zero
// runs under one predefined Huffman table), 2..9 = that zlib level, 10..255 =
// level 9. The stream is identical for every thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "mivra/image/image.hpp"
#include "mivra/io/error.hpp"

namespace mivra::io {

// PNG colour types.
inline constexpr std::uint8_t kPngGray = 0;
inline constexpr std::uint8_t kPngRgb = 2;
inline constexpr std::uint8_t kPngIndexed = 3;
inline constexpr std::uint8_t kPngGrayAlpha = 4;
inline constexpr std::uint8_t kPngRgba = 6;

[[nodiscard]] IoResult<image::ImageLayout> decode_image_png_layout(std::span<const std::uint8_t> src);

// Core decoder: the PNG must be `width` x `height` with `channels` samples per
// pixel at `bit_depth` bits, and `dst_bytes` exactly height * row bytes long.
// Sixteen-bit samples are written as stored (most significant byte first).
[[nodiscard]] IoResult<> decode_png_impl(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst_bytes,
                                         std::size_t width, std::size_t height, std::uint8_t channels,
                                         std::uint8_t bit_depth);

// Sixteen-bit decode into native samples (`dst.size()` == width*height*channels).
// On failure `dst` is left unchanged.
[[nodiscard]] IoResult<> decode_png_u16(std::span<const std::uint8_t> src, std::span<std::uint16_t> dst,
                                        std::size_t width, std::size_t height, std::uint8_t channels);

[[nodiscard]] IoResult<> decode_image_png_mono8(std::span<const std::uint8_t> src, image::Image<std::uint8_t, 1>& dst);
[[nodiscard]] IoResult<> decode_image_png_rgb8(std::span<const std::uint8_t> src, image::Image<std::uint8_t, 3>& dst);
[[nodiscard]] IoResult<> decode_image_png_rgba8(std::span<const std::uint8_t> src, image::Image<std::uint8_t, 4>& dst);
[[nodiscard]] IoResult<> decode_image_png_mono16(std::span<const std::uint8_t> src,
                                                 image::Image<std::uint16_t, 1>& dst);
[[nodiscard]] IoResult<> decode_image_png_rgb16(std::span<const std::uint8_t> src, image::Image<std::uint16_t, 3>& dst);
[[nodiscard]] IoResult<> decode_image_png_rgba16(std::span<const std::uint8_t> src,
                                                 image::Image<std::uint16_t, 4>& dst);

// Appends one PNG stream for interleaved sample bytes `data` (16-bit samples
// already most significant byte first). PngEncodingError for zero sizes, sizes
// above 2^31 - 1, or data whose length does not match.
[[nodiscard]] IoResult<> write_png_into(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data,
                                        std::size_t width, std::size_t height, std::uint8_t bit_depth,
                                        std::uint8_t color_type, std::optional<std::uint8_t> compression);

// Encodes at level 6 into memory, then creates/truncates `file_path` (0666
// before the umask) and writes the stream: a failed encode leaves an existing
// file untouched. FileError for the file, PngEncodingError for the encode.
[[nodiscard]] IoResult<> write_png_impl(std::string_view file_path, std::span<const std::uint8_t> data,
                                        std::size_t width, std::size_t height, std::uint8_t bit_depth,
                                        std::uint8_t color_type);

[[nodiscard]] IoResult<> encode_image_png_gray8(const image::Image<std::uint8_t, 1>& image,
                                                std::vector<std::uint8_t>& out,
                                                std::optional<std::uint8_t> compression = std::nullopt);
[[nodiscard]] IoResult<> encode_image_png_rgb8(const image::Image<std::uint8_t, 3>& image,
                                               std::vector<std::uint8_t>& out,
                                               std::optional<std::uint8_t> compression = std::nullopt);
[[nodiscard]] IoResult<> encode_image_png_rgba8(const image::Image<std::uint8_t, 4>& image,
                                                std::vector<std::uint8_t>& out,
                                                std::optional<std::uint8_t> compression = std::nullopt);
[[nodiscard]] IoResult<> encode_image_png_gray16(const image::Image<std::uint16_t, 1>& image,
                                                 std::vector<std::uint8_t>& out,
                                                 std::optional<std::uint8_t> compression = std::nullopt);
[[nodiscard]] IoResult<> encode_image_png_rgb16(const image::Image<std::uint16_t, 3>& image,
                                                std::vector<std::uint8_t>& out,
                                                std::optional<std::uint8_t> compression = std::nullopt);
[[nodiscard]] IoResult<> encode_image_png_rgba16(const image::Image<std::uint16_t, 4>& image,
                                                 std::vector<std::uint8_t>& out,
                                                 std::optional<std::uint8_t> compression = std::nullopt);
// BufferSizeMismatch(samples, width * height) unless the counts agree.
[[nodiscard]] IoResult<> encode_image_png_gray16_slice(std::span<const std::uint16_t> samples, std::size_t width,
                                                       std::size_t height, std::vector<std::uint8_t>& out,
                                                       std::optional<std::uint8_t> compression = std::nullopt);

// Samples -> bytes, most significant byte first.
std::vector<std::uint8_t> convert_buf_u16_u8(std::span<const std::uint16_t> samples);

}  // namespace mivra::io
