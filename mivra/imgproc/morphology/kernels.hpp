// Structuring elements of grey-level erosion and dilation: a height x width
// mask of bytes, 1 for a member cell and 0 for a non-member, row-major. The
// element is anchored at its cell (height / 2, width / 2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "mivra/core/malloc_allocator.hpp"
#include "mivra/image/error.hpp"
#include "mivra/imgproc/padding/padding.hpp"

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

// ---- elements larger than their image ---------------------------------------------------
//
// Under a border mode, an element side of more than 2n + 1 cells over an
// image side of n pixels reads no pixel that a side of 2n + 1 cells does not:
// offsets from the anchor beyond +-n read the border row (constant, replicate),
// and the mirroring and wrapping modes repeat with a period of at most 2n.
// Folding every member cell onto the offset of 2n + 1 that reads the same
// source row (column) for every output row (column) gives an element whose
// erosion and dilation of that image are the same bytes (a minimum or maximum
// over the same samples), with work and memory bounded by the image.

enum class ElementShape : std::uint8_t { Box, Cross, Ellipse };

// The element `shape` of height x width (box and cross: square) as it acts on
// an image of image_height x image_width under `mode`: the element itself
// when neither side exceeds 2 * image side + 1, else folded as above, built
// without the full element (sides up to 2^64 - 1). An image without pixels
// gets an element without cells (nothing reads it). Fails like box_kernel when
// an unfolded element cannot be sized.
[[nodiscard]] std::expected<StructuringElement, image::ImageError> element_for_image(
    ElementShape shape, std::size_t height, std::size_t width, std::size_t image_height, std::size_t image_width,
    padding::PaddingMode mode);

// `element` folded for an image of image_height x image_width under `mode`;
// nothing when no side exceeds 2 * image side + 1.
[[nodiscard]] std::optional<StructuringElement> fold_element(const StructuringElement& element,
                                                             std::size_t image_height, std::size_t image_width,
                                                             padding::PaddingMode mode);

}  // namespace mivra::imgproc::morphology
