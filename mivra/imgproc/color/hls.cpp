/*
 * Defines RGB <-> HLS one interleaved pixel at a time and hands the dispatched kernels to
 * convert_pixels for whole images. The scalar loops also finish the tail of each vector kernel,
 * which matches them bit for bit on 0..255 inputs. Regrouping a float expression here therefore
 * needs the same change in hls_simd.cpp.
 */
#include "mivra/imgproc/color/hls.hpp"

#include "mivra/imgproc/color/hue.hpp"
#include "mivra/imgproc/color/kernel_common.hpp"

namespace mivra::imgproc::color::hls {
namespace kernels {

namespace {

// One channel of the inverse at hue fraction t.
float channel(float t, float p, float q) {
  // A single wrap suffices while the unshifted hue fraction is in 0..1, since a shift of 1/3 keeps
  // t within -1/3..4/3.
  if (t < 0.0f) t = t + 1.0f;
  if (t > 1.0f) t = t - 1.0f;
  if (t < hue::k1Over6) return p + t * ((q - p) * 6.0f);
  if (t < 0.5f) return q;
  if (t < hue::k2Over3) return p + ((hue::k2Over3 - t) * (q - p)) * 6.0f;
  return p;
}

}  // namespace

void hls_from_rgb_f32_scalar(const float* src, float* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i, src += 3, dst += 3) {
    const hue::Extremes e = hue::extremes(src[0], src[1], src[2]);
    const float sum = e.max + e.min;
    const float l = sum * 0.5f;
    float h = 0.0f, s = 0.0f;
    // Black and white both have delta 0 and would otherwise divide by a zero denominator.
    if (e.delta != 0.0f) {
      h = hue::hue(e);
      s = e.delta / (l <= 0.5f ? sum : 2.0f - sum);
    }
    dst[0] = h, dst[1] = l * 255.0f, dst[2] = s * 255.0f;
  }
}

void rgb_from_hls_f32_scalar(const float* src, float* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i, src += 3, dst += 3) {
    const float l = src[1] * hue::k1Over255;
    const float s = src[2] * hue::k1Over255;
    if (s == 0.0f) {
      dst[0] = dst[1] = dst[2] = l * 255.0f;
      continue;
    }
    const float t0 = (src[0] * hue::k360Over255) / 360.0f;
    const float q = l < 0.5f ? l * (s + 1.0f) : (l + s) - l * s;
    // For l = 0.5 and s = 1, q is 1 and p is 0, the largest and smallest channel.
    const float p = (l + l) - q;
    dst[0] = channel(t0 + hue::k1Over3, p, q) * 255.0f;
    dst[1] = channel(t0, p, q) * 255.0f;
    dst[2] = channel(t0 + (-hue::k1Over3), p, q) * 255.0f;
  }
}

}  // namespace kernels

std::expected<void, image::ImageError> hls_from_rgb_impl(const image::Image<float, 3>& src,
                                                         image::Image<float, 3>& dst) {
  return convert_pixels(src, dst, kBlockF32, kernels::hls_from_rgb_f32_kernel, kernels::hls_from_rgb_f32_streamed);
}

std::expected<void, image::ImageError> rgb_from_hls_impl(const image::Image<float, 3>& src,
                                                         image::Image<float, 3>& dst) {
  return convert_pixels(src, dst, kBlockF32, kernels::rgb_from_hls_f32_kernel, kernels::rgb_from_hls_f32_streamed);
}

}  // namespace mivra::imgproc::color::hls
