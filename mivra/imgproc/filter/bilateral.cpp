#include "mivra/imgproc/filter/bilateral.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "mivra/core/parallel.hpp"
#include "mivra/core/saturate.hpp"
#include "mivra/imgproc/filter/bilateral_rows.hpp"

namespace mivra::imgproc::filter {

using image::Image;
using image::ImageError;

namespace {

float f32_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

// Single-precision exponential of the colour table: range reduction by
// n = floor(x log2 e + 1/2) in two steps, a degree-5 polynomial, and 2^n
// built from its bit pattern; every step a rounded float operation or a
// fused multiply-add.
float colour_exp(float x) {
  const float lo = f32_bits(0xC2B0C0A5u);
  if (x < lo) x = lo;
  if (x > 89.0f) x = 89.0f;
  const float n = std::floor(std::fma(x, f32_bits(0x3FB8AA3Bu), 0.5f));
  float t = std::fma(n, -0.693359375f, x);
  t = std::fma(n, f32_bits(0x395E8083u), t);
  float y = std::fma(f32_bits(0x39506968u), t, f32_bits(0x3AB743CEu));
  y = std::fma(t, y, f32_bits(0x3C088908u));
  y = std::fma(t, y, f32_bits(0x3D2AA9C1u));
  y = std::fma(t, y, f32_bits(0x3E2AAAAAu));
  y = std::fma(t, y, 0.5f);
  const float tt = t * t;
  y = std::fma(tt, y, t);
  y = y + 1.0f;
  const auto ni = static_cast<std::int32_t>(n);
  const std::uint32_t bits = static_cast<std::uint32_t>(ni) * (1u << 23) + 0x3F800000u;
  return y * std::bit_cast<float>(bits);
}

}  // namespace

std::int64_t bilateral_radius(std::int32_t d, double sigma_space) {
  if (d < 1) return core::saturate_cast<std::int64_t>(std::nearbyint(1.5 * sigma_space));
  return d / 2;
}

BilateralTables build_tables(std::int32_t d, double sigma_color, double sigma_space) {
  BilateralTables t;
  const std::int64_t r = std::clamp<std::int64_t>(bilateral_radius(d, sigma_space), 1, kMaxBilateralRadius);
  t.radius = static_cast<std::int32_t>(r);
  const auto cc = static_cast<float>(-0.5 / (sigma_color * sigma_color));
  const auto cs = static_cast<float>(-0.5 / (sigma_space * sigma_space));
  const auto ri = static_cast<std::int32_t>(r);
  for (std::int32_t dy = -ri; dy <= ri; ++dy) {
    for (std::int32_t dx = -ri; dx <= ri; ++dx) {
      const double s = std::sqrt(static_cast<double>(dy * dy + dx * dx));
      if (s > static_cast<double>(r)) continue;
      t.offsets.emplace_back(dy, dx);
      t.space.push_back(static_cast<float>(std::exp(s * s * static_cast<double>(cs))));
    }
  }
  t.colour.resize(256);
  for (int i = 0; i < 256; ++i) {
    const float x = static_cast<float>(i * i) * cc;
    t.colour[static_cast<std::size_t>(i)] = i < 252 ? colour_exp(x) : std::exp(x);
  }
  const std::size_t n = t.offsets.size();
  if (n == 13) {
    t.order = {0, 12, 1, 2, 3, 9, 10, 11, 4, 5, 6, 7, 8};
  } else {
    t.order.resize(n);
    for (std::size_t i = 0; i < n; ++i) t.order[i] = static_cast<std::uint32_t>(i);
  }
  return t;
}

namespace detail {

// Rows [y0, y1). Source rows are padded by R reflected columns on each side
// into a ring (the rows one output row reads are a contiguous run of at most
// min(2R + 1, H) rows, so they never share a slot); every offset then reads
// its neighbour row at a fixed shift. Columns below W rounded down to 16
// visit the offsets in the visiting order (through the vector form when
// `vector` is set and the target has one), the rest in natural order.
void bilateral_rows(const std::uint8_t* src, std::uint8_t* dst, std::size_t w, std::size_t h,
                    const BilateralTables& t, std::size_t y0, std::size_t y1, bool vector) {
  const auto r = static_cast<std::size_t>(t.radius);
  const std::size_t padded_len = w + 2 * r;
  const std::size_t ring_rows = std::min(2 * r + 1, h);
  std::vector<std::uint8_t> ring(ring_rows * padded_len);
  std::vector<std::ptrdiff_t> held(ring_rows, -1);
  const auto sw = static_cast<std::ptrdiff_t>(w), sh = static_cast<std::ptrdiff_t>(h);
  auto padded = [&](std::ptrdiff_t row) -> const std::uint8_t* {
    const std::size_t slot = static_cast<std::size_t>(row) % ring_rows;
    std::uint8_t* p = ring.data() + slot * padded_len;
    if (held[slot] != row) {
      const std::uint8_t* s = src + row * sw;
      for (std::size_t i = 0; i < r; ++i) {
        p[i] = s[reflect101(static_cast<std::ptrdiff_t>(i) - static_cast<std::ptrdiff_t>(r), sw)];
        p[r + w + i] = s[reflect101(sw + static_cast<std::ptrdiff_t>(i), sw)];
      }
      std::memcpy(p + r, s, w);
      held[slot] = row;
    }
    return p + r;
  };
  const std::size_t n = t.offsets.size();
  std::vector<const std::uint8_t*> visit(n), natural(n);
  std::vector<float> visit_space(n);
  for (std::size_t i = 0; i < n; ++i) visit_space[i] = t.space[t.order[i]];
  const std::size_t limit = w / 16 * 16;
  for (std::size_t y = y0; y < y1; ++y) {
    for (std::size_t k = 0; k < n; ++k) {
      const auto [dy, dx] = t.offsets[k];
      natural[k] = padded(reflect101(static_cast<std::ptrdiff_t>(y) + dy, sh)) + dx;
    }
    for (std::size_t i = 0; i < n; ++i) visit[i] = natural[t.order[i]];
    const std::uint8_t* centre = padded(static_cast<std::ptrdiff_t>(y));
    std::uint8_t* out = dst + y * w;
    std::size_t x = 0;
    if (vector && bilateral_row_vector(visit.data(), visit_space.data(), t.colour.data(), n, centre, out, limit)) {
      x = limit;
    }
    for (; x < limit; ++x) {
      out[x] = bilateral_pixel_rows(visit.data(), visit_space.data(), t.colour.data(), n, x, centre[x]);
    }
    for (; x < w; ++x) {
      out[x] = bilateral_pixel_rows(natural.data(), t.space.data(), t.colour.data(), n, x, centre[x]);
    }
  }
}

}  // namespace detail

std::expected<void, ImageError> bilateral_filter(const Image<std::uint8_t, 1>& src, Image<std::uint8_t, 1>& dst,
                                                 std::int32_t d, double sigma_color, double sigma_space) {
  if (auto ok = image::check_same_size(src, dst); !ok) return ok;
  if (!(sigma_color > 1e-6 && sigma_space > 1e-6)) {
    const auto s = src.as_slice();
    if (!s.empty()) std::memcpy(dst.as_slice_mut().data(), s.data(), s.size());
    return {};
  }
  const std::int64_t r0 = bilateral_radius(d, sigma_space);
  if (r0 > kMaxBilateralRadius) {
    return std::unexpected(ImageError::invalid_kernel_length(static_cast<std::size_t>(r0), kMaxBilateralRadius));
  }
  const std::size_t w = src.width(), h = src.height();
  if (w == 0 || h == 0) return {};
  const BilateralTables t = build_tables(d, sigma_color, sigma_space);
  const std::uint8_t* s = src.as_slice().data();
  std::uint8_t* out = dst.as_slice_mut().data();
  core::parallel_for_items(
      h, [&](std::size_t y0, std::size_t y1) { detail::bilateral_rows(s, out, w, h, t, y0, y1, true); }, 8);
  return {};
}

}  // namespace mivra::imgproc::filter
