// Tag decoding: edge refinement, grey models of the border rings, bit
// sampling with sharpening, code lookup in four orientations; and the removal
// of duplicate detections of one tag.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "mivra/apriltag/family.hpp"
#include "mivra/apriltag/quad.hpp"
#include "mivra/apriltag/threshold.hpp"

namespace mivra::apriltag {

struct Detection {
  TagFamilyKind tag_family_kind = TagFamilyKind::Variant::Tag36H11;
  std::uint16_t id = 0;
  std::uint8_t hamming = 0;
  float decision_margin = 0.0f;
  std::array<float, 2> center{};
  Quad quad;
  std::size_t family_index = 0;
};

using FamilyList = std::vector<std::pair<TagFamilyKind, TagFamily>>;

// Decodes every quad against every family of its border polarity. The quads
// are updated in place (refined corners, homography). Detections come in
// quad order, then family order; duplicates are not removed.
std::vector<Detection> decode_tags(const GrayImage& image, std::vector<Quad>& quads, const FamilyList& families,
                                   bool refine_edges, float decode_sharpening, float refinement_range);

// values += k * Laplacian(values) over a size x size grid (zero outside).
void sharpen(SharpeningBuffer& buffer, std::size_t size, float k);

// A quarter turn of an nbits-bit code (nbits at most 64).
std::uint64_t rotate90(std::uint64_t w, std::size_t nbits);

// Keeps one detection per tag: the first position, the best contents (fewer
// bit errors, then a larger margin).
std::vector<Detection> dedup_detections(std::vector<Detection> detections);

}  // namespace mivra::apriltag
