// C entry points into the AprilTag detector, loaded with ctypes by the
// detector's scene tests (they need the pool's thread count and the raw
// records) and by the benchmark's scene renderer. Test and benchmark use only.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>

#include "mivra/apriltag/detector.hpp"
#include "mivra/core/parallel.hpp"

namespace at = mivra::apriltag;

namespace {

struct Handle {
  at::AprilTagDecoder decoder;
};

}  // namespace

extern "C" {

// A detector for w x h images over the given built-in kinds (TagFamilyKind
// values 0..8); null on failure.
void* mivra_bench_apriltag_new(const int* kinds, std::size_t nkinds, std::size_t w, std::size_t h,
                               std::size_t decimate, int refine_edges) {
  try {
    std::vector<at::TagFamilyKind> ks;
    for (std::size_t i = 0; i < nkinds; ++i) {
      if (kinds[i] < 0 || kinds[i] > 8) return nullptr;
      ks.emplace_back(static_cast<at::TagFamilyKind::Variant>(kinds[i]));
    }
    auto cfg = at::DecodeTagsConfig::create(std::move(ks));
    if (!cfg) return nullptr;
    cfg->downscale_factor = decimate;
    cfg->refine_edges_enabled = refine_edges != 0;
    auto d = at::AprilTagDecoder::create(std::move(*cfg), {w, h});
    if (!d) return nullptr;
    return new Handle{std::move(*d)};
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void mivra_bench_apriltag_free(void* handle) { delete static_cast<Handle*>(handle); }

// Detects (and removes duplicates) in a w x h gray image with `threads`
// pool threads (0: default). Writes up to `max` records of 14 doubles:
// family index, id, hamming, margin, centre x, y, corners x0 y0 ... x3 y3.
// Returns the number of detections, or -1 on error.
long mivra_bench_apriltag_detect(void* handle, const std::uint8_t* img, std::size_t w, std::size_t h,
                                 std::size_t threads, double* out, std::size_t max) {
  auto* hd = static_cast<Handle*>(handle);
  auto src = at::GrayImage::from_raw_parts({w, h}, img, w * h);
  if (!src) return -1;
  std::optional<mivra::core::ScopedThreadLimit> limit;
  if (threads > 0) limit.emplace(threads);
  auto r = hd->decoder.detect(*src);
  if (!r) return -1;
  const auto dets = at::dedup_detections(std::move(r->first));
  for (std::size_t i = 0; i < std::min(max, dets.size()); ++i) {
    const auto& d = dets[i];
    double* o = out + 14 * i;
    o[0] = static_cast<double>(d.family_index);
    o[1] = d.id;
    o[2] = d.hamming;
    o[3] = d.decision_margin;
    o[4] = d.center[0];
    o[5] = d.center[1];
    for (int c = 0; c < 4; ++c) {
      o[6 + 2 * c] = d.quad.corners[c][0];
      o[7 + 2 * c] = d.quad.corners[c][1];
    }
  }
  return static_cast<long>(dets.size());
}

// The tables of built-in kind `kind`: info = {width_at_border, total_width,
// nbits, reversed_border, code count}; bit_x, bit_y hold nbits entries (at
// most 64), codes up to `max` codes. Returns 0, or -1 for an unknown kind.
int mivra_bench_apriltag_family(int kind, long* info, long* bit_x, long* bit_y, std::uint64_t* codes,
                                std::size_t max) {
  if (kind < 0 || kind > 8) return -1;
  auto f = at::to_tag_family_impl(static_cast<at::TagFamilyKind::Variant>(kind));
  if (!f) return -1;
  info[0] = static_cast<long>(f->width_at_border);
  info[1] = static_cast<long>(f->total_width);
  info[2] = static_cast<long>(f->nbits);
  info[3] = f->reversed_border ? 1 : 0;
  info[4] = static_cast<long>(f->code_data.size());
  for (std::size_t b = 0; b < f->nbits; ++b) {
    bit_x[b] = f->bit_x[b];
    bit_y[b] = f->bit_y[b];
  }
  std::copy_n(f->code_data.begin(), std::min(max, f->code_data.size()), codes);
  return 0;
}

}  // extern "C"
