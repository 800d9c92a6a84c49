// The 128-value SIFT descriptor (OpenCV's calcSIFTDescriptor): a 4 x 4 grid of
// 8-bin orientation histograms in a window turned to the keypoint's angle,
// trilinear spreading, clipping at 0.2, scaling to whole numbers 0..255.
#pragma once

#include <cstddef>
#include <vector>

#include "mivra/features/sift/orient.hpp"

namespace mivra::features::sift {

inline constexpr std::size_t kDescriptorSize = 128;

// Sample buffers one worker reuses from keypoint to keypoint.
struct DescriptorScratch {
  std::vector<float> dx, dy, rbin, cbin, weight, mag, ang;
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
}  // namespace detail

}  // namespace mivra::features::sift
