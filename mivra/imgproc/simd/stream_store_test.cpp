#include "mivra/imgproc/simd/stream_store.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace mivra::imgproc::simd {
namespace {

TEST(StreamStore, AlignedStart) {
  struct Case {
    std::uintptr_t address;
    std::size_t stride, align, first, want;
  };
  const Case cases[] = {
      {0x1000, 12, 64, 0, 0},           // aligned already
      {0x1000, 12, 64, 1, 16},          // ... but past `first`: the next pixel whose vector lines up
      {0x1010, 12, 64, 0, 4},           // a NumPy buffer 16 bytes past a line: 16 + 48
      {0x1004, 12, 64, 0, 5},           // 4 + 60
      {0x1004, 4, 64, 0, 15},           // gray floats: 4 + 60
      {0x1001, 3, 32, 0, 21},           // 3-byte pixels reach every byte: 1 + 63
      {0x1002, 3, 32, 1, 10},           // 2 + 30
      {0x1004, 4, 32, 2, 7},            // RGBA after two scalar pixels: 4 + 28
      {0x1002, 4, 32, 0, kNeverAligned},  // 4-byte pixels from an address that is not a multiple of 4
      {0x1001, 12, 64, 0, kNeverAligned},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(aligned_start(reinterpret_cast<const void*>(c.address), c.stride, c.align, c.first), c.want)
        << std::hex << c.address << std::dec << " stride " << c.stride << " align " << c.align << " first " << c.first;
  }
}

TEST(StreamStore, ThresholdByThreads) {
  const std::size_t t = stream_threshold();
  ASSERT_GT(t, 0u);
  EXPECT_FALSE(streams_output(t - 1, 1));
  EXPECT_TRUE(streams_output(t, 1));
  EXPECT_FALSE(streams_output(t, 16));
  EXPECT_FALSE(streams_output(kParallelStreamFactor * t - 1, 2));
  EXPECT_TRUE(streams_output(kParallelStreamFactor * t, 2));
}

}  // namespace
}  // namespace mivra::imgproc::simd
