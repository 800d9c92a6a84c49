// Image<T, C>: an image of element type T (uint8_t, uint16_t, float) with C
// interleaved channels, stored as a Tensor<T, 3> of shape [height, width, C] and
// strides [width*C, C, 1]. Pixel (x, y), channel c is element (y*width + x)*C + c.
// An image owns its pixels or views pixels owned elsewhere; kernels cannot tell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "mivra/image/error.hpp"
#include "mivra/image/types.hpp"
#include "mivra/tensor/tensor.hpp"

namespace mivra::image {

// width*height*channels, 0 when any is 0, or a ShapeOverflow error.
[[nodiscard]] inline std::expected<std::size_t, ImageError> checked_len(const ImageSize& size, std::size_t channels) {
  if (size.width == 0 || size.height == 0 || channels == 0) return std::size_t{0};
  auto n = core::checked_product({size.width, size.height, channels});
  if (!n) {
    return std::unexpected(ImageError::tensor(tensor::TensorError::shape_overflow({size.height, size.width, channels})));
  }
  return *n;
}

template <typename T, std::size_t C>
class Image;

// InvalidImageSize(src w, src h, dst w, dst h) unless the two sizes agree: the
// common first check of kernels that write a destination of the source's size.
template <typename Ts, std::size_t Cs, typename Td, std::size_t Cd>
[[nodiscard]] std::expected<void, ImageError> check_same_size(const Image<Ts, Cs>& src, const Image<Td, Cd>& dst) {
  if (src.width() != dst.width() || src.height() != dst.height()) {
    return std::unexpected(ImageError::invalid_image_size(src.width(), src.height(), dst.width(), dst.height()));
  }
  return {};
}

template <typename T, std::size_t C>
class Image {
 public:
  using value_type = T;
  static constexpr std::size_t kChannels = C;
  using TensorType = tensor::Tensor<T, 3>;

  explicit Image(TensorType t) : tensor_(std::move(t)) {}

  // View of exactly width*height*C elements at `ptr`, owned elsewhere.
  [[nodiscard]] static std::expected<Image, ImageError> from_raw_parts(
      ImageSize size, const void* ptr, std::size_t len_bytes,
      tensor::AllocatorHandle allocator = tensor::host_alloc()) {
    auto t = TensorType::from_raw_parts({size.height, size.width, C}, ptr, len_bytes, std::move(allocator));
    if (!t) return std::unexpected(ImageError::tensor(t.error()));
    return from_tensor(std::move(*t));
  }

  // View over a resource the caller made (the Python layer's borrowed arrays).
  [[nodiscard]] static std::expected<Image, ImageError> from_resource(
      ImageSize size, std::unique_ptr<tensor::MemoryResource> resource,
      tensor::AllocatorHandle allocator = tensor::host_alloc()) {
    auto t = TensorType::from_resource({size.height, size.width, C}, std::move(resource), std::move(allocator));
    if (!t) return std::unexpected(ImageError::tensor(t.error()));
    return from_tensor(std::move(*t));
  }

  // Image that adopts `data` (exactly width*height*C elements).
  [[nodiscard]] static std::expected<Image, ImageError> new_in(ImageSize size, std::vector<T> data,
                                                               tensor::AllocatorHandle allocator) {
    auto n = checked_len(size, C);
    if (!n) return std::unexpected(n.error());
    if (data.size() != *n) return std::unexpected(ImageError::data_length_mismatch(data.size(), *n));
    auto t = TensorType::from_shape_vec_in({size.height, size.width, C}, std::move(data), std::move(allocator));
    if (!t) return std::unexpected(ImageError::tensor(t.error()));
    return Image(std::move(*t));
  }
  [[nodiscard]] static std::expected<Image, ImageError> new_(ImageSize size, std::vector<T> data) {
    return new_in(size, std::move(data), tensor::host_alloc());
  }

  // Owned image with every element set to `value` (zero-filled allocation).
  [[nodiscard]] static std::expected<Image, ImageError> from_size_val(ImageSize size, T value) {
    auto n = checked_len(size, C);
    if (!n) return std::unexpected(n.error());
    if (value == T{}) {
      return Image(TensorType::zeros_in({size.height, size.width, C}, tensor::host_alloc()));
    }
    return new_in(size, std::vector<T>(*n, value), tensor::host_alloc());
  }

  std::size_t width() const { return tensor_.shape()[1]; }
  std::size_t height() const { return tensor_.shape()[0]; }
  static constexpr std::size_t num_channels() { return C; }
  ImageSize size() const { return {width(), height()}; }
  // Elements per row (width * C).
  std::size_t row_stride() const { return width() * C; }
  std::size_t numel() const { return width() * height() * C; }

  std::span<const T> as_slice() const { return tensor_.storage().as_slice().first(numel()); }
  std::span<T> as_slice_mut() { return tensor_.storage().as_mut_slice().first(numel()); }
  const T* as_ptr() const { return tensor_.storage().as_ptr(); }
  T* as_mut_ptr() { return tensor_.storage().as_mut_ptr(); }
  const T* row(std::size_t y) const { return as_ptr() + y * row_stride(); }
  T* row_mut(std::size_t y) { return as_mut_ptr() + y * row_stride(); }

  const TensorType& tensor() const { return tensor_; }

 private:
  [[nodiscard]] static std::expected<Image, ImageError> from_tensor(TensorType t) {
    const auto& shape = t.shape();
    if (shape[2] != C) return std::unexpected(ImageError::data_length_mismatch(shape[2], C));
    auto n = tensor::element_count(shape);
    if (!n) {
      return std::unexpected(
          ImageError::tensor(tensor::TensorError::shape_overflow({shape[0], shape[1], shape[2]})));
    }
    const std::size_t found = t.storage().len_bytes() / sizeof(T);
    if (found != *n) return std::unexpected(ImageError::data_length_mismatch(found, *n));
    const auto& st = t.strides();
    if (st[0] != core::saturating_mul(shape[1], C) || st[1] != C || st[2] != 1) {
      return std::unexpected(ImageError::not_contiguous());
    }
    return Image(std::move(t));
  }

  TensorType tensor_;
};

}  // namespace mivra::image
