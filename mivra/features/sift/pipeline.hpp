// SIFT end to end on one single-channel float image (values 0..255): the
// scale space, extrema, orientations, duplicate removal, best-n selection and
// descriptors, with keypoints shaped like OpenCV's cv2.KeyPoint. A caller-owned
// workspace keeps the scale-space planes between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "mivra/features/sift/params.hpp"

namespace mivra::features::sift {

// A returned keypoint, in input-image pixels. packed_octave is OpenCV's
// KeyPoint.octave: byte 0 the octave as a two's-complement byte (255 = -1, the
// upsampled base), byte 1 the layer, bits 16 and up round((xi + 0.5) * 255).
struct PackedKeypoint {
  float x, y, size, angle, response;
  std::int32_t packed_octave;
};

// Scale-space planes reused between calls; nothing else carries over.
struct SiftWorkspace {
  std::vector<float> base;                            // P values
  std::vector<float> second;                          // P values, scratch of every horizontal pass
  std::vector<std::vector<std::vector<float>>> gauss; // per octave, n + 3 layers of max(16, P >> 2o)
  std::vector<float> dog;                             // P * (n + 2)
  std::size_t p = 0;                                  // base-image pixel count the buffers are sized for
};

struct SiftResult {
  std::vector<PackedKeypoint> keypoints;
  std::vector<float> descriptors;  // 128 per keypoint, row i for keypoint i
};

// Runs SIFT on the first w * h values of `src`. Returns InvalidConfig or
// SourceTooSmall errors before touching the workspace. max_octaves =
// SIZE_MAX means unlimited; fast_descriptor selects the folded horizontal blur.
// Throws std::bad_alloc when the planes cannot be allocated.
[[nodiscard]] std::expected<SiftResult, SiftConfigError> detect_and_compute(SiftWorkspace& ws,
                                                                            std::span<const float> src, std::size_t w,
                                                                            std::size_t h, const SiftConfig& cfg,
                                                                            bool no_upsample, std::size_t max_octaves,
                                                                            bool fast_descriptor);

namespace detail {
// Indices of `packed` sorted by x, y ascending, size descending, angle
// ascending, response descending (IEEE total order), packed octave descending
// and index, keeping only the first of each run with equal x, y, size and
// angle.
std::vector<std::size_t> remove_duplicates(const std::vector<PackedKeypoint>& packed);
// When n_features > 0 and more are kept, keeps (in their order) those whose
// response reaches the n_features-th best response (ties at it included).
void retain_best(const std::vector<PackedKeypoint>& packed, std::vector<std::size_t>& kept, std::size_t n_features);
}  // namespace detail

}  // namespace mivra::features::sift
