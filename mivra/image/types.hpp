// Small value types shared by all imaging code: ImageSize, ImageLayout,
// PixelFormat, InterpolationMode and ColorSpace, with their debug names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mivra::image {

// Describes images by size, layout, sample format, interpolation mode and color space, as plain
// values with defaulted equality for the structs. The debug_name overloads turn enum values into
// text and give "?" for a value outside the enumerators. pixel_format_of goes from an element type
// to its format at compile time.
struct ImageSize {
  std::size_t width = 0;
  std::size_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

enum class PixelFormat : std::uint8_t { U8 = 0, U16 = 1, F32 = 2 };

enum class InterpolationMode : std::uint8_t { Bilinear = 0, Nearest = 1, Lanczos = 2, Bicubic = 3 };

// The numeric values index the name table in debug_name, so the order here and there must match.
enum class ColorSpace : std::uint8_t {
  Rgb = 0,
  Bgr,
  Gray,
  Rgba,
  Bgra,
  Hsv,
  Hls,
  Lab,
  Luv,
  Xyz,
  LinearRgb,
  YCbCr,
  Yuv,
};
// Kept by hand: it must be one more than the value of the last ColorSpace, now 12.
inline constexpr int kColorSpaceCount = 13;

struct ImageLayout {
  ImageSize image_size;
  std::uint8_t channels = 0;
  PixelFormat pixel_format = PixelFormat::U8;
  friend bool operator==(const ImageLayout&, const ImageLayout&) = default;
};

constexpr std::string_view debug_name(PixelFormat f) {
  switch (f) {
    case PixelFormat::U8: return "U8";
    case PixelFormat::U16: return "U16";
    case PixelFormat::F32: return "F32";
  }
  // Reached when a number that matches no enumerator was cast to PixelFormat.
  return "?";
}

constexpr std::string_view debug_name(InterpolationMode m) {
  switch (m) {
    case InterpolationMode::Bilinear: return "Bilinear";
    case InterpolationMode::Nearest: return "Nearest";
    case InterpolationMode::Lanczos: return "Lanczos";
    case InterpolationMode::Bicubic: return "Bicubic";
  }
  return "?";
}

constexpr std::string_view debug_name(ColorSpace c) {
  // Entry i names the color space of value i, for example names[7] is "Lab".
  constexpr std::string_view names[] = {"Rgb", "Bgr", "Gray", "Rgba", "Bgra", "Hsv", "Hls",
                                        "Lab", "Luv", "Xyz", "LinearRgb", "YCbCr", "Yuv"};
  const auto i = static_cast<std::size_t>(c);
  return i < std::size(names) ? names[i] : std::string_view("?");
}

// Element type -> PixelFormat.
template <typename T>
constexpr PixelFormat pixel_format_of();
// The primary template has no body, so only the element types specialized here can be used.
template <>
constexpr PixelFormat pixel_format_of<std::uint8_t>() { return PixelFormat::U8; }
template <>
constexpr PixelFormat pixel_format_of<std::uint16_t>() { return PixelFormat::U16; }
template <>
constexpr PixelFormat pixel_format_of<float>() { return PixelFormat::F32; }

}  // namespace mivra::image
