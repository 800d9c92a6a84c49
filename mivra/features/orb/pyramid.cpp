// The ORB driver: budget split, level sizes, the pyramid built level after
// level while the built levels are processed as tasks, and the gathering.
#include <chrono>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mivra/core/checked.hpp"
#include "mivra/core/fmt.hpp"
#include "mivra/core/internal.hpp"
#include "mivra/core/saturate.hpp"
#include "mivra/core/task_group.hpp"
#include "mivra/features/orb/orb.hpp"
#include "mivra/features/orb/trace.hpp"
#include "mivra/imgproc/resize/bilinear.hpp"

namespace mivra::features::orb {

namespace {

using Gray = image::Image<std::uint8_t, 1>;
using LevelResult = std::expected<OrbFeatures, image::ImageError>;

// The next level resampled from `src`, or the size error of a source smaller
// than 2 x 2 (or of a failed allocation).
std::expected<Gray, image::ImageError> resample(const Gray& src, std::size_t width, std::size_t height) {
  const std::size_t sw = src.width(), sh = src.height();
  // An empty source is reported against a minimum of 1 x 1 and a one-pixel-wide or one-pixel-high
  // one against 2 x 2. The zero test has to come first, since the second test would match empty
  // sources as well.
  if (sw == 0 || sh == 0) return std::unexpected(image::ImageError::invalid_image_size(sw, sh, 1, 1));
  if (sw < 2 || sh < 2) return std::unexpected(image::ImageError::invalid_image_size(sw, sh, 2, 2));
  auto dst = Gray::from_size_val({width, height}, 0);
  if (!dst) return std::unexpected(dst.error());
  imgproc::resize::resize_bilinear_u8_nch<1>(src.as_ptr(), sw, sh, dst->as_mut_ptr(), width, height);
  return std::move(*dst);
}

// The four arrays run in parallel: index i in each describes the same keypoint. All four must grow
// together, or the later levels' entries shift against each other.
void append(OrbFeatures& out, const OrbFeatures& level) {
  out.keypoints_xy.insert(out.keypoints_xy.end(), level.keypoints_xy.begin(), level.keypoints_xy.end());
  out.orientations.insert(out.orientations.end(), level.orientations.begin(), level.orientations.end());
  out.descriptors.insert(out.descriptors.end(), level.descriptors.begin(), level.descriptors.end());
  out.octaves.insert(out.octaves.end(), level.octaves.begin(), level.octaves.end());
}

}  // namespace

// Splits the keypoint budget as a geometric series with ratio 1 / downscale. For 100 keypoints, 3
// scales and a downscale of 2, the first share is 50 / 0.875 = 57.1, so the levels get 57, 29 and
// the remaining 14.
std::vector<std::size_t> level_budgets(std::size_t n_keypoints, std::size_t n_scales, float downscale,
                                       std::size_t levels) {
  // The pyramid may stop before n_scales levels. The shares are still computed for the full
  // n_scales, so the missing levels' part is dropped, not handed to the others: the example above
  // with 2 levels gives 57 and 29.
  const std::size_t entries = std::min(n_scales, levels);
  std::vector<std::size_t> budget(entries, 0);
  if (entries == 0) return budget;
  if (n_scales == 1) {
    budget[0] = n_keypoints;
    return budget;
  }
  const float f = 1.0f / downscale;
  const float p = powi_binary(f, n_scales);
  float a = ((1.0f - f) * static_cast<float>(n_keypoints)) / (1.0f - p);
  std::size_t sum = 0;
  for (std::size_t i = 0; i + 1 < n_scales && i < entries; ++i) {
    budget[i] = core::saturate_cast<std::size_t>(std::max(std::round(a), 0.0f));
    // The sum saturates because a wrapped sum would look small and give the last level a huge
    // remainder.
    sum = budget[i] > SIZE_MAX - sum ? SIZE_MAX : sum + budget[i];
    a = f * a;
  }
  // The last scale takes what rounding left over, or 0 if the rounded shares already exceed the
  // total. It applies only if that scale is really built.
  if (entries == n_scales) budget[n_scales - 1] = sum > n_keypoints ? 0 : n_keypoints - sum;
  return budget;
}

// Sizes of the levels after level 0. Each is derived from the full image and not from the level
// before, so rounding errors do not add up. A 100 x 50 image with a downscale of 2 and 4 scales
// gives 50 x 25, 25 x 12 and 12 x 6, halves going to even in the default rounding mode.
std::vector<std::array<std::size_t, 2>> level_sizes(std::size_t width, std::size_t height, std::size_t n_scales,
                                                    float downscale) {
  std::vector<std::array<std::size_t, 2>> sizes;
  std::array<std::size_t, 2> previous{width, height};
  for (std::size_t k = 1; k < n_scales; ++k) {
    const double s = 1.0 / powi_binary(static_cast<double>(downscale), k);
    const auto w = core::saturate_cast<std::size_t>(std::nearbyint(s * static_cast<double>(width)));
    const auto h = core::saturate_cast<std::size_t>(std::nearbyint(s * static_cast<double>(height)));
    // A downscale of 1 repeats the full size at k = 1, which leaves the list empty and level 0 as
    // the sole level.
    if (w == 0 || h == 0 || (std::array<std::size_t, 2>{w, h}) == previous) break;
    sizes.push_back({w, h});
    previous = {w, h};
    // A size that no image can have ends the list: nothing after it is built.
    if (oversized_level(std::span(sizes).last(1))) break;
  }
  return sizes;
}

std::string OrbConfigError::message() const {
  switch (kind_) {
    case Kind::NoScales: return "n_scales must be at least 1";
  }
  return {};
}

std::expected<void, OrbConfigError> OrbDetector::validate() const {
  if (n_scales == 0) return std::unexpected(OrbConfigError::no_scales());
  return {};
}

// Returns the first size whose pixel count, at one byte per pixel, overflows or exceeds
// PTRDIFF_MAX.
std::optional<std::array<std::size_t, 2>> oversized_level(std::span<const std::array<std::size_t, 2>> sizes) {
  constexpr std::size_t kMaxBytes = PTRDIFF_MAX;
  for (const auto& size : sizes) {
    const auto bytes = core::checked_product({size[0], size[1]});
    if (!bytes || *bytes > kMaxBytes) return size;
  }
  return std::nullopt;
}

std::expected<OrbFeatures, image::ImageError> OrbDetector::detect_and_extract_u8(const Gray& image) const {
  if (auto valid = validate(); !valid) core::internal_failure(valid.error().message());
  const bool trace = trace_enabled();
  const auto start = std::chrono::steady_clock::now();
  // Only levels that get built need a budget entry. Every level size is
  // checked before anything is allocated: a downscale below 1 grows the levels.
  const auto sizes = level_sizes(image.width(), image.height(), n_scales, downscale);
  if (const auto big = oversized_level(sizes)) {
    // Sizes are stored as (width, height), while the error takes the shape as height, width,
    // channels, hence the swapped indices.
    return std::unexpected(image::ImageError::tensor(tensor::TensorError::shape_overflow({(*big)[1], (*big)[0], 1})));
  }
  const std::vector<std::size_t> budget = level_budgets(n_keypoints, n_scales, downscale, sizes.size() + 1);

  // Sized once before any task starts, so the elements do not move. Each task writes just its own
  // slot, which is why no lock is needed.
  std::vector<std::optional<LevelResult>> slots(sizes.size() + 1);
  std::optional<image::ImageError> pyramid_error;
  std::size_t built = 0;
  {
    core::TaskGroup tasks;
    auto spawn = [&](std::size_t k, std::shared_ptr<const Gray> level) {
      // The task holds its own shared_ptr, so a level's pixels outlive the reassignment of
      // `previous` below.
      tasks.run([this, k, level, &slots, &budget, trace] { slots[k] = process_octave_u8(k, *level, budget, trace); });
    };
    // Level 0 is the caller's image, alive until the tasks have been waited for.
    std::shared_ptr<const Gray> previous(std::shared_ptr<const Gray>(), &image);
    // The pointer aliases an empty shared_ptr and owns nothing, so dropping it does not delete the
    // caller's image.
    spawn(0, previous);
    built = 1;
    for (const auto& [w, h] : sizes) {
      auto next = resample(*previous, w, h);
      if (!next) {
        // Leaves the loop instead of returning, so that the tasks already started, which refer to
        // `slots` and `budget`, are waited for first.
        pyramid_error = next.error();
        break;
      }
      previous = std::make_shared<const Gray>(std::move(*next));
      spawn(built, previous);
      ++built;
    }
    tasks.wait();
  }

  if (pyramid_error) return std::unexpected(*pyramid_error);
  std::size_t total = 0;
  // Reading in level order makes the reported error that of the lowest failing level, whichever
  // task finished first. An empty slot means the task stored nothing, which is different from a
  // stored error.
  for (std::size_t k = 0; k < built; ++k) {
    if (!slots[k]) core::internal_failure(core::format("ORB level {} produced no result", k));
    if (!*slots[k]) return std::unexpected(slots[k]->error());
    total += (*slots[k])->size();
  }
  OrbFeatures out;
  out.keypoints_xy.reserve(total);
  out.orientations.reserve(total);
  out.descriptors.reserve(total);
  out.octaves.reserve(total);
  // Appending by level index keeps the output order independent of task scheduling.
  for (std::size_t k = 0; k < built; ++k) append(out, **slots[k]);

  if (trace) {
    const std::string line = core::format("orb_trace: build_detect_extract={:.2}ms kps={}\n",
                                          elapsed_ms(start, std::chrono::steady_clock::now()), out.size());
    std::fputs(line.c_str(), stderr);
  }
  return out;
}

}  // namespace mivra::features::orb
