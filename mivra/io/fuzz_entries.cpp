/*
 * Drives the decoders with arbitrary bytes and throws their results away, so that a crash is what
 * counts as a failure. Apart from RVL, an entry probes the header first, returns if that fails,
 * and then uses the probed size to allocate one destination per layout. Destinations over
 * kFuzzMaxOutputBytes are skipped, which bounds the memory and time spent on one input. RVL has no
 * such probe here: its claimed size is read straight from the bytes, and the decoder allocates the
 * samples.
 */
#include "mivra/io/fuzz_entries.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "mivra/io/jpeg.hpp"
#include "mivra/io/jpegturbo.hpp"
#include "mivra/io/png.hpp"
#include "mivra/io/rvl.hpp"
#include "mivra/io/tiff.hpp"
#include "mivra/io/webp.hpp"

namespace mivra::io {
namespace {

// A scratch destination of n elements, or nothing above the cap.
template <typename T>
std::unique_ptr<T[]> scratch(std::size_t n) {
  // Dividing the cap avoids the overflow that n * sizeof(T) could have. The cap is 4194304 bytes,
  // so 16-bit elements stop at 2097152.
  if (n > kFuzzMaxOutputBytes / sizeof(T)) return nullptr;
  // The elements start uninitialised. A failed new throws, so a null result means just that the
  // cap was exceeded.
  return std::unique_ptr<T[]>(new T[n == 0 ? 1 : n]);
}

}  // namespace

void fuzz_png(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> src(data, size);
  auto layout = decode_image_png_layout(src);
  if (!layout) return;
  const std::size_t w = layout->image_size.width, h = layout->image_size.height;
  // The channel counts are tried whatever the file holds, so the decoders also meet destinations
  // that do not match it.
  for (std::uint8_t c : {1, 3, 4}) {
    const std::size_t n = w * h * c;  // within the pixel limit
    if (auto buf = scratch<std::uint8_t>(n)) (void)decode_png_impl(src, {buf.get(), n}, w, h, c, 8);
    // Here n counts samples, not bytes, so an image can fit the cap at 8 bits and be skipped at
    // 16.
    if (auto buf = scratch<std::uint16_t>(n)) (void)decode_png_u16(src, {buf.get(), n}, w, h, c);
  }
}

void fuzz_jpeg(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> src(data, size);
  auto layout = decode_image_jpeg_layout(src);
  if (!layout) return;
  const std::size_t w = layout->image_size.width, h = layout->image_size.height;
  // A three-component file takes the channel mismatch path for c = 1 and is decoded for c = 3.
  for (std::uint8_t c : {1, 3}) {
    const std::size_t n = w * h * c;
    if (auto buf = scratch<std::uint8_t>(n)) (void)decode_jpeg_into(src, {buf.get(), n}, w, h, c);
  }
}

void fuzz_jpegturbo(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> src(data, size);
  // Created on the first call and shared by all later inputs in the process. If creation fails,
  // later calls return at once too.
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

void fuzz_tiff(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> src(data, size);
  auto layout = decode_image_tiff_layout(src);
  if (!layout) return;
  const std::size_t w = layout->image_size.width, h = layout->image_size.height;
  for (std::uint8_t c : {1, 3}) {
    for (auto [format, item] : {std::pair{image::PixelFormat::U8, 1}, {image::PixelFormat::U16, 2},
                                {image::PixelFormat::F32, 4}}) {
      // A size in bytes, since the destination is raw bytes for all three formats: 10x10 with 3
      // channels of F32 needs 10 * 10 * 3 * 4 = 1200.
      const std::size_t n = w * h * c * item;
      if (auto buf = scratch<std::uint8_t>(n)) (void)decode_tiff_into(src, {buf.get(), n}, w, h, c, format);
    }
  }
}

void fuzz_webp(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> src(data, size);
  auto layout = decode_image_webp_layout(src);
  if (!layout) return;
  const std::size_t w = layout->image_size.width, h = layout->image_size.height;
  for (std::uint8_t c : {1, 3, 4}) {
    const std::size_t n = w * h * c;
    if (n * 4 > kFuzzMaxOutputBytes) continue;  // the gray decoder's scratch is 3-4 bytes per pixel
    if (auto buf = scratch<std::uint8_t>(n)) (void)decode_webp_into(src, {buf.get(), n}, w, h, c);
  }
}

void fuzz_rvl(const std::uint8_t* data, std::size_t size) {
  // Streams claiming more samples than the output cap (but not more than the
  // reader's limit) are skipped: their zero-filled buffer would dominate.
  if (size >= 12) {
    std::uint32_t w, h;
    // The bytes may sit at any alignment, so the two fields are copied out rather than read
    // through a cast pointer.
    std::memcpy(&w, data + 4, 4);
    std::memcpy(&h, data + 8, 4);
    const std::uint64_t n = std::uint64_t{w} * h;
    // Claims above kRvlMaxPixels still go on to the decoder, so that its refusal is exercised.
    if (n * 2 > kFuzzMaxOutputBytes && n <= kRvlMaxPixels) return;
  }
  auto img = decode_rvl_stream({data, size});
  // An error is an acceptable outcome, but a decoded image must hold width * height samples; abort
  // makes a broken promise look like a crash to the fuzzer.
  if (img && img->samples.size() != std::size_t{img->width} * img->height) std::abort();
}

}  // namespace mivra::io
