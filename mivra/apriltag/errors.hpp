// AprilTagError: the one error type of the AprilTag library. message() is the
// text a Python caller finally reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "mivra/image/error.hpp"

namespace mivra::apriltag {

// A value type made through its static factories; the private constructor keeps callers from
// setting a kind without its arguments. Sizes and counts go into n_, a wrapped image library error
// into image_ and a free reason into text_. What a kind doesn't use stays at its default, so
// message() and the comparison see the same state for equal errors.
class AprilTagError {
 public:
  enum class Kind : std::uint8_t {
    ImageError = 0,
    TileMinMaxMismatch,
    ImageSmallerThanTile,
    ImageTooSmall,
    ImageTooLarge,
    TooManyCodes,
    NoTagFamilies,
    TooManyAllowedErrors,
    GrayModelCholeskyFailed,
    MaxHammingTooLarge,
    // A user-defined family whose tables cannot be decoded safely.
    InvalidTagFamily,
  };

  static AprilTagError image(image::ImageError e) {
    AprilTagError r(Kind::ImageError);
    r.image_ = std::move(e);
    return r;
  }
  static AprilTagError tile_min_max_mismatch() { return AprilTagError(Kind::TileMinMaxMismatch); }
  static AprilTagError image_smaller_than_tile() { return AprilTagError(Kind::ImageSmallerThanTile); }
  static AprilTagError image_too_small(std::size_t w, std::size_t h, std::size_t min_w, std::size_t min_h) {
    return sizes(Kind::ImageTooSmall, w, h, min_w, min_h);
  }
  // The limits follow the actual size, in the slot order that message() prints.
  static AprilTagError image_too_large(std::size_t w, std::size_t h, std::size_t max_w, std::size_t max_pixels) {
    return sizes(Kind::ImageTooLarge, w, h, max_w, max_pixels);
  }
  static AprilTagError too_many_codes(std::size_t count) { return sizes(Kind::TooManyCodes, count); }
  static AprilTagError no_tag_families() { return AprilTagError(Kind::NoTagFamilies); }
  static AprilTagError too_many_allowed_errors(std::uint8_t v) { return sizes(Kind::TooManyAllowedErrors, v); }
  static AprilTagError gray_model_cholesky_failed() { return AprilTagError(Kind::GrayModelCholeskyFailed); }
  static AprilTagError max_hamming_too_large(std::uint8_t max_hamming, std::uint8_t min_hamming, std::uint8_t safe) {
    return sizes(Kind::MaxHammingTooLarge, max_hamming, min_hamming, safe);
  }
  static AprilTagError invalid_tag_family(std::string reason) {
    AprilTagError r(Kind::InvalidTagFamily);
    r.text_ = std::move(reason);
    return r;
  }

  Kind kind() const { return kind_; }
  // i must be from 0 to 3; slots that the kind doesn't use read 0.
  std::size_t size_arg(int i) const { return n_[i]; }
  const image::ImageError& image_error() const { return image_; }
  std::string message() const;

  // Compares the kind, the four numbers, the image error and the text, so two errors of one kind
  // with different sizes are unequal.
  friend bool operator==(const AprilTagError&, const AprilTagError&) = default;

 private:
  explicit AprilTagError(Kind kind) : kind_(kind) {}
  // Arguments left out become 0, and the 8-bit values of some factories widen to size_t.
  static AprilTagError sizes(Kind kind, std::size_t a, std::size_t b = 0, std::size_t c = 0, std::size_t d = 0) {
    AprilTagError r(kind);
    r.n_[0] = a;
    r.n_[1] = b;
    r.n_[2] = c;
    r.n_[3] = d;
    return r;
  }

  Kind kind_;
  std::size_t n_[4] = {0, 0, 0, 0};
  // Only a filler until image() replaces it; it means something only when the kind is ImageError.
  image::ImageError image_ = image::ImageError::cast_failed();
  std::string text_;
};

}  // namespace mivra::apriltag
