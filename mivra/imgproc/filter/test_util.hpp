// Helpers shared by the filter tests: blank images and pixel copies, beside the
// shared seeded images and per-target runner of mivra/testing.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "mivra/image/image.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::filter::testing {

using mivra::testing::expect_thread_invariant;
using mivra::testing::for_each_simd_target;
using mivra::testing::random_image;

template <std::size_t C, typename T = std::uint8_t>
image::Image<T, C> blank(image::ImageSize size, std::type_identity_t<T> fill = T{}) {
  return image::Image<T, C>::from_size_val(size, fill).value();
}

template <typename T, std::size_t C>
std::vector<T> pixels(const image::Image<T, C>& img) {
  const auto s = img.as_slice();
  return {s.begin(), s.end()};
}

}  // namespace mivra::imgproc::filter::testing
