// The 128-value SIFT descriptor (OpenCV's calcSIFTDescriptor): a 4 x 4 grid of
// 8-bin orientation histograms in a window turned to the keypoint's angle,
// trilinear spreading, clipping at 0.2, scaling to whole numbers 0..255.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mivra/features/sift/orient.hpp"

namespace mivra::features::sift {

inline constexpr std::size_t kDescriptorSize = 128;

// Sample buffers one worker reuses from keypoint to keypoint.
struct DescriptorScratch {
  std::vector<float> dx, dy, rbin, cbin, weight, mag, ang;
  std::vector<std::int32_t> bin;
  std::vector<float> parts;
};

// Writes the descriptor of `kp` (octave `octave`) into out[0..128); `g` is the
// Gaussian layer (w x h) of its octave and layer.
void compute_descriptor(const OrientedKeypoint& kp, std::size_t octave, const float* g, std::size_t w, std::size_t h,
                        DescriptorScratch& scratch, float* out);

namespace detail {
// Fills the scratch's dx, dy, rbin, cbin and weight-argument buffers with the
// samples of the descriptor window, rows ascending and columns ascending, and
// returns the window's rotation (360 - angle, 0 for a full turn). Each row is
// scanned only over the columns where the bin coordinates can be inside,
// unless `whole_rows` is set; the samples are the same either way.
float gather_descriptor_samples(const OrientedKeypoint& kp, std::size_t octave, const float* g, std::size_t w,
                                std::size_t h, DescriptorScratch& scratch, bool whole_rows);

// One row i of the descriptor window: the image row y = pty + i (rows y - 1
// and y + 1 exist), its stride, the keypoint column and the rotation scaled by
// the histogram width.
struct SampleRow {
  const float* row;
  std::int64_t stride;
  std::int64_t ptx;
  float fi, cos_t, sin_t;
};
struct SampleOut {
  float *dx, *dy, *rbin, *cbin, *weight;
};

// Writes at out[n ..] the samples of columns j in [jlo, jhi] (x = ptx + j)
// whose bin coordinates lie in (-1, 4) and whose x lies in [1, W - 2], in
// column order, and returns the new count. The dispatched form needs every x
// of the interval in [1, W - 2] and |j| < 2^22.
std::size_t descriptor_row_samples_scalar(const SampleRow& row, std::int64_t jlo, std::int64_t jhi,
                                          const SampleOut& out, std::size_t n);
std::size_t descriptor_row_samples(const SampleRow& row, std::int64_t jlo, std::int64_t jhi, const SampleOut& out,
                                   std::size_t n);

// Histogram cell of samples [0, n) and their eight trilinear parts: bin[k] is
// the index of the cell below sample k's row, column and orientation bins
// (orientation (ang - ori) / 45 degrees, wrapped to 0 .. 7) in the padded
// 6 x 6 x 10 histogram, and parts[q * n + k] the share of mag * weight that
// goes to the neighbour q = 4 dr + 2 dc + do of that cell. A NaN bin
// coordinate counts as 0. The dispatched form gives the scalar values; the
// scalar form fills samples [begin, n) only.
void descriptor_bins(const float* rbin, const float* cbin, const float* ang, const float* mag, const float* weight,
                     float ori, std::size_t n, std::int32_t* bin, float* parts);
void descriptor_bins_scalar(const float* rbin, const float* cbin, const float* ang, const float* mag,
                            const float* weight, float ori, std::size_t begin, std::size_t n, std::int32_t* bin,
                            float* parts);

// Orientation bins per degree (8 over 360) in single precision.
inline constexpr float kBinsPerDegree = 0.022222223f;
}  // namespace detail

}  // namespace mivra::features::sift
