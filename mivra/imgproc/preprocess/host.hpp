// The host (CPU) path of the camera preprocessor: where the resized frame
// lands in the output (stretch or letterbox), the per-channel constants, and
// the run that writes the three normalised planes of a [1, 3, H, W] output
// from an interleaved RGB, BGR, RGBA or BGRA frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "mivra/imgproc/preprocess/preprocess.hpp"

namespace mivra::imgproc::preprocess {

// The resized frame occupies columns [pad_x, pad_x + width) and rows
// [pad_y, pad_y + height) of the output.
struct Placement {
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t pad_x = 0;
  std::size_t pad_y = 0;
  bool letterboxed = false;  // some output pixel is padding
};

// Stretch: the whole output. Letterbox (out_w, out_h >= 1): the scale
// s = min(out_w / src_w, out_h / src_h) in f32 (a NaN quotient ignored), the
// sizes round(s * src) in f32 rounded half away from zero and clamped to
// [1, out], centred with the odd pixel of padding on the right / bottom.
Placement place(FitMode fit, std::size_t src_w, std::size_t src_h, std::size_t out_w, std::size_t out_h);

// scale_c = inv_std_c / 255, bias_c = -(mean_c * inv_std_c), and the padding
// value pad_c = bias_c + scale_c * pad_value, each step rounded to f32.
struct NormConstants {
  std::array<float, 3> scale;
  std::array<float, 3> bias;
  std::array<float, 3> pad;
};
NormConstants norm_constants(const PreprocessConfig& config);

// Interleaved channels of a format on the host path: 3 for Rgb8 and Bgr8, 4
// for Rgba8 and Bgra8, 0 for the formats without a host kernel.
std::size_t host_channels(SourceFormat format);

// Writes all 3 * out_w * out_h values of `out` (three planes in the frame's
// channel order; an alpha channel is dropped) from `frame`, which holds
// width * height * host_channels(format) bytes. The sampling selects the
// fused kernels (3 channels) or the 8-bit resize plus normalisation
// (4 channels). An empty output writes nothing. Errors: a format without host
// kernel (UnsupportedChannelCount), wrong buffer lengths, and for 4 channels a
// frame below 1x1 (2x2 for bilinear), as the Image error
// "Invalid image size (w, h) mismatch (m, m)".
[[nodiscard]] std::expected<void, PreprocessError> run_host(const PreprocessConfig& config,
                                                            std::span<const std::uint8_t> frame, std::size_t width,
                                                            std::size_t height, std::span<float> out,
                                                            std::size_t out_w, std::size_t out_h);

}  // namespace mivra::imgproc::preprocess
