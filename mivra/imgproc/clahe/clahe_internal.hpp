// CLAHE with an explicit blend row, so that tests can compare the scalar and
// the vector blends.
#pragma once

#include "mivra/imgproc/clahe/clahe.hpp"
#include "mivra/imgproc/clahe/clahe_rows.hpp"

namespace mivra::imgproc::clahe::detail {

[[nodiscard]] std::expected<void, image::ImageError> clahe_with(const image::Image<std::uint8_t, 1>& src,
                                                                image::Image<std::uint8_t, 1>& dst, std::size_t tiles_x,
                                                                std::size_t tiles_y, double clip_limit, BlendRun blend);

}  // namespace mivra::imgproc::clahe::detail
