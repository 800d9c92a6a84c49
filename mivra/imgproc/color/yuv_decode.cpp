/*
 * Turns raw YUV buffers into RGB images in three layers. The public functions only choose a
 * layout; decode420 and decode422 check the buffer length against the size of the destination
 * image and split the buffer into planes; the kernels then walk the frame by row pairs (4:2:0) or
 * single rows (4:2:2). Each row kernel runs its vector body first and comes back to the scalar
 * function here for the remaining columns. The kernels check nothing themselves, so the length
 * check has to come first.
 */
#include "mivra/imgproc/color/yuv_decode.hpp"

#include "mivra/core/checked.hpp"
#include "mivra/imgproc/color/yuv_schedule.hpp"

namespace mivra::imgproc::color::yuv {
namespace kernels {

// begin must be even, because it is where the vector body stopped and a chroma sample belongs to
// columns x and x + 1. Writing the bound as x + 1 < width also keeps a width of 0 from wrapping
// around.
void rgb_from_planar420_pair_scalar(const std::uint8_t* y0, const std::uint8_t* y1, ChromaRow c, std::uint8_t* d0,
                                    std::uint8_t* d1, std::size_t begin, std::size_t width) {
  for (std::size_t x = begin; x + 1 < width; x += 2) {
    const std::size_t k = x / 2;
    // For x = 6, k is 3: byte 6 from the base with interleaved chroma (step 2), byte 3 with
    // separate planes (step 1).
    const int u = c.u[k * c.step];
    const int v = c.v[k * c.step];
    // Four pixels, two from each row, share one chroma sample and differ only in luma.
    decode_px(y0[x], u, v, d0 + 3 * x);
    decode_px(y0[x + 1], u, v, d0 + 3 * x + 3);
    decode_px(y1[x], u, v, d1 + 3 * x);
    decode_px(y1[x + 1], u, v, d1 + 3 * x + 3);
  }
}

namespace {

// Byte offsets of Y0, U, Y1, V inside a 4-byte group.
struct GroupOrder {
  int y0, u, y1, v;
};

constexpr GroupOrder group_order(Packed422Layout layout) {
  switch (layout) {
    case Packed422Layout::Yuyv: return {0, 1, 2, 3};
    case Packed422Layout::Uyvy: return {1, 0, 3, 2};
    case Packed422Layout::Yvyu: return {0, 3, 2, 1};
  }
  // Reached only by a value outside the three enumerators, which is then read as Yuyv.
  return {0, 1, 2, 3};
}

}  // namespace

void rgb_from_packed422_row_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t begin, std::size_t width,
                                   Packed422Layout layout) {
  const GroupOrder o = group_order(layout);
  for (std::size_t x = begin; x + 1 < width; x += 2) {
    // Two bytes per pixel in and three out: x = 4 reads the group at byte 8 and writes from byte
    // 12. begin must be even here too, or g would point into the middle of a group.
    const std::uint8_t* g = src + 2 * x;
    decode_px(g[o.y0], g[o.u], g[o.v], dst + 3 * x);
    decode_px(g[o.y1], g[o.u], g[o.v], dst + 3 * x + 3);
  }
}

void rgb_from_planar420(const std::uint8_t* luma, const std::uint8_t* plane1, const std::uint8_t* plane2,
                        std::uint8_t* dst, std::size_t width, std::size_t height, Planar420Layout layout) {
  const std::size_t half = width / 2;
  // One item is a row pair, the unit that shares a chroma row. Items write separate ranges of 6 *
  // width bytes, so their order does not matter.
  for_each_row_item(height / 2, width * height, [&](std::size_t i) {
    ChromaRow c{};
    switch (layout) {
      // An interleaved chroma row is width bytes long. Nv12 and Nv21 differ only in which pointer
      // is one byte ahead, and the vector body reads the sample order from that comparison.
      case Planar420Layout::Nv12: c = {plane1 + i * width, plane1 + i * width + 1, 2}; break;
      case Planar420Layout::Nv21: c = {plane1 + i * width + 1, plane1 + i * width, 2}; break;
      // A planar chroma row is half as long, so the row stride is half. Yv12 stores V first, hence
      // the swapped planes below.
      case Planar420Layout::I420: c = {plane1 + i * half, plane2 + i * half, 1}; break;
      case Planar420Layout::Yv12: c = {plane2 + i * half, plane1 + i * half, 1}; break;
    }
    // Pair i starts at luma row 2 * i; at width 4, pair 1 begins at luma byte 8 and output byte
    // 24.
    const std::uint8_t* y0 = luma + 2 * i * width;
    std::uint8_t* d0 = dst + 6 * i * width;
    rgb_from_planar420_pair(y0, y0 + width, c, d0, d0 + 3 * width, width);
  });
}

void rgb_from_packed422(const std::uint8_t* src, std::uint8_t* dst, std::size_t width, std::size_t height,
                        Packed422Layout layout) {
  for_each_row_item(height, width * height, [&](std::size_t r) {
    rgb_from_packed422_row(src + 2 * r * width, dst + 3 * r * width, width, layout);
  });
}

}  // namespace kernels

