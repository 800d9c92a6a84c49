/*
 * Runs SIFT from a float image to keypoints with descriptors. Each octave builds its Gaussian and
 * difference layers, finds extrema and assigns orientations, then seeds the next octave by
 * downsampling. Once the octaves are done, the keypoints are converted to input pixels, sorted,
 * stripped of duplicates, limited in number and described. The Gaussian layers must therefore
 * survive the octave loop, while the difference planes and the second buffer are overwritten by
 * each octave. A workspace can serve successive calls but not two at once.
 */
#include "mivra/features/sift/pipeline.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <numeric>
#include <string_view>

#include "mivra/core/checked.hpp"
#include "mivra/core/fmt.hpp"
#include "mivra/core/parallel.hpp"
#include "mivra/features/sift/descriptor.hpp"
#include "mivra/features/sift/detect.hpp"
#include "mivra/features/sift/orient.hpp"
#include "mivra/features/sift/scalespace.hpp"

namespace mivra::features::sift {

namespace {

constexpr std::size_t kMinOctaveSide = 16;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  const auto d = Clock::now() - t0;
  if (d.count() < 0) return 0.0;
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
  return (static_cast<double>(s.count()) + static_cast<double>(ns.count()) / 1e9) * 1000.0;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c >> 5) == 0x6) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c >> 4) == 0xE) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c >> 3) == 0x1E) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, values above U+10FFFF and surrogates: the bytes C0 80 decode to 0 in
    // two bytes, which is too long a form.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// The stage-timing switch, read once per process.
bool stage_probe() {
  static std::once_flag once;
  static bool on = false;
  std::call_once(once, [] {
    const char* v = std::getenv("MIVRA_SIFT_STAGES");
    // The value itself does not matter: an empty string or "0" switches the timing on too.
    on = v != nullptr && valid_utf8(v);
  });
  return on;
}

// IEEE total order as a signed integer key.
std::int32_t total_key(float f) {
  const auto i = std::bit_cast<std::int32_t>(f);
  // Flipping the low 31 bits of negative values makes larger magnitudes sort lower: -0.0 becomes
  // -1, just under +0.0 at 0. NaN gets a fixed place as well, which keeps sort comparisons
  // consistent.
  return i ^ ((i >> 31) & 0x7FFFFFFF);
}

// octave and layer count from the pipeline's own base image, so they still find the right planes
// for the descriptors after the packed octave has been renumbered.
struct Tagged {
  OrientedKeypoint kp;
  std::size_t octave, layer;
};

// Makes sure the workspace holds planes for p pixels, `octaves` octaves and
// `layers` Gaussian layers per octave.
void prepare_workspace(SiftWorkspace& ws, std::size_t p, std::size_t octaves, std::size_t layers,
                       std::size_t dog_planes) {
  // Larger planes from an earlier call are reused with their old contents. The difference planes
  // need no test of their own, because the caller asks for one fewer than there are Gaussian
  // layers.
  const bool fits = p <= ws.p && !ws.gauss.empty() && ws.gauss[0].size() >= layers && ws.gauss.size() >= octaves;
  if (fits) return;
  const auto dog_len = core::checked_mul(p, dog_planes);
  if (!dog_len) throw std::bad_alloc();
  ws = SiftWorkspace{};
  ws.base.assign(p, 0.0f);
  ws.second.assign(p, 0.0f);
  ws.gauss.resize(octaves);
  for (std::size_t o = 0; o < octaves; ++o) {
    const std::size_t shift = 2 * o;
    // Both sides halve, rounding down, with each octave, so p >> 2o pixels are enough. The shift
    // is tested first because shifting a 64-bit value by 64 or more is undefined.
    const std::size_t len = std::max<std::size_t>(kMinOctaveSide, shift < 64 ? p >> shift : 0);
    ws.gauss[o].resize(layers);
    for (auto& layer : ws.gauss[o]) layer.assign(len, 0.0f);
  }
  ws.dog.assign(*dog_len, 0.0f);
  // Set last, so that an allocation that throws does not leave the workspace recorded as holding p
  // pixels.
  ws.p = p;
}

}  // namespace

namespace detail {

// Returns indices into packed, in sorted order. Sorting by x, y, size and angle brings duplicates
// together, and the stronger response comes first within a group, so that is the one kept. The
// final index comparison makes the order independent of the sort algorithm.
std::vector<std::size_t> remove_duplicates(const std::vector<PackedKeypoint>& packed) {
  const std::size_t count = packed.size();
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const PackedKeypoint &p1 = packed[a], &p2 = packed[b];
    std::int32_t ka = total_key(p1.x), kb = total_key(p2.x);
    if (ka != kb) return ka < kb;
    ka = total_key(p1.y), kb = total_key(p2.y);
    if (ka != kb) return ka < kb;
    ka = total_key(p1.size), kb = total_key(p2.size);
    if (ka != kb) return ka > kb;
    ka = total_key(p1.angle), kb = total_key(p2.angle);
    if (ka != kb) return ka < kb;
    ka = total_key(p1.response), kb = total_key(p2.response);
    if (ka != kb) return ka > kb;
    if (p1.packed_octave != p2.packed_octave) return p1.packed_octave > p2.packed_octave;
    return a < b;
  });
  std::vector<std::size_t> kept;
  kept.reserve(count);
  for (std::size_t k : order) {
    if (!kept.empty()) {
      const PackedKeypoint &q = packed[kept.back()], &c = packed[k];
      // Equality with NaN is false, so a keypoint with a NaN in one of these fields is never
      // dropped as a duplicate.
      if (c.x == q.x && c.y == q.y && c.size == q.size && c.angle == q.angle) continue;
    }
    kept.push_back(k);
  }
  return kept;
}

