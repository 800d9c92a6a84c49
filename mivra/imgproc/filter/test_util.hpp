// Helpers shared by the filter tests: seeded random images, blank images and
// the per-target runner of the resize tests.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "mivra/image/image.hpp"
#include "mivra/imgproc/resize/test_util.hpp"

namespace mivra::imgproc::filter::testing {

using resize::testing::for_each_target;

template <std::size_t C, typename T = std::uint8_t>
image::Image<T, C> blank(image::ImageSize size, std::type_identity_t<T> fill = T{}) {
  return image::Image<T, C>::from_size_val(size, fill).value();
}

template <std::size_t C>
image::Image<std::uint8_t, C> random_image(std::size_t w, std::size_t h, std::uint32_t seed) {
  return image::Image<std::uint8_t, C>::new_({w, h}, resize::testing::random_bytes(w * h * C, seed)).value();
}

template <typename T, std::size_t C>
std::vector<T> pixels(const image::Image<T, C>& img) {
  const auto s = img.as_slice();
  return {s.begin(), s.end()};
}

}  // namespace mivra::imgproc::filter::testing
