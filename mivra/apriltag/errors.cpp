/*
 * Builds the text of an error from its kind and stored values. Each format string takes the n_
 * slots in the order in which the matching factory in the header filled them, so the two must be
 * changed together.
 */
#include "mivra/apriltag/errors.hpp"

#include "mivra/core/fmt.hpp"

namespace mivra::apriltag {

std::string AprilTagError::message() const {
  using core::format;
  switch (kind_) {
    // An error from the image library keeps its own text, with nothing added.
    case Kind::ImageError: return image_.message();
    case Kind::TileMinMaxMismatch: return "The source image dimensions do not match the TileMinMax dimensions";
    case Kind::ImageSmallerThanTile: return "The minimum image size should be tile_size x tile_size";
    case Kind::ImageTooSmall:
      return format("Image of size {}x{} is too small; at least {}x{} is required", n_[0], n_[1], n_[2], n_[3]);
    case Kind::ImageTooLarge:
      return format("Image of size {}x{} is too large; the maximum supported width is {} and at most {} pixels",
                    n_[0], n_[1], n_[2], n_[3]);
    case Kind::TooManyCodes: return format("Too many codes for u16 IDs: {}", n_[0]);
    case Kind::NoTagFamilies: return "At least one tag family must be configured for decoding";
    case Kind::TooManyAllowedErrors: return format("Allowed errors must be less than 4, got {}", n_[0]);
    case Kind::GrayModelCholeskyFailed: return "Cholesky decomposition failed for grayscale interpolation model";
    case Kind::MaxHammingTooLarge:
      return format("max_hamming {} exceeds safe limit for this tag family (min_hamming={}, max safe value is {})",
                    n_[0], n_[1], n_[2]);
    case Kind::InvalidTagFamily: return format("Invalid tag family: {}", text_);
  }
  // Reached only if kind_ holds no listed value. Having no default label lets compilers warn when
  // a new kind lacks a case.
  return {};
}

}  // namespace mivra::apriltag
