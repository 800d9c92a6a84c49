// WebP: a header probe, RGB/RGBA/gray decoders of lossy and lossless files
// (libwebp), and lossless encoders for gray, RGB and RGBA. Animated files are
// refused. libwebp handles at most 16,383 pixels per side: larger images fail
// to encode with "Invalid dimensions".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mivra/image/image.hpp"
#include "mivra/io/error.hpp"

namespace mivra::io {

// {width, height, 3 or 4 (with alpha), U8}.
[[nodiscard]] IoResult<image::ImageLayout> decode_image_webp_layout(std::span<const std::uint8_t> bytes);

[[nodiscard]] IoResult<> decode_image_webp_rgb8(std::span<const std::uint8_t> bytes, image::Image<std::uint8_t, 3>& dst);
[[nodiscard]] IoResult<> decode_image_webp_rgba8(std::span<const std::uint8_t> bytes,
                                                 image::Image<std::uint8_t, 4>& dst);
// Gray = (77 R + 150 G + 29 B) >> 8, alpha ignored.
[[nodiscard]] IoResult<> decode_image_webp_gray8(std::span<const std::uint8_t> bytes,
                                                 image::Image<std::uint8_t, 1>& dst);
// The shared decoder on raw bytes (channels 1, 3 or 4).
[[nodiscard]] IoResult<> decode_webp_into(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> dst,
                                          std::size_t width, std::size_t height, std::uint8_t channels);

// Appends one lossless WebP file to `out`.
[[nodiscard]] IoResult<> encode_image_webp_gray8(const image::Image<std::uint8_t, 1>& image,
                                                 std::vector<std::uint8_t>& out);
[[nodiscard]] IoResult<> encode_image_webp_rgb8(const image::Image<std::uint8_t, 3>& image,
                                                std::vector<std::uint8_t>& out);
[[nodiscard]] IoResult<> encode_image_webp_rgba8(const image::Image<std::uint8_t, 4>& image,
                                                 std::vector<std::uint8_t>& out);
[[nodiscard]] IoResult<> encode_webp_pixels(std::span<const std::uint8_t> pixels, std::size_t width,
                                            std::size_t height, std::uint8_t channels, std::vector<std::uint8_t>& out);

}  // namespace mivra::io
