#include "mivra/imgproc/morphology/kernels.hpp"

#include "mivra/core/checked.hpp"

namespace mivra::imgproc::morphology {

namespace {

std::expected<StructuringElement, image::ImageError> empty_element(std::size_t width, std::size_t height) {
  const auto cells = core::checked_mul(width, height);
  if (!cells) {
    return std::unexpected(image::ImageError::tensor(tensor::TensorError::shape_overflow({height, width})));
  }
  return StructuringElement{width, height, core::SizedVector<std::uint8_t>(*cells, 0)};
}

}  // namespace

std::expected<StructuringElement, image::ImageError> box_kernel(std::size_t n) {
  auto e = empty_element(n, n);
  if (e) std::fill(e->mask.begin(), e->mask.end(), std::uint8_t{1});
  return e;
}

std::expected<StructuringElement, image::ImageError> cross_kernel(std::size_t n) {
  auto e = empty_element(n, n);
  if (!e || n == 0) return e;
  const std::size_t mid = n / 2;
  for (std::size_t i = 0; i < n; ++i) {
    e->mask[mid * n + i] = 1;
    e->mask[i * n + mid] = 1;
  }
  return e;
}

std::expected<StructuringElement, image::ImageError> ellipse_kernel(std::size_t width, std::size_t height) {
  auto e = empty_element(width, height);
  if (!e) return e;
  const float a = static_cast<float>(width) / 2.0f;
  const float b = static_cast<float>(height) / 2.0f;
  const float a2 = a * a, b2 = b * b;
  for (std::size_t i = 0; i < height; ++i) {
    float t = static_cast<float>(i) - b;
    t = t * t;
    t = t / b2;
    for (std::size_t j = 0; j < width; ++j) {
      float u = static_cast<float>(j) - a;
      u = u * u;
      u = u / a2;
      if (t + u <= 1.0f) e->mask[i * width + j] = 1;
    }
  }
  return e;
}

}  // namespace mivra::imgproc::morphology
