// SIFT extrema of one difference-of-Gaussian layer and their sub-pixel,
// sub-layer refinement (OpenCV's constants and test order, values on the
// 0..255 scale).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "mivra/features/sift/params.hpp"

namespace mivra::features::sift {

// A refined keypoint before orientation. x, y and size are in the
// coordinates of octave 0 of the scale space.
struct RawKeypoint {
  float x, y, size, response;
  std::int32_t packed_octave;  // o + layer * 256 + round((xi + 0.5) * 255) * 65536
  std::int32_t layer;
  float xi;
  std::int32_t col, row;
};

// The DoG stack of one octave: n + 2 planes of w x h, one after another.
struct DogStack {
  const float* data;
  std::size_t w, h;
  const float* layer(std::size_t l) const { return data + l * w * h; }
};

// Candidates of DoG layer l (1 <= l <= n) of octave `octave`, refined, in
// row-major order of their initial positions. Needs w, h >= 16.
std::vector<RawKeypoint> find_extrema(const DogStack& dog, std::size_t l, std::size_t octave, const SiftConfig& cfg,
                                      float threshold);

// The candidates of layers first .. last, one layer after the other: the same
// list as find_extrema on each layer in turn, scanned in one parallel loop.
std::vector<RawKeypoint> find_extrema_layers(const DogStack& dog, std::size_t first, std::size_t last,
                                             std::size_t octave, const SiftConfig& cfg, float threshold);

// Refinement of the candidate at (layer, row, col); nullopt when rejected.
std::optional<RawKeypoint> refine(const DogStack& dog, std::size_t layer, std::size_t row, std::size_t col,
                                  std::size_t octave, const SiftConfig& cfg);

// The exact extremum test of the sample at (row, col) of a plane `cur` with
// the planes below (`prev`) and above (`next`).
bool is_extremum(const float* prev, const float* cur, const float* next, std::size_t w, std::size_t row,
                 std::size_t col, float threshold);

namespace detail {
// Sets bit x - x0 of `bits` ((x1 - x0 + 63) / 64 words, zeroed by the caller)
// for the columns x in [x0, x1) of row `row` that may pass the extremum test:
// every sample that passes is marked. Vector pre-filter.
void extrema_prefilter(const float* prev, const float* cur, const float* next, std::size_t w, std::size_t row,
                       std::size_t x0, std::size_t x1, float threshold, std::uint64_t* bits);
}  // namespace detail

}  // namespace mivra::features::sift
