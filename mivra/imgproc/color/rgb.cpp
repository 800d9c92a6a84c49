/*
 * Reorders colour channels, adds an opaque alpha and removes alpha from whole images. The scalar
 * kernels define the result for each pixel, and the vector kernels fall back on them for pixels
 * outside their blocks. Conversions from three channels hand convert_pixels a plain and a streamed
 * kernel that produce the same bytes. Alpha removal has no streamed form and takes its own route:
 * check the sizes, turn the optional background into a pointer, then run one kernel over groups of
 * rows.
 */
#include "mivra/imgproc/color/rgb.hpp"

#include <cmath>

#include "mivra/core/parallel.hpp"
#include "mivra/core/saturate.hpp"
#include "mivra/imgproc/color/kernel_common.hpp"
#include "mivra/imgproc/parallel.hpp"

namespace mivra::imgproc::color::rgb {
namespace kernels {

// Alpha 255 makes the weight exactly 1 and returns x, and alpha 0 returns the background. In
// between, x = 100, alpha = 51, background = 200 gives a = 0.2 and v = 20 + 160 = 180.
std::uint8_t composite(std::uint8_t x, std::uint8_t alpha, std::uint8_t background) {
  // The vector path repeats these float steps in this order. Multiplying by 1/255 instead of
  // dividing could round differently and make the two disagree by one.
  const float a = static_cast<float>(alpha) / 255.0f;
  const float v = a * static_cast<float>(x) + (1.0f - a) * static_cast<float>(background);
  // Both weights lie in 0..1, so v is never negative, and only float rounding could carry it past
  // 255.
  return core::saturate_cast<std::uint8_t>(std::round(v));
}

void bgr_from_rgb_u8_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  for (std::size_t i = 0; i < 3 * n; i += 3) {
    // All three channels are read before any is written, so this scalar loop also works when src
    // and dst are the same buffer. The vector kernels declare their pointers as non-overlapping,
    // so callers can't rely on that in general.
    const std::uint8_t c0 = src[i], c1 = src[i + 1], c2 = src[i + 2];
    dst[i] = c2, dst[i + 1] = c1, dst[i + 2] = c0;
  }
}

void bgr_from_rgb_f32_scalar(const float* src, float* dst, std::size_t n) {
  for (std::size_t i = 0; i < 3 * n; i += 3) {
    const float c0 = src[i], c1 = src[i + 1], c2 = src[i + 2];
    dst[i] = c2, dst[i + 1] = c1, dst[i + 2] = c0;
  }
}

void bgra_from_rgb_u8_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  // The output grows by four bytes for every three read, so the buffers must not overlap: the
  // alpha written at byte 3 would destroy the first channel of the next pixel.
  for (std::size_t i = 0; i < n; ++i, src += 3, dst += 4) dst[0] = src[2], dst[1] = src[1], dst[2] = src[0], dst[3] = 255;
}

void rgba_from_rgb_u8_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i, src += 3, dst += 4) dst[0] = src[0], dst[1] = src[1], dst[2] = src[2], dst[3] = 255;
}

namespace {

// R, G, B at source offsets (r, 1, b) of a 4-channel pixel.
template <int kR, int kB>
void remove_alpha_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, const Background* background) {
  // Without a background the alpha value is never looked at, so even a fully transparent pixel
  // keeps its stored colour.
  if (background == nullptr) {
    for (std::size_t i = 0; i < n; ++i, src += 4, dst += 3) dst[0] = src[kR], dst[1] = src[1], dst[2] = src[kB];
    return;
  }
  const Background& bg = *background;
  for (std::size_t i = 0; i < n; ++i, src += 4, dst += 3) {
    // The background is indexed by output channel, not by source offset. For B, G, R, A input,
    // src[2] is therefore blended with bg[0], both being red.
    dst[0] = composite(src[kR], src[3], bg[0]);
    dst[1] = composite(src[1], src[3], bg[1]);
    dst[2] = composite(src[kB], src[3], bg[2]);
  }
}

using RemoveAlphaKernel = void (*)(const std::uint8_t*, std::uint8_t*, std::size_t, const Background*);

std::expected<void, image::ImageError> remove_alpha(const image::Image<std::uint8_t, 4>& src,
                                                    image::Image<std::uint8_t, 3>& dst,
                                                    const std::optional<Background>& background,
                                                    RemoveAlphaKernel kernel) {
  // A size mismatch returns before any write, leaving dst as it was.
  if (auto ok = check_same_size(src, dst); !ok) return ok;
  const std::uint8_t* s = src.as_slice().data();
  std::uint8_t* d = dst.as_slice_mut().data();
  const std::size_t width = src.width();
  if (width == 0) return {};
  // The pointer refers to the caller's optional, which outlives the row loop below.
  const Background* bg = background ? &*background : nullptr;
  // Each group covers rows r0 up to but not including r1 and writes its own part of dst. With
  // width 3, the group of row 16 alone reads from byte 192, writes from byte 144 and converts 3
  // pixels.
  core::for_row_groups_pinned(src.height(), kRowsPerItem, [&](std::size_t, std::size_t r0, std::size_t r1) {
    kernel(s + r0 * width * 4, d + r0 * width * 3, (r1 - r0) * width, bg);
  });
  return {};
}

}  // namespace

void rgb_from_rgba_u8_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, const Background* background) {
  remove_alpha_scalar<0, 2>(src, dst, n, background);
}

void rgb_from_bgra_u8_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, const Background* background) {
  remove_alpha_scalar<2, 0>(src, dst, n, background);
}

}  // namespace kernels

std::expected<void, image::ImageError> bgr_from_rgb_impl(const image::Image<std::uint8_t, 3>& src,
                                                         image::Image<std::uint8_t, 3>& dst) {
  return convert_pixels(src, dst, kChannelBlockU8, kernels::bgr_from_rgb_u8_kernel,
                        kernels::bgr_from_rgb_u8_streamed);
}

std::expected<void, image::ImageError> bgr_from_rgb_impl(const image::Image<float, 3>& src,
                                                         image::Image<float, 3>& dst) {
  return convert_pixels(src, dst, kChannelBlockF32, kernels::bgr_from_rgb_f32_kernel,
                        kernels::bgr_from_rgb_f32_streamed);
}

std::expected<void, image::ImageError> bgra_from_rgb_impl(const image::Image<std::uint8_t, 3>& src,
                                                          image::Image<std::uint8_t, 4>& dst) {
  return convert_pixels(src, dst, kChannelBlockU8, kernels::bgra_from_rgb_u8_kernel,
                        kernels::bgra_from_rgb_u8_streamed);
}

std::expected<void, image::ImageError> rgba_from_rgb_impl(const image::Image<std::uint8_t, 3>& src,
                                                          image::Image<std::uint8_t, 4>& dst) {
  return convert_pixels(src, dst, kChannelBlockU8, kernels::rgba_from_rgb_u8_kernel,
                        kernels::rgba_from_rgb_u8_streamed);
}

std::expected<void, image::ImageError> rgb_from_rgba(const image::Image<std::uint8_t, 4>& src,
                                                     image::Image<std::uint8_t, 3>& dst,
                                                     std::optional<Background> background) {
  return kernels::remove_alpha(src, dst, background, kernels::rgb_from_rgba_u8_kernel);
}

std::expected<void, image::ImageError> rgb_from_bgra(const image::Image<std::uint8_t, 4>& src,
                                                     image::Image<std::uint8_t, 3>& dst,
                                                     std::optional<Background> background) {
  return kernels::remove_alpha(src, dst, background, kernels::rgb_from_bgra_u8_kernel);
}

}  // namespace mivra::imgproc::color::rgb
