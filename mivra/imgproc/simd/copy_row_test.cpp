#include "mivra/imgproc/simd/copy_row.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace mivra::imgproc::simd
