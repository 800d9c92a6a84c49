// Photometric adjustments of 8-bit images (contrast, saturation, hue) and the
// sample-type conversions of the Image class (8 <-> 16 bits, 8 bits <-> unit
// floats). Every loop works on interleaved samples, rounds each
// single-precision operation separately (no fused multiply-add) and gives the
// same bytes whatever the thread count.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mivra::imgproc::adjust {

// Contrast about the mean of all `n` samples: a 256-entry table
// trunc(clamp(mean + (i - mean) * factor, 0, 255)) in double precision (NaN
// gives 0), applied to every sample. An empty input writes nothing.
void adjust_contrast(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, double factor);

// Saturation of `pixels` RGB pixels: gray y = min(trunc((R*0.299 + G*0.587) +
// B*0.114), 255), then each channel trunc(clamp(y*(1 - f) + x*f, 0, 255)).
void adjust_saturation(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, float factor);

// Hue rotation of `pixels` RGB pixels by factor * 2pi about the gray axis.
void adjust_hue(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, float factor);

// v * 257 for each of n samples.
void u8_to_u16(const std::uint8_t* src, std::uint16_t* dst, std::size_t n);
// v >> 8 for each of n samples.
void u16_to_u8(const std::uint16_t* src, std::uint8_t* dst, std::size_t n);
// v / 255 in single precision.
void u8_to_unit_f32(const std::uint8_t* src, float* dst, std::size_t n);
// round(x * 255) with ties away from zero, saturated to 0..255, NaN to 0.
void unit_f32_to_u8(const float* src, std::uint8_t* dst, std::size_t n);

// Quarter turns of a height x width image of `pixel_bytes`-byte pixels into
// `dst` (same byte count): k = 0 copy, 1 counter-clockwise (W x H result),
// 2 half turn, 3 clockwise (W x H result).
void rot90(const std::uint8_t* src, std::uint8_t* dst, std::size_t height, std::size_t width,
           std::size_t pixel_bytes, unsigned k);

// Mirror of a height x width image of `pixel_bytes`-byte pixels: rows reversed
// (vertical) or pixels within each row reversed (horizontal).
void flip_bytes(const std::uint8_t* src, std::uint8_t* dst, std::size_t height, std::size_t width,
                std::size_t pixel_bytes, bool vertical);

// Nearest-neighbour resize of `pixel_bytes`-byte pixels with the top-left
// mapping s = min(floor(d * src / dst), src - 1), exact for any size; rows
// that map to the previous source row are copied from the previous output
// row. `col_offsets` holds dst_w entries of scratch. The source must not be
// empty unless the destination is.
void resize_nearest_bytes(const std::uint8_t* src, std::size_t src_h, std::size_t src_w, std::uint8_t* dst,
                          std::size_t dst_h, std::size_t dst_w, std::size_t pixel_bytes, std::size_t* col_offsets);

}  // namespace mivra::imgproc::adjust
