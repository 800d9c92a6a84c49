// SIFT orientation assignment: the 36-bin gradient-orientation histogram of a
// keypoint's neighbourhood, smoothed, with one orientation per peak at or
// above 80 % of the highest bin (OpenCV's calcOrientationHist).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mivra/features/sift/detect.hpp"

namespace mivra::features::sift {

struct OrientedKeypoint {
  float x, y, size, response;
  std::int32_t packed_octave;
  float angle;  // degrees in [0, 360)
};

// Sample buffers one worker reuses from keypoint to keypoint.
struct OrientScratch {
  std::vector<float> dx, dy, weight, mag, ang;
};

// Appends the orientations of `kp` to `out`, in ascending bin order of their
// peaks; `g` is the Gaussian layer (w x h) of the keypoint's octave and layer.
void assign_orientations(const RawKeypoint& kp, const float* g, std::size_t w, std::size_t h, OrientScratch& scratch,
                         std::vector<OrientedKeypoint>& out);

}  // namespace mivra::features::sift
