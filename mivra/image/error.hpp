// ImageError: the one error type of the image container and of every imaging
// kernel. message() is the text a Python caller finally reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "mivra/image/types.hpp"
#include "mivra/tensor/tensor.hpp"

namespace mivra::image {

// Carries one failure as a kind tag plus a few payload slots. The value constructor is private, so
// outside code builds errors through the static factories, which pick the kind and fill just the
// slots that kind uses. The remaining slots keep their fixed defaults, which lets the defaulted
// equality compare every field and still come down to kind and payload. Callers branch on kind()
// and read the payload back through the accessors.
class ImageError {
 public:
  // The values run from 0 in declaration order up to 22 for PixelFormatMismatch, so a new kind
  // placed anywhere but at the end renumbers those after it.
  enum class Kind : std::uint8_t {
    IncompatiblePixelTypes = 0,
    DataNotInitialized,
    NotContiguous,
    Tensor,
    InvalidImageSize,
    DataLengthMismatch,
    CastFailed,
    ChannelIndexOutOfBounds,
    PixelOutOfBounds,
    InvalidHistogramBins,
    SingularMatrix,
    InvalidKernelLength,
    InvalidSigma,
    UnsupportedChannelCount,
    UnsupportedInterpolation,
    NoDirectConversion,
    ColorSpaceTagMismatch,
    HostOnlyOperation,
    ResidencyMismatch,
    DeviceError,
    DeviceImageExpected,
    DeviceMismatch,
    PixelFormatMismatch,
  };

  static ImageError incompatible_pixel_types() { return ImageError(Kind::IncompatiblePixelTypes); }
  static ImageError data_not_initialized() { return ImageError(Kind::DataNotInitialized); }
  static ImageError not_contiguous() { return ImageError(Kind::NotContiguous); }
  // Sole factory that fills tensor_, so tensor_error() holds a value for Kind::Tensor and is empty
  // for the other kinds.
  static ImageError tensor(tensor::TensorError e) {
    ImageError r(Kind::Tensor);
    r.tensor_ = std::move(e);
    return r;
  }
  // check_same_size passes source width and height first, then destination width and height.
  static ImageError invalid_image_size(std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
    return sizes(Kind::InvalidImageSize, a, b, c, d);
  }
  // Both arguments are plain sizes, so the compiler cannot catch a swap: 25 elements found where
  // 24 are needed is (25, 24).
  static ImageError data_length_mismatch(std::size_t found, std::size_t required) {
    return sizes(Kind::DataLengthMismatch, found, required);
  }
  static ImageError cast_failed() { return ImageError(Kind::CastFailed); }
  static ImageError channel_index_out_of_bounds(std::size_t index, std::size_t channels) {
    return sizes(Kind::ChannelIndexOutOfBounds, index, channels);
  }
  static ImageError pixel_out_of_bounds(std::size_t x, std::size_t y, std::size_t w, std::size_t h) {
    return sizes(Kind::PixelOutOfBounds, x, y, w, h);
  }
  static ImageError invalid_histogram_bins(std::size_t bins) { return sizes(Kind::InvalidHistogramBins, bins); }
  static ImageError singular_matrix() { return ImageError(Kind::SingularMatrix); }
  static ImageError invalid_kernel_length(std::size_t a, std::size_t b) { return sizes(Kind::InvalidKernelLength, a, b); }
  // A NaN sigma makes the error unequal even to its own copy, because operator== compares these
  // floats by value; 0 and -0 compare equal there.
  static ImageError invalid_sigma(float a, float b) {
    ImageError r(Kind::InvalidSigma);
    r.f_[0] = a;
    r.f_[1] = b;
    return r;
  }
  static ImageError unsupported_channel_count(std::size_t c) { return sizes(Kind::UnsupportedChannelCount, c); }
  static ImageError unsupported_interpolation(InterpolationMode m) {
    ImageError r(Kind::UnsupportedInterpolation);
    r.interp_ = m;
    return r;
  }
  static ImageError no_direct_conversion(ColorSpace from, ColorSpace to) {
    ImageError r(Kind::NoDirectConversion);
    r.cs_[0] = from;
    r.cs_[1] = to;
    return r;
  }
  static ImageError color_space_tag_mismatch(ColorSpace tag, ColorSpace requested) {
    ImageError r(Kind::ColorSpaceTagMismatch);
    r.cs_[0] = tag;
    r.cs_[1] = requested;
    return r;
  }
  static ImageError host_only_operation() { return ImageError(Kind::HostOnlyOperation); }
  static ImageError residency_mismatch() { return ImageError(Kind::ResidencyMismatch); }
  static ImageError device_error(std::string text) {
    ImageError r(Kind::DeviceError);
    r.text_ = std::move(text);
    return r;
  }
  static ImageError device_image_expected() { return ImageError(Kind::DeviceImageExpected); }
  static ImageError device_mismatch() { return ImageError(Kind::DeviceMismatch); }
  static ImageError pixel_format_mismatch(PixelFormat expected, PixelFormat found) {
    ImageError r(Kind::PixelFormatMismatch);
    r.pf_[0] = expected;
    r.pf_[1] = found;
    return r;
  }

  Kind kind() const { return kind_; }
  // Size payloads in declaration order (InvalidImageSize, DataLengthMismatch, ...).
  std::size_t size_arg(int i) const { return n_[i]; }
  const std::optional<tensor::TensorError>& tensor_error() const { return tensor_; }

  std::string message() const;

  friend bool operator==(const ImageError&, const ImageError&) = default;

 private:
  explicit ImageError(Kind kind) : kind_(kind) {}
  // Arguments a kind does not have stay 0, so size_arg(2) of a DataLengthMismatch reads 0.
  static ImageError sizes(Kind kind, std::size_t a, std::size_t b = 0, std::size_t c = 0, std::size_t d = 0) {
    ImageError r(kind);
    r.n_[0] = a;
    r.n_[1] = b;
    r.n_[2] = c;
    r.n_[3] = d;
    return r;
  }

  Kind kind_;
  // size_arg indexes this array directly, so its argument must be 0 to 3.
  std::size_t n_[4] = {0, 0, 0, 0};
  float f_[2] = {0, 0};
  InterpolationMode interp_ = InterpolationMode::Bilinear;
  // Rgb is only a filler here: the pair carries meaning when kind() is NoDirectConversion or
  // ColorSpaceTagMismatch.
  ColorSpace cs_[2] = {ColorSpace::Rgb, ColorSpace::Rgb};
  PixelFormat pf_[2] = {PixelFormat::U8, PixelFormat::U8};
  std::string text_;
  std::optional<tensor::TensorError> tensor_;
};

}  // namespace mivra::image
