/*
 * Checks a camera frame, scales it to its place in the output and writes it as three float planes
 * on the CPU. run_host validates the format and both buffer lengths before anything else, because
 * the paths behind it work on raw pointers and strides. It then derives the placement and the
 * constants once and passes them to a three-channel path, which writes normalised values directly
 * into the output window, or to a four-channel path, which resizes into a byte buffer first. Both
 * share write_planes for the padding.
 */
#include "mivra/imgproc/preprocess/host.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "mivra/core/checked.hpp"
#include "mivra/core/parallel.hpp"
#include "mivra/core/saturate.hpp"
#include "mivra/image/image.hpp"
#include "mivra/imgproc/resize/bilinear.hpp"
#include "mivra/imgproc/resize/fused.hpp"
#include "mivra/imgproc/resize/nearest.hpp"
#include "mivra/imgproc/resize/separable.hpp"

namespace mivra::imgproc::preprocess {
namespace {

using image::ImageError;
using image::InterpolationMode;
using Result = std::expected<void, PreprocessError>;

// A plain cast of NaN or of a value too large for std::size_t is undefined in C++. A 0x0 frame
// leads there: both quotients are inf, and inf * 0 is NaN. Hence the saturating conversion.
std::size_t round_size(float v) { return core::saturate_cast<std::size_t>(std::round(v)); }

// The plane c of a [3, out_h, out_w] buffer.
float* plane(std::span<float> out, std::size_t c, std::size_t out_w, std::size_t out_h) {
  return out.data() + c * out_w * out_h;
}

// Rows per task of the padding, copy and normalisation loops.
constexpr std::size_t kRowsPerItem = 16;

// Output rows outside the placed window hold the pad value, and so do the
// columns beside it in the window's rows; `window_row(c, y, row)` fills the
// placed part of output row pad_y + y of plane c (nullptr: leaves it as it is).
template <typename WindowRow>
void write_planes(std::span<float> out, std::size_t out_w, std::size_t out_h, const Placement& at,
                  const std::array<float, 3>& pad, WindowRow&& window_row) {
  // With nullptr there is nothing to call, so the window step is removed at compile time; a
  // run-time test would not compile for that argument.
  constexpr bool kKeepWindow = std::is_null_pointer_v<std::remove_cvref_t<WindowRow>>;
  // Each task owns whole rows in all three planes, so no two tasks write the same value and the
  // grouping cannot change the result.
  core::for_row_groups(out_h, kRowsPerItem, [&](std::size_t, std::size_t y0, std::size_t y1) {
    for (std::size_t c = 0; c < 3; ++c) {
      for (std::size_t y = y0; y < y1; ++y) {
        float* row = plane(out, c, out_w, out_h) + y * out_w;
        if (y < at.pad_y || y >= at.pad_y + at.height) {
          std::fill_n(row, out_w, pad[c]);
          continue;
        }
        std::fill_n(row, at.pad_x, pad[c]);
        if constexpr (!kKeepWindow) window_row(c, y - at.pad_y, row + at.pad_x);
        std::fill(row + at.pad_x + at.width, row + out_w, pad[c]);
      }
    }
  });
}

Result check_frame_len(std::size_t len, std::size_t w, std::size_t h, std::size_t channels) {
  auto n = image::checked_len(image::ImageSize{w, h}, channels);
  if (!n) return std::unexpected(PreprocessError::image(n.error()));
  if (len != *n) return std::unexpected(PreprocessError::image(ImageError::data_length_mismatch(len, *n)));
  return {};
}

// Three channels: the fused kernel straight into the placed window of the
// output planes, and the pad value around it.
Result run_rgb(const PreprocessConfig& config, const NormConstants& k, const Placement& at,
               std::span<const std::uint8_t> frame, std::size_t width, std::size_t height, std::span<float> out,
               std::size_t out_w, std::size_t out_h) {
  const resize::NormalizeParams params{k.scale, k.bias};
  // Whatever is neither Nearest nor Lanczos runs as Bilinear. PreprocessorBuilder::build already
  // rejects Bicubic, so only a configuration filled in by hand can get here with it.
  const InterpolationMode mode =
      config.sampling == InterpolationMode::Nearest || config.sampling == InterpolationMode::Lanczos
          ? config.sampling
          : InterpolationMode::Bilinear;
  // The window's top-left value in each plane; the caller checked that the
  // output holds 3 * out_w * out_h values and the placement lies inside it.
  const std::size_t corner = at.pad_y * out_w + at.pad_x;
  // The row step is out_w, not at.width, since the window sits inside wider planes. A 37x23 frame
  // in a 20x16 output is placed as 20x12 at pad_y = 2, so corner is 2 * 20 + 0 = 40 in each plane.
  const resize::PlaneRows window{
      {plane(out, 0, out_w, out_h) + corner, plane(out, 1, out_w, out_h) + corner,
       plane(out, 2, out_w, out_h) + corner},
      out_w};
  auto r = resize::resize_normalize_to_plane_rows(frame, width, height, window, at.width, at.height, params, mode,
                                                  true);
  if (!r) return std::unexpected(PreprocessError::image(r.error()));
  // Passing nullptr keeps the pixels the kernel has just written. A failed resize returns before
  // this, so the padding is then not written.
  if (at.letterboxed) write_planes(out, out_w, out_h, at, k.pad, nullptr);
  return {};
}

// Four channels: an 8-bit resize of the frame, then the normalisation of its
// first three channels into the placed window.
Result run_rgba(const PreprocessConfig& config, const NormConstants& k, const Placement& at,
                std::span<const std::uint8_t> frame, std::size_t width, std::size_t height, std::span<float> out,
                std::size_t out_w, std::size_t out_h) {
  std::vector<std::uint8_t> scratch(at.width * at.height * 4, 0);
  if (at.width != 0 && at.height != 0) {
    // The bounds are tested here because the resize calls below hand back no status to check.
    // Bilinear needs two samples in each direction, the other modes one.
    const std::size_t min = config.sampling == InterpolationMode::Bilinear ? 2 : 1;
    if (width < min || height < min) {
      return std::unexpected(PreprocessError::image(ImageError::invalid_image_size(width, height, min, min)));
    }
    switch (config.sampling) {
      case InterpolationMode::Nearest:
        resize::resize_nearest_u8<4>(frame.data(), width, height, scratch.data(), at.width, at.height);
        break;
      case InterpolationMode::Lanczos:
        resize::resize_separable_u8<4>(frame.data(), width, height, scratch.data(), at.width, at.height, true, true);
        break;
      default:
        resize::resize_bilinear_u8_nch<4>(frame.data(), width, height, scratch.data(), at.width, at.height);
        break;
    }
  }
  write_planes(out, out_w, out_h, at, k.pad, [&](std::size_t c, std::size_t y, float* row) {
    // Starts at byte c of the row's first pixel; the step of 4 stays on that channel. As c ends at
    // 2, byte 3, the alpha, is never read.
    const std::uint8_t* s = scratch.data() + y * at.width * 4 + c;
    for (std::size_t x = 0; x < at.width; ++x) row[x] = k.bias[c] + k.scale[c] * static_cast<float>(s[4 * x]);
  });
  return {};
}

}  // namespace

// Example: 1920x1080 into 640x640 gives the quotients 1/3 and about 0.593. The smaller one makes
// both sides fit: 640x360, with (640 - 360) / 2 = 140 rows above and below.
Placement place(FitMode fit, std::size_t src_w, std::size_t src_h, std::size_t out_w, std::size_t out_h) {
  if (fit == FitMode::Stretch) return {out_w, out_h, 0, 0, false};
  const float sx = static_cast<float>(out_w) / static_cast<float>(src_w);
  const float sy = static_cast<float>(out_h) / static_cast<float>(src_h);
  const float s = std::fmin(sx, sy);
  Placement at;
  // The upper bound keeps the subtractions below from wrapping around, the lower one keeps very
  // thin frames visible. std::clamp needs 1 <= out_w, which is why run_host returns early on an
  // empty output.
  at.width = std::clamp<std::size_t>(round_size(s * static_cast<float>(src_w)), 1, out_w);
  at.height = std::clamp<std::size_t>(round_size(s * static_cast<float>(src_h)), 1, out_h);
  at.pad_x = (out_w - at.width) / 2;
  at.pad_y = (out_h - at.height) / 2;
  // Zero offsets do not mean an absence of padding. For 2x1 into 3x3 the height is round(1.5) = 2
  // and pad_y is 1 / 2 = 0, yet the last row is padding, so the sizes are compared too.
  at.letterboxed = at.width != out_w || at.height != out_h || at.pad_x != 0 || at.pad_y != 0;
  return at;
}

// Folds (x / 255 - mean) * inv_std into one multiplication and one addition per byte x. The pad
// value is in byte units and takes the same route: 114 with mean 0 and inv_std 1 becomes about
// 0.447.
NormConstants norm_constants(const PreprocessConfig& config) {
  NormConstants k{};
  for (std::size_t c = 0; c < 3; ++c) {
    k.scale[c] = config.inv_std[c] / 255.0f;
    const float m = config.mean[c] * config.inv_std[c];
    k.bias[c] = -m;
    const float v = k.scale[c] * config.pad_value;
    k.pad[c] = k.bias[c] + v;
  }
  return k;
}

std::size_t host_channels(SourceFormat format) {
  switch (format) {
    case SourceFormat::Rgb8:
    case SourceFormat::Bgr8: return 3;
    case SourceFormat::Rgba8:
    case SourceFormat::Bgra8: return 4;
    default: return 0;
  }
}

Result run_host(const PreprocessConfig& config, std::span<const std::uint8_t> frame, std::size_t width,
                std::size_t height, std::span<float> out, std::size_t out_w, std::size_t out_h) {
  const std::size_t channels = host_channels(config.format);
  // Zero is host_channels' answer for a format it has no kernel for; it has to be caught before
  // the length check, which would otherwise compare against a frame of zero channels.
  if (channels == 0) return std::unexpected(PreprocessError::unsupported_channel_count(channels));
  if (auto r = check_frame_len(frame.size(), width, height, channels); !r) return r;
  if (auto r = check_frame_len(out.size(), out_w, out_h, 3); !r) return r;
  // Comes after the length checks, so a wrong frame length is still an error when the output is
  // empty, but before place, whose letterbox branch needs sides of at least 1.
  if (out_w == 0 || out_h == 0) return {};
  const Placement at = place(config.fit, width, height, out_w, out_h);
  const NormConstants k = norm_constants(config);
  if (channels == 3) return run_rgb(config, k, at, frame, width, height, out, out_w, out_h);
  return run_rgba(config, k, at, frame, width, height, out, out_w, out_h);
}

}  // namespace mivra::imgproc::preprocess
