#include "mivra/io/fuzz_entries.hpp"

#include <memory>
#include <span>
#include <vector>

#include "mivra/io/jpeg.hpp"
#include "mivra/io/jpegturbo.hpp"
#include "mivra/io/png.hpp"

namespace mivra::io {
namespace {

// A scratch destination of n elements, or nothing above the cap.
template <typename T>
std::unique_ptr<T[]> scratch(std::size_t n) {
  if (n > kFuzzMaxOutputBytes / sizeof(T)) return nullptr;
  return std::make_unique<T[]>(n == 0 ? 1 : n);
}

}  // namespace

void fuzz_png(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> src(data, size);
  auto layout = decode_image_png_layout(src);
  if (!layout) return;
  const std::size_t w = layout->image_size.width, h = layout->image_size.height;
  for (std::uint8_t c : {1, 3, 4}) {
    const std::size_t n = w * h * c;  // within the pixel limit
    if (auto buf = scratch<std::uint8_t>(n)) (void)decode_png_impl(src, {buf.get(), n}, w, h, c, 8);
    if (auto buf = scratch<std::uint16_t>(n)) (void)decode_png_u16(src, {buf.get(), n}, w, h, c);
  }
}

void fuzz_jpeg(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> src(data, size);
  auto layout = decode_image_jpeg_layout(src);
  if (!layout) return;
  const std::size_t w = layout->image_size.width, h = layout->image_size.height;
  for (std::uint8_t c : {1, 3}) {
    const std::size_t n = w * h * c;
    if (auto buf = scratch<std::uint8_t>(n)) (void)decode_jpeg_into(src, {buf.get(), n}, w, h, c);
  }
}

void fuzz_jpegturbo(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> src(data, size);
  static const auto decoder = JpegTurboDecoder::create();
  if (!decoder) return;
  auto header = decoder->read_header(src);
  if (!header) return;
  const std::size_t w = header->width, h = header->height;
  for (int format : {kTurboPixelRgb, kTurboPixelGray}) {
    const std::size_t n = w * h * (format == kTurboPixelGray ? 1 : 3);
    if (auto buf = scratch<std::uint8_t>(n)) (void)decoder->decode_into(src, {buf.get(), n}, w, h, format);
  }
}

}  // namespace mivra::io
