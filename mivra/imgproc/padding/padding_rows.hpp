// Row kernels of the padding: the side bytes of a padded row, gathered from its
// source row by a per-call plan, and the copy of the row's middle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <vector>

#include "mivra/image/error.hpp"
#include "mivra/image/image.hpp"
#include "mivra/imgproc/padding/padding.hpp"
#include "mivra/imgproc/simd/copy_row.hpp"

namespace mivra::imgproc::padding::detail {

// Bytes per gather block and per source window of a block.
inline constexpr std::size_t kBlockBytes = 16;
inline constexpr std::size_t kWindowBytes = 32;
// Window start of a block whose source bytes spread over more than a window.
inline constexpr std::size_t kNoWindow = static_cast<std::size_t>(-1);

// How one side of every padded row is picked from its source row: side byte k
// is row[from[k]]. For each whole block of kBlockBytes side bytes, window[b]
// is the first byte of a kWindowBytes range of the row holding all of its
// source bytes (kNoWindow if none does), and tables holds 2 * kBlockBytes
// bytes per block: the offset of side byte k in the window's first half, then
// in its second half, 0x80 where the byte lies in the other half.
struct SidePlan {
  std::vector<std::size_t> from;
  std::vector<std::size_t> window;
  std::vector<std::uint8_t> tables;
};

// The plan for side bytes taken from the given source bytes of rows of
// row_bytes bytes (every from[k] < row_bytes).
SidePlan make_side_plan(std::vector<std::size_t> from, std::size_t row_bytes);

// out[k] = row[plan.from[k]] for every side byte.
inline void side_row_scalar(const std::uint8_t* row, const SidePlan& plan, std::uint8_t* out) {
  const std::size_t n = plan.from.size();
  for (std::size_t k = 0; k < n; ++k) out[k] = row[plan.from[k]];
}

using simd::copy_row_scalar;
using simd::copy_row_vector;

void side_row_vector(const std::uint8_t* row, const SidePlan& plan, std::uint8_t* out);

struct RowKernels {
  void (*side)(const std::uint8_t*, const SidePlan&, std::uint8_t*);
  void (*copy)(const std::uint8_t*, std::uint8_t*, std::size_t);
};
inline constexpr RowKernels kScalarKernels{side_row_scalar, copy_row_scalar};
inline constexpr RowKernels kVectorKernels{side_row_vector, copy_row_vector};

// spatial_padding with explicit row kernels.
template <std::size_t C>
  requires(C == 1 || C == 3 || C == 4)
std::expected<void, image::ImageError> spatial_padding_with(const image::Image<std::uint8_t, C>& src,
                                                            image::Image<std::uint8_t, C>& dst, BorderSizes borders,
                                                            PaddingMode mode, std::array<std::uint8_t, C> value,
                                                            const RowKernels& kernels);

}  // namespace mivra::imgproc::padding::detail
