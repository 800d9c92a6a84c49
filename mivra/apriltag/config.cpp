/*
 * Derives the border flags and the smallest accepted tag width from the chosen families, either
 * for a whole list at once or for one family added later.
 */
#include "mivra/apriltag/config.hpp"

#include <algorithm>
#include <limits>

#include "mivra/core/internal.hpp"

namespace mivra::apriltag {

std::expected<DecodeTagsConfig, AprilTagError> DecodeTagsConfig::create(std::vector<TagFamilyKind> kinds) {
  // Without this check the sentinel in smallest would survive and become a huge min_tag_width.
  if (kinds.empty()) return std::unexpected(AprilTagError::no_tag_families());
  DecodeTagsConfig c;
  std::size_t smallest = std::numeric_limits<std::size_t>::max();
  for (const auto& k : kinds) {
    auto f = to_tag_family_impl(k);
    if (!f) return std::unexpected(f.error());
    if (auto v = validate_family(*f); !v) return std::unexpected(v.error());
    smallest = std::min(smallest, f->width_at_border);
    c.normal_border |= !f->reversed_border;
    c.reversed_border |= f->reversed_border;
  }
  c.tag_families = std::move(kinds);
  // Halving matches the default downscale_factor of 2, with a floor of 3: a width of 8 gives 4, a
  // width of 5 gives 3.
  c.min_tag_width = std::max<std::size_t>(smallest / 2, 3);
  return c;
}

void DecodeTagsConfig::add(TagFamilyKind kind) {
  if (downscale_factor == 0) core::internal_failure("downscale_factor must be non-zero to add a family");
  std::size_t width = 0;
  bool reversed = false;
  if (kind.variant() == TagFamilyKind::Variant::Custom && kind.shared_family()) {
    width = kind.shared_family()->width_at_border;
    reversed = kind.shared_family()->reversed_border;
  } else {
    auto f = to_tag_family_impl(kind);
    if (!f) core::internal_failure("builtin tag family conversion failed: " + f.error().message());
    width = f->width_at_border;
    reversed = f->reversed_border;
  }
  // Can only lower the limit: with a limit of 4 and a factor of 2, adding width 10 gives 5 and the
  // limit stays 4.
  min_tag_width = std::min(min_tag_width, std::max<std::size_t>(width / downscale_factor, 3));
  normal_border |= !reversed;
  reversed_border |= reversed;
  tag_families.push_back(std::move(kind));
}

}  // namespace mivra::apriltag
