// Template bodies of backing.hpp.
#pragma once

namespace zorvane {

// Wraps a backing's pixels as a typed image without copying them, so the backing must outlive the
// result. The checks run in order: device memory is an internal failure, a wrong channel count
// comes back as an error value, and a refused write raises ValueError.
template <typename T, std::size_t C>
std::expected<mivra::image::Image<T, C>, mivra::image::ImageError> borrow_image(const Backing& backing,
                                                                                   std::size_t height,
                                                                                   std::size_t width,
                                                                                   std::size_t channels,
                                                                                   bool writable) {
  if (!backing.is_host()) {
    internal_failure(mivra::core::format(
        "borrow_image on a non-host backing (device_type={}); gate with ensure_host() first", backing.device_type()));
  }
  if (channels != C) return std::unexpected(mivra::image::ImageError::data_length_mismatch(channels, C));
  if (writable && backing.readonly()) value_err("image is read-only; pass a writeable image");
  // The length is in bytes: 640 by 480 with three float channels gives 3,686,400.
  const std::size_t len = width * height * C * sizeof(T);
  return mivra::image::Image<T, C>::from_resource({width, height},
                                                  host_view_resource(backing.data(), len, !writable || backing.readonly()));
}

}  // namespace zorvane