std::optional<std::size_t> planar420_len(std::size_t width, std::size_t height) {
  // Multiplies before halving, so no fraction is lost for even sizes: 640 * 480 * 3 / 2 = 460800.
  // An odd product is rounded down, and decode420 rejects such sizes by parity. The result is also
  // nullopt when only the product before halving overflows.
  const auto n = core::checked_product({width, height, 3});
  if (!n) return std::nullopt;
  return *n >> 1;
}

std::optional<std::size_t> packed422_len(std::size_t width, std::size_t height) {
  return core::checked_product({width, height, 2});
}

namespace {

// Length check shared by the decoders. An overflowing expected length cannot
// equal any real buffer length; it is reported saturated.
std::expected<void, image::ImageError> check_len(std::size_t n, std::size_t w, std::size_t h, bool size_ok,
                                                 std::optional<std::size_t> expected) {
  const std::size_t want = expected.value_or(SIZE_MAX);
  // expected is tested on its own, so the SIZE_MAX placeholder can never count as a match. After
  // success the plane offsets lie inside the source.
  if (!size_ok || !expected || n != want) return std::unexpected(image::ImageError::invalid_image_size(n, w, h, want));
  return {};
}

std::expected<void, image::ImageError> decode420(std::span<const std::uint8_t> src, image::Image<std::uint8_t, 3>& dst,
                                                 Planar420Layout layout) {
  const std::size_t w = dst.width(), h = dst.height();
  // Runs before the mutable slice is taken, so a rejected buffer leaves the image unchanged. Both
  // sizes must be even because chroma is halved in both directions.
  if (auto ok = check_len(src.size(), w, h, w % 2 == 0 && h % 2 == 0, planar420_len(w, h)); !ok) return ok;
  const std::size_t luma = w * h;
  const std::uint8_t* p = src.data();
  std::uint8_t* out = dst.as_slice_mut().data();
  // Each planar chroma plane has (w / 2) * (h / 2) = luma / 4 bytes, exact for even sizes. At 640
  // by 480 the planes start at 307200 and 384000. The interleaved layouts ignore the second
  // pointer.
  kernels::rgb_from_planar420(p, p + luma, p + luma + luma / 4, out, w, h, layout);
  return {};
}

std::expected<void, image::ImageError> decode422(std::span<const std::uint8_t> src, image::Image<std::uint8_t, 3>& dst,
                                                 Packed422Layout layout) {
  const std::size_t w = dst.width(), h = dst.height();
  // Only the width must be even: 4:2:2 pairs pixels within a row, so an odd height is accepted.
  if (auto ok = check_len(src.size(), w, h, w % 2 == 0, packed422_len(w, h)); !ok) return ok;
  kernels::rgb_from_packed422(src.data(), dst.as_slice_mut().data(), w, h, layout);
  return {};
}

}  // namespace

std::expected<void, image::ImageError> rgb_from_nv12(std::span<const std::uint8_t> src,
                                                     image::Image<std::uint8_t, 3>& dst) {
  return decode420(src, dst, Planar420Layout::Nv12);
}
std::expected<void, image::ImageError> rgb_from_nv21(std::span<const std::uint8_t> src,
                                                     image::Image<std::uint8_t, 3>& dst) {
  return decode420(src, dst, Planar420Layout::Nv21);
}
std::expected<void, image::ImageError> rgb_from_i420(std::span<const std::uint8_t> src,
                                                     image::Image<std::uint8_t, 3>& dst) {
  return decode420(src, dst, Planar420Layout::I420);
}
std::expected<void, image::ImageError> rgb_from_yv12(std::span<const std::uint8_t> src,
                                                     image::Image<std::uint8_t, 3>& dst) {
  // The buffer is split as for I420; the layout value alone makes the kernel take the first plane
  // as V.
  return decode420(src, dst, Planar420Layout::Yv12);
}
std::expected<void, image::ImageError> rgb_from_yuyv(std::span<const std::uint8_t> src,
                                                     image::Image<std::uint8_t, 3>& dst) {
  return decode422(src, dst, Packed422Layout::Yuyv);
}
std::expected<void, image::ImageError> rgb_from_uyvy(std::span<const std::uint8_t> src,
                                                     image::Image<std::uint8_t, 3>& dst) {
  return decode422(src, dst, Packed422Layout::Uyvy);
}
std::expected<void, image::ImageError> rgb_from_yvyu(std::span<const std::uint8_t> src,
                                                     image::Image<std::uint8_t, 3>& dst) {
  // Same luma positions as YUYV, with U and V trading places in the group.
  return decode422(src, dst, Packed422Layout::Yvyu);
}

}  // namespace mivra::imgproc::color::yuv