void retain_best(const std::vector<PackedKeypoint>& packed, std::vector<std::size_t>& kept, std::size_t n_features) {
  if (n_features == 0 || kept.size() <= n_features) return;
  // nth_element shuffles its range, so it works on a copy and kept stays in sorted order.
  std::vector<std::size_t> best = kept;
  const auto nth = best.begin() + static_cast<std::ptrdiff_t>(n_features - 1);
  std::nth_element(best.begin(), nth, best.end(), [&](std::size_t a, std::size_t b) {
    const std::int32_t ka = total_key(packed[a].response), kb = total_key(packed[b].response);
    if (ka != kb) return ka > kb;
    return a < b;
  });
  const float threshold = packed[*nth].response;
  // Ties at the threshold all stay, so the result can exceed n_features: responses 5, 4, 4, 3 with
  // a limit of 2 give threshold 4 and keep three.
  std::erase_if(kept, [&](std::size_t k) { return !(packed[k].response >= threshold); });
}

}  // namespace detail

// Every error return comes before the workspace is touched, so a refused call leaves ws as it was.
std::expected<SiftResult, SiftConfigError> detect_and_compute(SiftWorkspace& ws, std::span<const float> src,
                                                              std::size_t w, std::size_t h, const SiftConfig& cfg,
                                                              bool no_upsample, std::size_t max_octaves,
                                                              bool fast_descriptor) {
  const auto t_call = Clock::now();
  if (auto ok = validate_source(src.size(), w, h); !ok) return std::unexpected(ok.error());
  if (auto ok = cfg.validate(max_octaves); !ok) return std::unexpected(ok.error());

  const bool up = !no_upsample;
  const std::size_t bw = up ? w * 2 : w, bh = up ? h * 2 : h;
  // The doubled sizes above may have wrapped, which is defined for unsigned values; they are not
  // used until this test has passed.
  if (up && (w > SIZE_MAX / 2 || h > SIZE_MAX / 2)) {
    return std::unexpected(SiftConfigError::invalid("image dimensions overflow"));
  }
  const auto p_opt = core::checked_mul(bw, bh);
  if (!p_opt) return std::unexpected(SiftConfigError::invalid("image dimensions overflow"));
  const std::size_t p = *p_opt;
  const std::size_t n = cfg.n_octave_layers;
  const auto layers = core::checked_add(n, 3);
  if (!layers) throw std::bad_alloc();
  // This is an upper limit: the loop also ends once a side would fall below kMinOctaveSide.
  const std::size_t n_oct = std::min(octave_count(bw, bh, up), max_octaves);

  // Extrema are sought in difference planes 1 to n, each needing a plane below and above. That
  // takes n + 2 planes, made from n + 3 Gaussian layers.
  prepare_workspace(ws, p, n_oct, *layers, n + 2);

  const std::vector<double> sig = cfg.layer_sigmas();
  const double sb = base_sigma(cfg.sigma, up);
  const std::vector<float> base_kernel = gaussian_kernel_f32(kernel_size(sb), sb);
  // kernels[i] takes layer i - 1 to layer i. Entry 0 stays empty, as layer 0 comes from the base
  // blur or from downsampling.
  std::vector<std::vector<float>> kernels(n + 3);
  for (std::size_t i = 1; i < n + 3; ++i) kernels[i] = gaussian_kernel_f32(kernel_size(sig[i]), sig[i]);

  // Base stage.
  if (up) {
    upsample2x(src.data(), w, h, ws.second.data(), ws.base.data());
  } else {
    std::copy(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(p), ws.base.begin());
  }
  blur_h_f32_mode(ws.base.data(), ws.second.data(), bw, bh, base_kernel, fast_descriptor);
  blur_v_f32(ws.second.data(), ws.gauss[0][0].data(), bw, bh, base_kernel);
  double t_base = ms_since(t_call), t_blur = 0, t_detect = 0, t_orient = 0, t_desc = 0;
  const bool probe = stage_probe();

  std::vector<Tagged> oriented;
  std::vector<std::pair<std::size_t, std::size_t>> sizes;
  // A base image with a side under 16 pixels gives an empty result, not an error.
  if (bw >= kMinOctaveSide && bh >= kMinOctaveSide) {
    const float threshold = detection_threshold(cfg);
    std::size_t ow = bw, oh = bh;
    for (std::size_t o = 0;; ++o) {
      sizes.emplace_back(ow, oh);
      const std::size_t plane = ow * oh;
      auto& g = ws.gauss[o];

      auto t0 = Clock::now();
      for (std::size_t i = 0; i <= n + 1; ++i) {
        blur_h_f32_mode(g[i].data(), ws.second.data(), ow, oh, kernels[i + 1], fast_descriptor);
        // The same pass fills difference plane i. Planes are packed at this octave's size, so the
        // offset i * plane has to agree with the ow and oh handed to DogStack below.
        blur_v_f32(ws.second.data(), g[i + 1].data(), ow, oh, kernels[i + 1], g[i].data(), ws.dog.data() + i * plane);
      }
      if (probe) t_blur += ms_since(t0);

      t0 = Clock::now();
      const DogStack dog{ws.dog.data(), ow, oh};
      std::vector<RawKeypoint> found;
      for (std::size_t l = 1; l <= n; ++l) {
        std::vector<RawKeypoint> f = find_extrema(dog, l, o, cfg, threshold);
        found.insert(found.end(), f.begin(), f.end());
      }
      if (probe) t_detect += ms_since(t0);

      t0 = Clock::now();
      for (std::size_t l = 1; l <= n; ++l) {
        std::vector<std::size_t> idx;
        for (std::size_t k = 0; k < found.size(); ++k) {
          if (static_cast<std::size_t>(found[k].layer) == l) idx.push_back(k);
        }
        if (idx.empty()) continue;
        // There is a slot per item, but a chunk writes only to the slot of its first item. Chunks
        // thus share no vector and need no lock, and joining the slots in order gives the order of
        // found however the work was split.
        std::vector<std::vector<OrientedKeypoint>> chunk_out(idx.size());
        const float* layer = g[l].data();
        core::parallel_for_items(
            idx.size(),
            [&](std::size_t b, std::size_t e) {
              OrientScratch scratch;
              for (std::size_t k = b; k < e; ++k) {
                assign_orientations(found[idx[k]], layer, ow, oh, scratch, chunk_out[b]);
              }
            },
            8);
        for (const auto& v : chunk_out) {
          for (const auto& kp : v) oriented.push_back({kp, o, l});
        }
      }
      if (probe) t_orient += ms_since(t0);

      if (o + 1 >= n_oct) break;
      const std::size_t nw = ow >> 1, nh = oh >> 1;
      if (nw < kMinOctaveSide || nh < kMinOctaveSide) break;
      // Layer n carries twice the octave's starting blur, since k^n = 2: with sigma 1.6 and n = 3,
      // layer 3 is at 3.2. At half the resolution that is 1.6 again, so layer 0 needs no further
      // blur.
      downsample(g[n].data(), ow, oh, ws.gauss[o + 1][0].data());
      ow = nw;
      oh = nh;
    }
  }

  // Conversion to input-image pixels and OpenCV's octave numbering.
  const std::size_t count = oriented.size();
  std::vector<PackedKeypoint> packed(count);
  const float s = up ? 0.5f : 1.0f;
  for (std::size_t k = 0; k < count; ++k) {
    const OrientedKeypoint& kp = oriented[k].kp;
    std::int32_t po = kp.packed_octave;
    if (up) {
      const auto low = static_cast<std::uint32_t>(po) & 0xFFu;
      // Upsampling shifts the octave numbers down by one within the low byte only: octave 0
      // becomes 255, which is -1 as a signed byte. The higher bits are left alone.
      po = static_cast<std::int32_t>((static_cast<std::uint32_t>(po) & ~0xFFu) | ((low - 1u) & 0xFFu));
    }
    packed[k] = {kp.x * s, kp.y * s, kp.size * s, kp.angle, kp.response, po};
  }

  std::vector<std::size_t> kept = detail::remove_duplicates(packed);
  // Duplicates have to go first, or they would use up places in the n_features limit.
  detail::retain_best(packed, kept, cfg.n_features);

  // Descriptors.
  const auto t_desc0 = Clock::now();
  SiftResult result;
  result.keypoints.resize(kept.size());
  result.descriptors.assign(kept.size() * kDescriptorSize, 0.0f);
  for (std::size_t k = 0; k < kept.size(); ++k) result.keypoints[k] = packed[kept[k]];
  core::parallel_for_items(
      kept.size(),
      [&](std::size_t b, std::size_t e) {
        DescriptorScratch scratch;
        for (std::size_t k = b; k < e; ++k) {
          // The descriptor reads the octave's own planes, so it takes the keypoint from before the
          // conversion, not the one in result. Row k belongs to keypoint k, so chunks write to
          // separate rows.
          const Tagged& t = oriented[kept[k]];
          const auto [ow, oh] = sizes[t.octave];
          compute_descriptor(t.kp, t.octave, ws.gauss[t.octave][t.layer].data(), ow, oh, scratch,
                             result.descriptors.data() + k * kDescriptorSize);
        }
      },
      4);
  if (probe) {
    t_desc = ms_since(t_desc0);
    const std::string line =
        core::format("    stages: base={:.1} blur={:.1} detect={:.1} orient={:.1} desc={:.1} (ms)\n", t_base, t_blur,
                     t_detect, t_orient, t_desc);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return result;
}

}  // namespace mivra::features::sift
