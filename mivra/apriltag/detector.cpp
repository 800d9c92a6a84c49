/*
 * Builds a detector for one image size and runs its stages in a fixed order, each reading what the
 * one before left in the members. create checks the size, allocates the images and caches, and
 * keeps the usable tag families; detect then overwrites those buffers on each call, so one
 * detector serves many images but not two calls at once. Thresholding, clustering and quad fitting
 * work on the decimated image when there is one, while decoding reads the full-size source.
 */
#include "mivra/apriltag/detector.hpp"

#include <chrono>

#include "mivra/core/checked.hpp"
#include "mivra/core/parallel.hpp"

namespace mivra::apriltag {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t micros_since(Clock::time_point t0) {
  const auto d = Clock::now() - t0;
  // A negative difference would turn into a huge number in the unsigned result, so it counts as
  // zero.
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

}  // namespace

void decimate_row_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, std::size_t factor) {
  for (std::size_t x = 0; x < n; ++x) dst[x] = src[x * factor];
}

void decimate(const GrayImage& src, GrayImage& dst, std::size_t factor) {
  const std::size_t sw = src.width(), dw = dst.width(), dh = dst.height();
  const std::uint8_t* s = src.as_ptr();
  std::uint8_t* d = dst.as_mut_ptr();
  core::parallel_for_items(
      dh,
      [&](std::size_t b, std::size_t e) {
        for (std::size_t y = b; y < e; ++y) {
          // Stays inside the source because the output height is rounded up from it: with 481 rows
          // and factor 2, the last of 241 output rows reads source row 480.
          const std::uint8_t* in = s + y * factor * sw;
          std::uint8_t* out = d + y * dw;
          if (factor == 2) {
            decimate2_row(in, out, dw, sw);
          } else {
            decimate_row_scalar(in, out, dw, factor);
          }
        }
      },
      32);
}

std::expected<AprilTagDecoder, AprilTagError> AprilTagDecoder::create(DecodeTagsConfig config,
                                                                      image::ImageSize size) {
  const std::size_t w = size.width, h = size.height;
  if (w == 0 || h == 0) return std::unexpected(AprilTagError::image_too_small(w, h, 1, 1));
  const std::size_t f = config.downscale_factor;
  const bool decimating = f >= 2;
  // Rounding up keeps the last sample in range: width 641 at factor 2 gives 321 columns, the last
  // read from column 640. Factors 0 and 1 both mean no decimation.
  const std::size_t ww = decimating ? (w - 1) / f + 1 : w;
  const std::size_t wh = decimating ? (h - 1) / f + 1 : h;
  if (ww >= 65536) return std::unexpected(AprilTagError::image_too_large(ww, wh, 65535, 4294967295u));
  // Buffers of 4 bytes per working pixel must have a representable size.
  const auto bytes = core::checked_product({ww, wh, sizeof(std::uint32_t)});
  if (!bytes || *bytes > static_cast<std::size_t>(PTRDIFF_MAX)) {
    return std::unexpected(AprilTagError::image_too_large(ww, wh, 65535, 4294967295u));
  }
  auto thr = GrayImage::from_size_val({ww, wh}, static_cast<std::uint8_t>(Pixel::Skip));
  if (!thr) return std::unexpected(AprilTagError::image(thr.error()));
  // config is moved from here, so the code below must read d.config_.
  AprilTagDecoder d(std::move(config), std::move(*thr));
  if (decimating) {
    auto dec = GrayImage::from_size_val({ww, wh}, 0);
    if (!dec) return std::unexpected(AprilTagError::image(dec.error()));
    d.decimated_.emplace(std::move(*dec));
  }
  for (const TagFamilyKind& k : d.config_.tag_families) {
    auto fam = to_tag_family_impl(k);
    // A family that can't be built or fails validation is dropped without an error, so families()
    // may be shorter than the configured list and its positions may differ.
    if (!fam || !validate_family(*fam)) continue;
    d.families_.emplace_back(k, std::move(*fam));
  }
  d.tile_min_max_ = TileMinMax(ww, wh, 4);
  d.rle_cc_.row_starts.assign(wh + 1, 0);
  // Dividing the checked byte count gives ww * wh back, one entry for each working pixel.
  d.rep_cache_.assign(*bytes / sizeof(std::uint32_t), kNoRep);
  return d;
}

std::expected<std::pair<std::vector<Detection>, StageTimes>, AprilTagError> AprilTagDecoder::detect(
    const GrayImage& src) {
  StageTimes times{};
  auto t = Clock::now();
  const GrayImage* input = &src;
  if (decimated_) {
    const std::size_t f = config_.downscale_factor;
    const std::size_t w = src.width(), h = src.height();
    // Only working sizes are compared, so a detector built for 641 columns at factor 2 also takes
    // 642. The zero cases keep 0 - 1 from wrapping.
    const std::size_t ew = w == 0 ? 1 : (w - 1) / f + 1, eh = h == 0 ? 1 : (h - 1) / f + 1;
    if (w == 0 || h == 0 || ew != decimated_->width() || eh != decimated_->height()) {
      return std::unexpected(AprilTagError::image(
          image::ImageError::invalid_image_size(ew, eh, decimated_->width(), decimated_->height())));
    }
    decimate(src, *decimated_, f);
    input = &*decimated_;
  }
  times[0] = micros_since(t);

  t = Clock::now();
  if (auto r = adaptive_threshold_with_split(*input, thresholded_, tile_min_max_, config_.min_white_black_difference,
                                             config_.threshold_split);
      !r) {
    return std::unexpected(r.error());
  }
  times[1] = micros_since(t);

  t = Clock::now();
  if (auto r = connected_components(thresholded_, rle_cc_, rep_cache_); !r) return std::unexpected(r.error());
  times[2] = micros_since(t);

  t = Clock::now();
  find_gradient_clusters(thresholded_, rep_cache_, gradient_clusters_);
  times[3] = micros_since(t);

  t = Clock::now();
  std::vector<Quad> quads = fit_quads(thresholded_, gradient_clusters_, config_);
  times[4] = micros_since(t);

  t = Clock::now();
  // The range grows with the factor: 2 at factor 1 and 3 at factor 2.
  const float range = static_cast<float>(config_.downscale_factor) + 1.0f;
  std::vector<Detection> detections = decode_tags(src, quads, families_, config_.refine_edges_enabled,
                                                  config_.decode_sharpening, range);
  times[5] = micros_since(t);
  return std::pair{std::move(detections), times};
}

}  // namespace mivra::apriltag
