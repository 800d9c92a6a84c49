/*
 * Tones a float RGB image by checking the sizes and then passing the whole pixel buffer to the
 * shared affine matrix kernel.
 */
#include "mivra/imgproc/color/sepia.hpp"

#include "mivra/imgproc/color/kernel_common.hpp"

namespace mivra::imgproc::color::sepia {

std::expected<void, image::ImageError> sepia_from_rgb_f32(const image::Image<float, 3>& src,
                                                          image::Image<float, 3>& dst) {
  // Must come first: the kernel gets only src's pixel count and would write past a smaller dst.
  if (auto ok = check_same_size(src, dst); !ok) return ok;
  // The matrix kernel splits large images into strips itself.
  matrix::matrix3_affine_f32(src.as_slice().data(), dst.as_slice_mut().data(), src.width() * src.height(),
                             kSepiaParams);
  return {};
}

}  // namespace mivra::imgproc::color::sepia
