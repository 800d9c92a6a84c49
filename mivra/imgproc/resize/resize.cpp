/*
 * Picks a resize kernel from the mode and the sizes, after settling empty images so that the
 * kernels get non-zero sizes. Lanczos, Bicubic and Nearest return from inside the switch; only
 * Bilinear goes on to the choice between halving, doubling and the general kernel.
 */
#include "mivra/imgproc/resize/resize.hpp"

#include "mivra/imgproc/resize/bilinear.hpp"
#include "mivra/imgproc/resize/nearest.hpp"
#include "mivra/imgproc/resize/exact_2x.hpp"
#include "mivra/imgproc/resize/separable.hpp"

namespace mivra::imgproc::resize {

std::expected<void, image::ImageError> resize_fast_u8_aa(const image::Image<std::uint8_t, 3>& src,
                                                         image::Image<std::uint8_t, 3>& dst,
                                                         image::InterpolationMode mode, bool antialias) {
  using image::InterpolationMode;
  const std::size_t sw = src.width(), sh = src.height(), dw = dst.width(), dh = dst.height();
  // Tested before the source, so 0x0 to 0x3 succeeds although its source is empty too.
  if (dw == 0 || dh == 0) return {};
  if (sw == 0 || sh == 0) return std::unexpected(image::ImageError::invalid_image_size(sw, sh, 1, 1));
  const std::uint8_t* s = src.as_slice().data();
  std::uint8_t* d = dst.as_slice_mut().data();
  switch (mode) {
    case InterpolationMode::Lanczos:
    case InterpolationMode::Bicubic:
      resize_separable_u8<3>(s, sw, sh, d, dw, dh, mode == InterpolationMode::Lanczos, antialias);
      return {};
    case InterpolationMode::Nearest:
      resize_nearest_u8<3>(s, sw, sh, d, dw, dh);
      return {};
    case InterpolationMode::Bilinear:
      break;
  }
  const bool big_enough = sw >= 2 && sh >= 2;
  // Both axes must match exactly: 301 to 150 columns takes the general kernel, as 2 * 150 is 300.
  if (big_enough && sw == 2 * dw && sh == 2 * dh) {
    box_halve_rgb_u8(s, sw, sh, d);
  } else if (big_enough && dw / 2 == sw && dw % 2 == 0 && dh / 2 == sh && dh % 2 == 0) {
    bilinear_double_rgb_u8(s, d, sw, sh);
  } else if (!big_enough) {
    return std::unexpected(image::ImageError::invalid_image_size(sw, sh, 2, 2));
  } else {
    resize_bilinear_u8_nch<3>(s, sw, sh, d, dw, dh);
  }
  return {};
}

}  // namespace mivra::imgproc::resize
