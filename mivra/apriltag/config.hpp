// Detector configuration: the family kinds to decode and the limits of every
// stage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "mivra/apriltag/errors.hpp"
#include "mivra/apriltag/family.hpp"

namespace mivra::apriltag {

struct FitQuadConfig {
  float cos_critical_rad = 0.98480773f;  // cos 10°
  float max_line_fit_mse = 10.0f;
  std::size_t max_nmaxima = 10;
  std::size_t min_cluster_pixels = 5;

  friend bool operator==(const FitQuadConfig&, const FitQuadConfig&) = default;
};

struct DecodeTagsConfig {
  std::vector<TagFamilyKind> tag_families;
  FitQuadConfig fit_quad_config;
  bool refine_edges_enabled = true;
  float decode_sharpening = 0.25f;
  bool normal_border = false;
  bool reversed_border = false;
  std::size_t min_tag_width = 3;
  std::uint8_t min_white_black_difference = 5;
  std::size_t downscale_factor = 2;
  float threshold_split = 0.33f;

  // Fails with NoTagFamilies for an empty list, or with the error of a family
  // that cannot be built. The border flags and min_tag_width are derived from
  // the families.
  [[nodiscard]] static std::expected<DecodeTagsConfig, AprilTagError> create(std::vector<TagFamilyKind> kinds);

  // Appends a kind, lowering min_tag_width to max(width_at_border /
  // downscale_factor, 3) when that is smaller and widening the border flags.
  // A downscale_factor of 0 or a built-in family that cannot be built is a
  // broken invariant (InternalFailure), leaving the configuration unchanged.
  void add(TagFamilyKind kind);
};

}  // namespace mivra::apriltag
