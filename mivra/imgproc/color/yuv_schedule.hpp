// Row scheduling shared by the YUV buffer decoders and encoders: frames below
// 2^20 pixels run on the calling thread, larger ones as one indexed parallel
// loop with one row (4:2:2) or row pair (4:2:0) per item. Items write disjoint
// rows, so the bytes never depend on the thread count.
#pragma once

#include <cstddef>

#include "mivra/core/parallel.hpp"

namespace mivra::imgproc::color::yuv::kernels {

inline constexpr std::size_t kSerialPixels = std::size_t{1} << 20;

template <typename F>
void for_each_row_item(std::size_t count, std::size_t pixels, F&& body) {
  if (pixels == 0) return;  // empty rows or no rows: nothing to write
  auto run = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) body(i);
  };
  if (pixels < kSerialPixels) {
    run(0, count);
  } else {
    core::parallel_for_items(count, run, 1);
  }
}

}  // namespace mivra::imgproc::color::yuv::kernels
