// Vector body of copy_row_vector.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/simd/copy_row_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/cache_control.h>
#include <hwy/highway.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/simd/copy_row.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The stores in the middle of the row are aligned to the destination, so
// that none straddles two cache lines (at 1080p, rows starting 16 bytes past
// a line boundary took about 5-8 % longer). The bytes before the first
// aligned one and after the last whole aligned vector are written by one
// unaligned vector each, over bytes the aligned stores write again with the
// same values (a memcpy call for each made about 2 % of the instructions of
// a 1080p vertical flip); rows shorter than a vector take memcpy.
// With `next` set, each 64-byte step also prefetches the same bytes of the
// row at `next` (n bytes long as well).
void CopyRowPrefetching(const std::uint8_t* HWY_RESTRICT in, std::uint8_t* HWY_RESTRICT out, std::size_t n,
                        const std::uint8_t* next) {
  const hn::ScalableTag<std::uint8_t> d;
  const std::size_t lanes = hn::Lanes(d);
  if (n < lanes) {
    copy_row_scalar(in, out, n);
    return;
  }
  const std::size_t head = (lanes - reinterpret_cast<std::uintptr_t>(out) % lanes) % lanes;
  if (head != 0) hn::StoreU(hn::LoadU(d, in), d, out);
  std::size_t i = head;
  constexpr std::size_t kLine = 64;
  if (next != nullptr && lanes <= kLine) {
    for (; i + kLine <= n; i += kLine) {
      hwy::Prefetch(next + i);
      for (std::size_t k = 0; k < kLine; k += lanes) hn::Store(hn::LoadU(d, in + i + k), d, out + i + k);
    }
  }
  for (; i + lanes <= n; i += lanes) hn::Store(hn::LoadU(d, in + i), d, out + i);
  if (i < n) hn::StoreU(hn::LoadU(d, in + n - lanes), d, out + n - lanes);
}

void CopyRow(const std::uint8_t* HWY_RESTRICT in, std::uint8_t* HWY_RESTRICT out, std::size_t n) {
  CopyRowPrefetching(in, out, n, nullptr);
}

void CopyRows(const std::uint8_t* in, std::ptrdiff_t in_stride, std::uint8_t* out, std::ptrdiff_t out_stride,
              std::size_t n, std::size_t rows) {
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint8_t* next = r + 1 < rows ? in + in_stride : nullptr;
    CopyRowPrefetching(in, out, n, next);
    in = next;
    out += r + 1 < rows ? out_stride : 0;
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::simd {

HWY_EXPORT(CopyRow);
HWY_EXPORT(CopyRows);

void copy_row_vector(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(CopyRow)(in, out, n);
}

void copy_rows(const std::uint8_t* in, std::ptrdiff_t in_stride, std::uint8_t* out, std::ptrdiff_t out_stride,
               std::size_t n, std::size_t rows) {
  HWY_DYNAMIC_DISPATCH(CopyRows)(in, in_stride, out, out_stride, n, rows);
}

void copy_bytes(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  if (n < kParallelCopyBytes) {
    copy_row_scalar(in, out, n);
    return;
  }
  core::parallel_for_items((n + kCopyPieceBytes - 1) / kCopyPieceBytes, [&](std::size_t b, std::size_t e) {
    const std::size_t begin = b * kCopyPieceBytes, end = std::min(e * kCopyPieceBytes, n);
    copy_row_scalar(in + begin, out + begin, end - begin);
  });
}

}  // namespace mivra::imgproc::simd
#endif  // HWY_ONCE
