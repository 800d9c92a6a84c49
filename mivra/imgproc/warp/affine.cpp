#include "mivra/imgproc/warp/affine.hpp"

#include <algorithm>
#include <cstring>

#include "mivra/core/parallel.hpp"
#include "mivra/core/saturate.hpp"
#include "mivra/imgproc/warp/internal/fast.hpp"
#include "mivra/imgproc/warp/kernels.hpp"
#include "mivra/imgproc/warp/span.hpp"

namespace mivra::imgproc::warp {
namespace {

constexpr float kOne16 = 65536.0f;
// Rows per parallel item and pixels per column strip of the inner spans. A
// 1920x1080 RGB rotation by 30 degrees on one thread took about 6.5 ms with
// strips of 384 to 512 pixels over 4, 8 or 16 rows, against about 9-10 ms for
// whole rows one at a time; strips of 128 pixels were slower again (about
// 9 ms). With all 16 threads, items of 4 rows ran as fast as single rows and
// items of 16 rows about 10 % slower.
constexpr std::size_t kRowsPerGroup = 4;
constexpr std::size_t kStripPixels = 512;

// floor(p / q) and ceil(p / q) for q != 0. Operands that fit 63 bits (all
// but saturated positions) divide in 64 bits: a 128-bit division is a call
// into the compiler's runtime, four per row.
template <typename T>
T floor_div_as(T p, T q) {
  T r = p / q;
  if ((p % q != 0) && ((p < 0) != (q < 0))) --r;
  return r;
}
__int128 floor_div(__int128 p, __int128 q) {
  constexpr __int128 kLimit = __int128{1} << 62;
  if (p > -kLimit && p < kLimit && q > -kLimit && q < kLimit) {
    return floor_div_as<std::int64_t>(static_cast<std::int64_t>(p), static_cast<std::int64_t>(q));
  }
  return floor_div_as<__int128>(p, q);
}
__int128 ceil_div(__int128 p, __int128 q) { return -floor_div(-p, q); }

// Narrows [k0, k1) to the k with lo <= x + k*d <= hi.
void narrow(std::int64_t x, std::int32_t d, __int128 lo, __int128 hi, __int128& k0, __int128& k1) {
  if (d == 0) {
    if (x < lo || x > hi) k1 = k0;
    return;
  }
  __int128 kmin, kmax;
  if (d > 0) {
    kmin = ceil_div(lo - x, d);
    kmax = floor_div(hi - x, d);
  } else {
    kmin = ceil_div(hi - x, d);
    kmax = floor_div(lo - x, d);
  }
  k0 = std::max(k0, kmin);
  k1 = std::min(k1, kmax + 1);
}

template <std::size_t C, bool kVector>
void warp_affine_impl(const image::Image<std::uint8_t, C>& src, image::Image<std::uint8_t, C>& dst,
                      const std::array<float, 6>& m) {
  const std::size_t n = dst.width();
  if (n == 0 || dst.height() == 0) return;
  const AffineInverse inv = invert_affine(m);
  const std::int32_t dx = core::saturate_cast<std::int32_t>(inv.a * kOne16);
  const std::int32_t dy = core::saturate_cast<std::int32_t>(inv.d * kOne16);
  // Source offset of the same column one group of rows further down: the
  // last row of a group prefetches what the next group's last row samples.
  constexpr float kAhead = static_cast<float>(kRowsPerGroup) * kOne16;
  const std::int32_t ahead_x = core::saturate_cast<std::int32_t>(inv.b * kAhead);
  const std::int32_t ahead_y = core::saturate_cast<std::int32_t>(inv.e * kAhead);
  SourceView sv{src.as_ptr(), core::saturate_cast<std::int32_t>(src.width()),
                core::saturate_cast<std::int32_t>(src.height()), src.row_stride()};
  const float ws = static_cast<float>(sv.width), hs = static_cast<float>(sv.height);
  // Unclamped sampling reads (x0 + 1, y0 + 1): it needs a cell strictly
  // inside the source, i.e. positions in [0, (len - 1) * 2^16).
  const bool has_cells = sv.width >= 2 && sv.height >= 2;
  const __int128 xmax = (static_cast<__int128>(sv.width) - 1) * 65536 - 1;
  const __int128 ymax = (static_cast<__int128>(sv.height) - 1) * 65536 - 1;

  // The inner spans of a group of rows are done in column strips, so that
  // consecutive rows sample the same short band of the source while it is
  // still close in cache; a whole rotated row runs across most of the
  // source's rows. Every pixel gets the position and blend it gets in a
  // whole-row pass, so the bytes do not depend on the strips.
  struct Inner {
    std::uint8_t* out;  // first pixel of the inner span
    std::size_t len;
    std::int64_t x, y;  // position of its first pixel
  };
  core::for_row_groups(dst.height(), kRowsPerGroup, [&](std::size_t, std::size_t r0, std::size_t r1) {
    Inner inner[kRowsPerGroup];
    std::size_t rows = 0, widest = 0;
    for (std::size_t y = r0; y < r1; ++y) {
      std::uint8_t* row = dst.row_mut(y);
      const float yf = static_cast<float>(y);
      const float bx = inv.c + inv.b * yf;
      const float by = inv.e * yf + inv.f;
      const Span span = affine_valid_span(inv.a, bx, ws, inv.d, by, hs, n, 1e-12f);
      if (span.empty()) {
        std::memset(row, 0, n * C);
        continue;
      }
      std::memset(row, 0, span.start * C);
      std::memset(row + span.end * C, 0, (n - span.end) * C);
      const float sf = static_cast<float>(span.start);
      const std::int64_t x0 = core::saturate_cast<std::int64_t>((bx + inv.a * sf) * kOne16);
      const std::int64_t y0 = core::saturate_cast<std::int64_t>((by + inv.d * sf) * kOne16);
      const std::size_t len = span.end - span.start;
      std::uint8_t* out = row + span.start * C;

      __int128 k0 = 0, k1 = has_cells ? static_cast<__int128>(len) : 0;
      if (has_cells) {
        narrow(x0, dx, 0, xmax, k0, k1);
        narrow(y0, dy, 0, ymax, k0, k1);
      }
      if (k0 >= k1) {
        affine_span_clamped<C>(sv, out, len, x0, y0, dx, dy);
        continue;
      }
      const std::size_t a = static_cast<std::size_t>(k0), b = static_cast<std::size_t>(k1);
      affine_span_clamped<C>(sv, out, a, x0, y0, dx, dy);
      const std::int64_t xb = x0 + static_cast<std::int64_t>(b) * dx;
      const std::int64_t yb = y0 + static_cast<std::int64_t>(b) * dy;
      affine_span_clamped<C>(sv, out + b * C, len - b, xb, yb, dx, dy);
      inner[rows++] = {out + a * C, b - a, x0 + static_cast<std::int64_t>(a) * dx,
                       y0 + static_cast<std::int64_t>(a) * dy};
      widest = std::max(widest, b - a);
    }
    for (std::size_t s0 = 0; s0 < widest; s0 += kStripPixels) {
      for (std::size_t i = 0; i < rows; ++i) {
        const Inner& r = inner[i];
        if (s0 >= r.len) continue;
        const std::size_t m = std::min(kStripPixels, r.len - s0);
        const std::int64_t xs = r.x + static_cast<std::int64_t>(s0) * dx;
        const std::int64_t ys = r.y + static_cast<std::int64_t>(s0) * dy;
        if constexpr (kVector) {
          const bool last = i + 1 == rows;
          // The pixels of the row's later strips may be overwritten here.
          affine_span_inside<C>(sv, r.out + s0 * C, m, xs, ys, dx, dy, last ? ahead_x : 0, last ? ahead_y : 0,
                                r.len - s0 - m);
        } else {
          affine_span_inside_scalar<C>(sv, r.out + s0 * C, m, xs, ys, dx, dy);
        }
      }
    }
  });
}

}  // namespace

AffineInverse invert_affine(const std::array<float, 6>& m) {
  const float det = m[0] * m[4] - m[1] * m[3];
  const float r = det != 0.0f ? 1.0f / det : 0.0f;
  AffineInverse inv;
  inv.a = m[4] * r;
  inv.b = -(m[1] * r);
  inv.d = -(m[3] * r);
  inv.e = m[0] * r;
  inv.c = -(m[2] * inv.a + m[5] * inv.b);
  inv.f = -(m[2] * inv.d + m[5] * inv.e);
  return inv;
}

template <std::size_t C>
std::expected<void, image::ImageError> warp_affine_u8(const image::Image<std::uint8_t, C>& src,
                                                      image::Image<std::uint8_t, C>& dst,
                                                      const std::array<float, 6>& m) {
  warp_affine_impl<C, true>(src, dst, m);
  return {};
}

template <std::size_t C>
std::expected<void, image::ImageError> warp_affine_u8_scalar(const image::Image<std::uint8_t, C>& src,
                                                             image::Image<std::uint8_t, C>& dst,
                                                             const std::array<float, 6>& m) {
  warp_affine_impl<C, false>(src, dst, m);
  return {};
}

#define MIVRA_WARP_AFFINE(C)                                                                                   \
  template std::expected<void, image::ImageError> warp_affine_u8<C>(                                          \
      const image::Image<std::uint8_t, C>&, image::Image<std::uint8_t, C>&, const std::array<float, 6>&);     \
  template std::expected<void, image::ImageError> warp_affine_u8_scalar<C>(                                   \
      const image::Image<std::uint8_t, C>&, image::Image<std::uint8_t, C>&, const std::array<float, 6>&);
MIVRA_WARP_AFFINE(1)
MIVRA_WARP_AFFINE(3)
MIVRA_WARP_AFFINE(4)
#undef MIVRA_WARP_AFFINE

}  // namespace mivra::imgproc::warp
