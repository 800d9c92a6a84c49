/*
 * Inverts the forward matrix once, then maps each destination row back into the source. A row
 * whose denominator keeps one sign, clear of zero, gets a column span from perspective_valid_span:
 * outside it the row is zeroed, inside it is sampled. Other rows test every column in
 * perspective_span_checked. The two public warps share this path and differ only in the loop that
 * fills the span.
 */
#include "mivra/imgproc/warp/perspective.hpp"

#include <cmath>
#include <cstring>

#include "mivra/core/parallel.hpp"
#include "mivra/core/saturate.hpp"
#include "mivra/imgproc/warp/internal/fast.hpp"
#include "mivra/imgproc/warp/kernels.hpp"
#include "mivra/imgproc/warp/span.hpp"

namespace mivra::imgproc::warp {
namespace {

// Smallest denominator magnitude, at both row ends, for which the span is solved; nearer to zero
// the row is tested pixel by pixel.
constexpr float kDenEps = 1e-6f;

template <std::size_t C, bool kVector>
void warp_perspective_impl(const image::Image<std::uint8_t, C>& src, image::Image<std::uint8_t, C>& dst,
                           const std::array<float, 9>& inv) {
  const std::size_t n = dst.width();
  SourceView sv{src.as_ptr(), core::saturate_cast<std::int32_t>(src.width()),
                core::saturate_cast<std::int32_t>(src.height()), src.row_stride()};
  const float ws = static_cast<float>(sv.width), hs = static_cast<float>(sv.height);
  // The implementation runs only for a non-empty destination, so this is a real column index.
  const float last = static_cast<float>(n) - 1.0f;

  core::for_row_groups(dst.height(), 1, [&](std::size_t, std::size_t r0, std::size_t r1) {
    for (std::size_t y = r0; y < r1; ++y) {
      std::uint8_t* row = dst.row_mut(y);
      const float yf = static_cast<float>(y);
      // Folds the row's y into the constant terms, leaving numerators and denominator linear in x.
      PerspectiveRow r{inv[2] + inv[1] * yf, inv[4] * yf + inv[5], inv[7] * yf + inv[8], inv[0], inv[3], inv[6]};
      // The denominator is linear in x, so its values at the first and last columns bound all
      // those between. A NaN at either end fails both tests below and leaves the row to the
      // checked loop.
      const float w_end = r.bw + r.i6 * last;
      bool span_mode = false;
      if (r.bw > kDenEps && w_end > kDenEps) {
        span_mode = true;
      } else if (r.bw < -kDenEps && w_end < -kDenEps) {
        span_mode = true;
        // Negating all six coefficients leaves both quotients unchanged and makes the denominator
        // positive, which perspective_valid_span relies on when it multiplies its inequalities by
        // it.
        r = {-r.bx, -r.by, -r.bw, -r.i0, -r.i3, -r.i6};
      }
      if (!span_mode) {
        perspective_span_checked<C>(sv, row, 0, n, r);
        continue;
      }
      const Span span = perspective_valid_span(r.bx, r.by, r.bw, r.i0, r.i3, r.i6, ws, hs, n);
      if (span.empty()) {
        std::memset(row, 0, n * C);
        continue;
      }
      // Only the columns outside the span are cleared, since the span loops write every column
      // they are given. With n = 10 and span [3, 8), pixels 0-2 and 8-9 are zeroed here.
      std::memset(row, 0, span.start * C);
      std::memset(row + span.end * C, 0, (n - span.end) * C);
      if constexpr (kVector) {
        perspective_span_inside<C>(sv, row, span.start, span.end, r);
      } else {
        perspective_span_checked<C>(sv, row, span.start, span.end, r);
      }
    }
  });
}

template <std::size_t C, bool kVector>
std::expected<void, image::ImageError> warp_perspective_entry(const image::Image<std::uint8_t, C>& src,
                                                              image::Image<std::uint8_t, C>& dst,
                                                              const std::array<float, 9>& m) {
  // Inverting first means a singular matrix is reported even for an empty destination, and before
  // any pixel changes.
  auto inv = inverse_perspective_matrix(m);
  if (!inv) return std::unexpected(inv.error());
  if (dst.width() == 0 || dst.height() == 0) return {};
  warp_perspective_impl<C, kVector>(src, dst, *inv);
  return {};
}

}  // namespace

std::expected<std::array<float, 9>, image::ImageError> inverse_perspective_matrix(const std::array<float, 9>& m) {
  const float c00 = m[4] * m[8] - m[7] * m[5];
  const float c01 = m[3] * m[8] - m[6] * m[5];
  const float c02 = m[3] * m[7] - m[4] * m[6];
  const float det = m[2] * c02 + (m[0] * c00 - m[1] * c01);
  const float m88 = m[8] * m[8];
  // Scaling the whole matrix by s multiplies both the determinant and |m8|^3 by |s|^3 in
  // magnitude, so the ratio does not depend on the homography's scale: diag(2, 2, 2) gives 8 / (4
  // * 2) = 1. When m8 is close to zero the plain determinant is tested instead.
  const float t = m88 > 1.1920929e-7f ? det / (m88 * std::fabs(m[8])) : det;
  // A NaN passes this test and makes the whole inverse NaN; perspective_cell then rejects every
  // column and the output is zero.
  if (std::fabs(t) < 1e-10f) return std::unexpected(image::ImageError::singular_matrix());
  const float r = 1.0f / det;
  // Transposed cofactors over the determinant, with the signs folded into the operand order. A
  // shift by (5, 7) has determinant 1 and yields -5 and -7 in entries 2 and 5.
  return std::array<float, 9>{
      c00 * r, (m[7] * m[2] - m[8] * m[1]) * r, (m[5] * m[1] - m[4] * m[2]) * r,
      (m[6] * m[5] - m[8] * m[3]) * r, (m[0] * m[8] - m[2] * m[6]) * r, (m[2] * m[3] - m[0] * m[5]) * r,
      c02 * r, (m[1] * m[6] - m[0] * m[7]) * r, (m[0] * m[4] - m[1] * m[3]) * r,
  };
}

template <std::size_t C>
std::expected<void, image::ImageError> warp_perspective_u8(const image::Image<std::uint8_t, C>& src,
                                                           image::Image<std::uint8_t, C>& dst,
                                                           const std::array<float, 9>& m) {
  return warp_perspective_entry<C, true>(src, dst, m);
}

template <std::size_t C>
std::expected<void, image::ImageError> warp_perspective_u8_scalar(const image::Image<std::uint8_t, C>& src,
                                                                  image::Image<std::uint8_t, C>& dst,
                                                                  const std::array<float, 9>& m) {
  return warp_perspective_entry<C, false>(src, dst, m);
}

#define MIVRA_WARP_PERSPECTIVE(C)                                                                              \
  template std::expected<void, image::ImageError> warp_perspective_u8<C>(                                     \
      const image::Image<std::uint8_t, C>&, image::Image<std::uint8_t, C>&, const std::array<float, 9>&);     \
  template std::expected<void, image::ImageError> warp_perspective_u8_scalar<C>(                              \
      const image::Image<std::uint8_t, C>&, image::Image<std::uint8_t, C>&, const std::array<float, 9>&);
MIVRA_WARP_PERSPECTIVE(1)
MIVRA_WARP_PERSPECTIVE(3)
MIVRA_WARP_PERSPECTIVE(4)
#undef MIVRA_WARP_PERSPECTIVE

}  // namespace mivra::imgproc::warp
