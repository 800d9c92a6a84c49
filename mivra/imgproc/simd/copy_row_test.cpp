#include "mivra/imgproc/simd/copy_row.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::simd {
namespace {

// Every destination offset within a cache line (the aligned head) and lengths
// around the vector widths in use; the byte after the row stays untouched.
TEST(CopyRow, VectorMatchesScalarOnEveryTarget) {
  const auto in = testing::random_bytes(1100, 3);
  testing::for_each_simd_target([&] {
    for (std::size_t offset = 0; offset < 64; ++offset) {
      for (std::size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 999}) {
        std::vector<std::uint8_t> got(n + 65, 0xEE), want(n + 65, 0xEE);
        copy_row_vector(in.data() + 1, got.data() + offset, n);
        copy_row_scalar(in.data() + 1, want.data() + offset, n);
        ASSERT_EQ(got, want) << "offset " << offset << ", n " << n;
      }
    }
  });
}

// Rows read downwards (a crop's window, gaps between the source rows) and
// upwards (a vertical flip), with lengths on both sides of the 64-byte
// prefetch step, into a destination that starts off a cache line; the gaps
// between destination rows stay untouched.
TEST(CopyRow, RowsMatchRowByRowScalarCopiesOnEveryTarget) {
  constexpr std::size_t kRows = 7;
  const auto in = testing::random_bytes(kRows * 300, 5);
  testing::for_each_simd_target([&] {
    for (std::size_t n : {0, 1, 63, 64, 65, 130, 257}) {
      for (bool upwards : {false, true}) {
        for (std::size_t rows : {std::size_t{1}, kRows}) {
          const std::size_t in_stride = n + 11, out_stride = n + 5;
          std::vector<std::uint8_t> got(rows * out_stride + 64, 0xEE), want = got;
          const std::uint8_t* first = in.data() + (upwards ? (rows - 1) * in_stride : 0) + 3;
          const auto step = upwards ? -static_cast<std::ptrdiff_t>(in_stride) : static_cast<std::ptrdiff_t>(in_stride);
          copy_rows(first, step, got.data() + 9, static_cast<std::ptrdiff_t>(out_stride), n, rows);
          for (std::size_t r = 0; r < rows; ++r) {
            copy_row_scalar(first + static_cast<std::ptrdiff_t>(r) * step, want.data() + 9 + r * out_stride, n);
          }
          ASSERT_EQ(got, want) << "n " << n << ", upwards " << upwards << ", rows " << rows;
        }
      }
    }
  });
}

// Sizes on both sides of the parallel threshold and of a piece's edge, from a
// source off any alignment; the result equals the input on one thread and at
// the default count.
TEST(CopyBytes, CopiesEveryByteSeriallyAndInPieces) {
  const std::size_t big = kParallelCopyBytes + 3 * kCopyPieceBytes + 77;
  ASSERT_GT(big, kParallelCopyBytes);
  const auto in = testing::random_bytes(big + 1, 7);
  const auto copy = [&](std::size_t n) {
    std::vector<std::uint8_t> out(n + 1, 0xEE);
    copy_bytes(in.data() + 1, out.data(), n);
    EXPECT_EQ(out[n], 0xEE) << n;
    out.pop_back();
    return out;
  };
  for (std::size_t n : {std::size_t{0}, std::size_t{5}, kParallelCopyBytes - 1, kParallelCopyBytes, big}) {
    ASSERT_TRUE(std::equal(in.begin() + 1, in.begin() + 1 + static_cast<std::ptrdiff_t>(n), copy(n).begin())) << n;
  }
  testing::expect_thread_invariant(big, kParallelCopyBytes - 1, [&] { return copy(big); });
}

}  // namespace
}  // namespace mivra::imgproc::simd
