// The morphology kernel with explicit row primitives, so that tests can run
// the scalar and the vector primitives on the same input.
#pragma once

#include "mivra/imgproc/morphology/ops.hpp"
#include "mivra/imgproc/morphology/rows.hpp"

namespace mivra::imgproc::morphology::detail {

// kernels = the minimum forms give erosion, the maximum forms dilation.
template <std::size_t C>
requires(C == 1 || C == 3 || C == 4) [[nodiscard]] std::expected<void, image::ImageError> morph(
    const image::Image<std::uint8_t, C>& src, image::Image<std::uint8_t, C>& dst, const StructuringElement& element,
    padding::PaddingMode mode, std::array<std::uint8_t, C> constant, const RowKernels& kernels);

}  // namespace mivra::imgproc::morphology::detail
