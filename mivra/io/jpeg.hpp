// The library's own JPEG engine, on the libjpeg API: a header probe, RGB and
// gray decoders into caller-allocated images, and a baseline encoder.
//
// The decoders tolerate what libjpeg only warns about (a truncated or slightly
// corrupt stream decodes, the missing part filled as libjpeg fills it), which
// makes this engine the fallback when TurboJPEG refuses a stream. Streams
// wider or taller than kMaxJpegDecodeSide pixels are refused.
//
// The encoder writes baseline JFIF with the Annex K tables scaled by
// quality (limited to 1..100) and the Annex K Huffman tables; RGB input is
// subsampled 4:2:0 below quality 90 and 4:4:4 from 90 on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mivra/image/image.hpp"
#include "mivra/io/error.hpp"

namespace mivra::io {

inline constexpr std::size_t kMaxJpegDecodeSide = 16384;

// {width, height, number of components, U8}.
[[nodiscard]] IoResult<image::ImageLayout> decode_image_jpeg_layout(std::span<const std::uint8_t> src);

[[nodiscard]] IoResult<> decode_image_jpeg_rgb8(std::span<const std::uint8_t> src, image::Image<std::uint8_t, 3>& dst);
[[nodiscard]] IoResult<> decode_image_jpeg_mono8(std::span<const std::uint8_t> src,
                                                 image::Image<std::uint8_t, 1>& dst);
// The shared decoder: `channels` 1 or 3, `dst` exactly width*height*channels.
[[nodiscard]] IoResult<> decode_jpeg_into(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                                          std::size_t width, std::size_t height, std::uint8_t channels);

// Appends one JPEG stream of the image to `out`. SideLengthExceeded above
// 65,535 pixels per side (nothing appended); JpegEncodingError with libjpeg's
// text otherwise (libjpeg itself stops at 65,500 pixels per side).
[[nodiscard]] IoResult<> encode_image_jpeg_rgb8(const image::Image<std::uint8_t, 3>& image, std::uint8_t quality,
                                                std::vector<std::uint8_t>& out);
// Pixels of `components` (1: luminance, 3: RGB) interleaved samples per pixel.
[[nodiscard]] IoResult<> encode_jpeg_pixels(std::span<const std::uint8_t> pixels, std::size_t width,
                                            std::size_t height, std::uint8_t components, std::uint8_t quality,
                                            std::vector<std::uint8_t>& out);

}  // namespace mivra::io
