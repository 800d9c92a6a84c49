/*
 * Turns an image error into readable text by switching on its kind and filling in the values
 * stored with it. The payload members are shared between kinds, so the meaning of n_[0] or cs_[0]
 * depends on kind_ and must match what was stored when the error was made.
 */
#include "mivra/image/error.hpp"

#include "mivra/core/fmt.hpp"

namespace mivra::image {

std::string ImageError::message() const {
  using core::format;
  switch (kind_) {
    case Kind::IncompatiblePixelTypes: return "Incompatible pixel types";
    case Kind::DataNotInitialized: return "Image data is not initialized";
    case Kind::NotContiguous: return "Image data is not contiguous";
    // The wrapped tensor error supplies the whole text, so tensor_ must be set for this kind.
    case Kind::Tensor: return tensor_->message();
    case Kind::InvalidImageSize:
      // The four numbers form two pairs, (n_[0], n_[1]) against (n_[2], n_[3]); swapping the pairs
      // would reverse the reported mismatch.
      return format("Invalid image size ({}, {}) mismatch ({}, {})", n_[0], n_[1], n_[2], n_[3]);
    case Kind::DataLengthMismatch: return format("Data length ({}) does not match the image size ({})", n_[0], n_[1]);
    case Kind::CastFailed: return "Failed to cast image data";
    case Kind::ChannelIndexOutOfBounds: return format("Channel index {} is out of bounds {}", n_[0], n_[1]);
    case Kind::PixelOutOfBounds:
      return format("Pixel coordinate ({}, {}) is out of bounds ({}, {})", n_[0], n_[1], n_[2], n_[3]);
    case Kind::InvalidHistogramBins: return format("Invalid number of bins {}", n_[0]);
    case Kind::SingularMatrix: return "Cannot compute the determinant: matrix is singular";
    case Kind::InvalidKernelLength: return format("Invalid kernel length {} and {}", n_[0], n_[1]);
    case Kind::InvalidSigma: return format("Invalid sigma values {} and {}", f_[0], f_[1]);
    case Kind::UnsupportedChannelCount: return format("Unsupported channel count {}", n_[0]);
    case Kind::UnsupportedInterpolation:
      return format("Unsupported interpolation mode: {}", debug_name(interp_));
    case Kind::NoDirectConversion:
      // Order matters: cs_[0] is the space converted from and cs_[1] the one converted to.
      return format("no direct {}->{} color conversion; convert via Rgb", debug_name(cs_[0]), debug_name(cs_[1]));
    case Kind::ColorSpaceTagMismatch:
      return format("cannot recover DynImage tagged {} as {}", debug_name(cs_[0]), debug_name(cs_[1]));
    case Kind::HostOnlyOperation: return "operation not supported on device memory; copy to host first";
    case Kind::ResidencyMismatch: return "source and destination have different residency (host vs device)";
    case Kind::DeviceError: return format("CUDA error: {}", text_);
    case Kind::DeviceImageExpected:
      return "expected a device-resident image (upload with `to_cuda`, or allocate with `zeros_cuda`)";
    case Kind::DeviceMismatch:
      return "source and destination device images are on different CUDA devices; move both to one device";
    case Kind::PixelFormatMismatch:
      // The expected format is stored first and the actual one second.
      return format("pixel format mismatch: expected {}, got {}", debug_name(pf_[0]), debug_name(pf_[1]));
  }
  // Reached only if kind_ matches none of the cases, and then yields an empty string. With no
  // default label, compilers can warn when a new enumerator lacks a case.
  return {};
}

}  // namespace mivra::image
