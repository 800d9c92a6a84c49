/*
 * Encodes RGB images to NV12 and YUYV. The public functions check parity and destination length,
 * then hand raw pointers to the frame kernels, which split the image into independent row items.
 * Each item calls the row functions, whose vector part does a prefix and whose scalar loops here
 * finish the row.
 */
#include "mivra/imgproc/color/yuv_encode.hpp"

#include "mivra/imgproc/color/yuv_decode.hpp"
#include "mivra/imgproc/color/yuv_schedule.hpp"

namespace mivra::imgproc::color::yuv {
namespace kernels {

void encode_y_row_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t begin, std::size_t n) {
  for (std::size_t x = begin; x < n; ++x) dst[x] = encode_y(src[3 * x], src[3 * x + 1], src[3 * x + 2]);
}

// begin counts pixels from the row start and must be even, or the 2x2 blocks would shift and U and
// V trade places.
void nv12_chroma_row_scalar(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* dst, std::size_t begin,
                            std::size_t width) {
  for (std::size_t x = begin; x + 1 < width; x += 2) {
    const std::uint8_t* a = row0 + 3 * x;
    const std::uint8_t* b = row1 + 3 * x;
    int avg[3];
    // Adding 2 before the shift rounds to nearest: one 255 among three zeros gives 257 >> 2 = 64.
    for (int c = 0; c < 3; ++c) avg[c] = (a[c] + a[c + 3] + b[c] + b[c + 3] + 2) >> 2;
    dst[x] = encode_u(avg[0], avg[1], avg[2]);
    dst[x + 1] = encode_v(avg[0], avg[1], avg[2]);
  }
}

void yuyv_from_rgb_row_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t begin, std::size_t width) {
  for (std::size_t x = begin; x + 1 < width; x += 2) {
    const std::uint8_t* p = src + 3 * x;
    int avg[3];
    for (int c = 0; c < 3; ++c) avg[c] = (p[c] + p[c + 3] + 1) >> 1;
    std::uint8_t* g = dst + 2 * x;
    g[0] = encode_y(p[0], p[1], p[2]);
    g[1] = encode_u(avg[0], avg[1], avg[2]);
    g[2] = encode_y(p[3], p[4], p[5]);
    g[3] = encode_v(avg[0], avg[1], avg[2]);
  }
}

void nv12_from_rgb(const std::uint8_t* src, std::uint8_t* dst, std::size_t width, std::size_t height) {
  std::uint8_t* chroma = dst + width * height;
  // One item covers two luma rows and their shared chroma row, so items never write the same byte.
  // In a 4x4 image, item 1 reads from byte 24 and writes luma 8 to 15 and chroma 20 to 23.
  for_each_row_item(height / 2, width * height, [&](std::size_t i) {
    const std::uint8_t* r0 = src + 6 * i * width;
    const std::uint8_t* r1 = r0 + 3 * width;
    encode_y_row(r0, dst + 2 * i * width, width);
    encode_y_row(r1, dst + (2 * i + 1) * width, width);
    nv12_chroma_row(r0, r1, chroma + i * width, width);
  });
}

void yuyv_from_rgb(const std::uint8_t* src, std::uint8_t* dst, std::size_t width, std::size_t height) {
  for_each_row_item(height, width * height,
                    [&](std::size_t r) { yuyv_from_rgb_row(src + 3 * r * width, dst + 2 * r * width, width); });
}

}  // namespace kernels

std::expected<void, image::ImageError> nv12_from_rgb(const image::Image<std::uint8_t, 3>& src,
                                                     std::span<std::uint8_t> dst) {
  const std::size_t w = src.width(), h = src.height();
  const std::size_t want = *planar420_len(w, h);  // the image's own size cannot overflow
  // Parity needs its own test, since a 3x2 image has the whole length 9 and a matching destination
  // would pass.
  if (w % 2 != 0 || h % 2 != 0 || dst.size() != want) {
    return std::unexpected(image::ImageError::invalid_image_size(dst.size(), w, h, want));
  }
  kernels::nv12_from_rgb(src.as_slice().data(), dst.data(), w, h);
  return {};
}

std::expected<void, image::ImageError> yuyv_from_rgb(const image::Image<std::uint8_t, 3>& src,
                                                     std::span<std::uint8_t> dst) {
  const std::size_t w = src.width(), h = src.height();
  // Dereferenced unchecked because the image already holds 3 * w * h bytes, more than this length.
  const std::size_t want = *packed422_len(w, h);
  if (w % 2 != 0 || dst.size() != want) {
    return std::unexpected(image::ImageError::invalid_image_size(dst.size(), w, h, want));
  }
  kernels::yuyv_from_rgb(src.as_slice().data(), dst.data(), w, h);
  return {};
}

}  // namespace mivra::imgproc::color::yuv
