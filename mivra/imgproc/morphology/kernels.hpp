// Structuring elements of grey-level erosion and dilation: a height x width
// mask of bytes, 1 for a member cell and 0 for a non-member, row-major. The
// element is anchored at its cell (height / 2, width / 2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "mivra/core/malloc_allocator.hpp"
#include "mivra/image/error.hpp"

namespace mivra::imgproc::morphology {

struct StructuringElement {
  std::size_t width = 0;
  std::size_t height = 0;
  core::SizedVector<std::uint8_t> mask;  // height * width bytes, cell (ky, kx) at ky * width + kx

  bool member(std::size_t ky, std::size_t kx) const { return mask[ky * width + kx] != 0; }
};

// An n x n element of members only. Fails with the tensor shape-overflow error
// when n * n does not fit a size.
[[nodiscard]] std::expected<StructuringElement, image::ImageError> box_kernel(std::size_t n);

// An n x n element whose middle row (n / 2) and middle column (n / 2) are
// members. Same failure as box_kernel.
[[nodiscard]] std::expected<StructuringElement, image::ImageError> cross_kernel(std::size_t n);

// A width x height ellipse centred on (width / 2, height / 2) in index units:
// cell (i, j) is a member when (i - b)^2 / b^2 + (j - a)^2 / a^2 <= 1 with
// a = width / 2 and b = height / 2, every step rounded to f32. Same failure as
// box_kernel.
[[nodiscard]] std::expected<StructuringElement, image::ImageError> ellipse_kernel(std::size_t width,
                                                                                  std::size_t height);

}  // namespace mivra::imgproc::morphology
