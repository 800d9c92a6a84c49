// AprilTagDecoder: the stateful detector. Built once for one image size, it
// owns every working buffer and runs decimation, threshold, connected
// components, gradient clusters, quad fitting and decoding per call.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "mivra/apriltag/config.hpp"
#include "mivra/apriltag/decoder.hpp"
#include "mivra/apriltag/rle_cc.hpp"
#include "mivra/apriltag/threshold.hpp"
#include "mivra/image/types.hpp"

namespace mivra::apriltag {

// Microseconds spent in decimation, threshold, connected components,
// gradient clusters, quad fitting and decoding.
using StageTimes = std::array<std::uint64_t, 6>;

class AprilTagDecoder {
 public:
  // Fails with ImageTooSmall for a zero dimension, ImageTooLarge for a
  // working width of 65536 or more (or buffers whose size overflows), and the
  // allocation error of the image container.
  [[nodiscard]] static std::expected<AprilTagDecoder, AprilTagError> create(DecodeTagsConfig config,
                                                                           image::ImageSize size);

  // Detects tags in an 8-bit one-channel image of the configured size.
  [[nodiscard]] std::expected<std::pair<std::vector<Detection>, StageTimes>, AprilTagError> detect(
      const GrayImage& src);

  const DecodeTagsConfig& config() const { return config_; }
  const FamilyList& families() const { return families_; }
  image::ImageSize working_size() const { return {thresholded_.width(), thresholded_.height()}; }
  std::vector<ClusterMap>& gradient_clusters() { return gradient_clusters_; }
  const GrayImage& thresholded() const { return thresholded_; }
  const std::optional<GrayImage>& decimated() const { return decimated_; }

 private:
  AprilTagDecoder(DecodeTagsConfig config, GrayImage thresholded) : config_(std::move(config)),
                                                                    thresholded_(std::move(thresholded)) {}

  DecodeTagsConfig config_;
  FamilyList families_;
  TileMinMax tile_min_max_;
  RleCC rle_cc_;
  std::vector<std::uint32_t> rep_cache_;
  std::vector<ClusterMap> gradient_clusters_;
  GrayImage thresholded_;
  std::optional<GrayImage> decimated_;
};

// The pixel (x * factor, y * factor) of `src` for every pixel of `dst`.
void decimate(const GrayImage& src, GrayImage& dst, std::size_t factor);

// One output row: dst[x] = src[x * factor] for x < n (the scalar rule).
void decimate_row_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, std::size_t factor);
// The same for factor 2 with the vector path; src holds src_len bytes.
void decimate2_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, std::size_t src_len);

}  // namespace mivra::apriltag
