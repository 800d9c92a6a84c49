#include "mivra/imgproc/morphology/kernels.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>

#include "mivra/core/checked.hpp"

namespace mivra::imgproc::morphology {

namespace {

std::expected<StructuringElement, image::ImageError> empty_element(std::size_t width, std::size_t height) {
  const auto cells = core::checked_mul(width, height);
  // A mask larger than the largest array cannot exist: the same error as a
  // product that overflows.
  if (!cells || *cells > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
    return std::unexpected(image::ImageError::tensor(tensor::TensorError::shape_overflow({height, width})));
  }
  return StructuringElement{width, height, core::SizedVector<std::uint8_t>(*cells, 0)};
}

}  // namespace

std::expected<StructuringElement, image::ImageError> box_kernel(std::size_t n) {
  auto e = empty_element(n, n);
  if (e) std::fill(e->mask.begin(), e->mask.end(), std::uint8_t{1});
  return e;
}

std::expected<StructuringElement, image::ImageError> cross_kernel(std::size_t n) {
  auto e = empty_element(n, n);
  if (!e || n == 0) return e;
  const std::size_t mid = n / 2;
  for (std::size_t i = 0; i < n; ++i) {
    e->mask[mid * n + i] = 1;
    e->mask[i * n + mid] = 1;
  }
  return e;
}

std::expected<StructuringElement, image::ImageError> ellipse_kernel(std::size_t width, std::size_t height) {
  auto e = empty_element(width, height);
  if (!e) return e;
  const float a = static_cast<float>(width) / 2.0f;
  const float b = static_cast<float>(height) / 2.0f;
  const float a2 = a * a, b2 = b * b;
  for (std::size_t i = 0; i < height; ++i) {
    float t = static_cast<float>(i) - b;
    t = t * t;
    t = t / b2;
    for (std::size_t j = 0; j < width; ++j) {
      float u = static_cast<float>(j) - a;
      u = u * u;
      u = u / a2;
      if (t + u <= 1.0f) e->mask[i * width + j] = 1;
    }
  }
  return e;
}

}  // namespace mivra::imgproc::morphology

namespace mivra::imgproc::morphology {

namespace {

using i128 = __int128;

// One side of an element (k cells, anchor k / 2) over an image side of n
// pixels: cell i reads source index y + (i - k / 2) for output index y.
struct AxisFold {
  std::size_t k, n;
  padding::PaddingMode mode;

  bool active() const { return n > 0 && k > 2 * n + 1; }
  std::size_t size() const { return active() ? 2 * n + 1 : k; }
  std::size_t anchor() const { return k / 2; }
  // Period of the border mapping; 0 for the modes that clamp.
  std::size_t period() const {
    switch (mode) {
      case padding::PaddingMode::Wrap: return n;
      case padding::PaddingMode::Reflect: return n == 1 ? 1 : 2 * n;
      case padding::PaddingMode::Reflect101: return n == 1 ? 1 : 2 * n - 2;
      case padding::PaddingMode::Constant:
      case padding::PaddingMode::Replicate: break;
    }
    return 0;
  }
  // Folded cell of cell i: offsets clamp to [-n, n], or reduce by the period
  // into [-n, -n + period).
  std::size_t index(std::size_t i) const {
    if (!active()) return i;
    const i128 d = static_cast<i128>(i) - static_cast<i128>(anchor()), sn = static_cast<i128>(n);
    const i128 p = static_cast<i128>(period());
    i128 e;
    if (p == 0) {
      e = d < -sn ? -sn : (d > sn ? sn : d);
    } else {
      e = (d + sn) % p;
      if (e < 0) e += p;
      e -= sn;
    }
    return static_cast<std::size_t>(e + sn);
  }
};

// Member columns of an element row as one interval [lo, hi], or none.
struct Span {
  bool any = false;
  std::size_t lo = 0, hi = 0;
};

// The rows of a shape: the member span of row i, and an order in which
// spans nest (rows of lower rank hold the spans of rows of higher rank),
// lowest at `centre` and not falling away from it.
class ShapeRows {
 public:
  ShapeRows(ElementShape shape, std::size_t height, std::size_t width) : shape_(shape), h_(height), w_(width) {
    a_ = static_cast<float>(width) / 2.0f;
    b_ = static_cast<float>(height) / 2.0f;
    a2_ = a_ * a_;
    b2_ = b_ * b_;
    centre_ = shape == ElementShape::Ellipse ? valley(h_, b_) : height / 2;
    jmid_ = valley(w_, a_);
  }

  std::size_t centre() const { return centre_; }

  float rank(std::size_t i) const {
    switch (shape_) {
      case ElementShape::Box: return 0.0f;
      case ElementShape::Cross: return i == h_ / 2 ? 0.0f : 1.0f;
      case ElementShape::Ellipse: return row_term(i);
    }
    return 0.0f;
  }

  Span span(std::size_t i) const {
    switch (shape_) {
      case ElementShape::Box: return {true, 0, w_ - 1};
      case ElementShape::Cross: return i == h_ / 2 ? Span{true, 0, w_ - 1} : Span{true, w_ / 2, w_ / 2};
      case ElementShape::Ellipse: break;
    }
    // The ellipse rule, in the order of ellipse_kernel: members of a row are
    // the columns around the valley of the column term.
    const float t = row_term(i);
    const auto member = [&](std::size_t j) { return t + col_term(j) <= 1.0f; };
    if (!member(jmid_)) return {};
    std::size_t lo = 0, hi = jmid_;  // first member in [0, jmid]
    while (lo < hi) {
      const std::size_t m = lo + (hi - lo) / 2;
      if (member(m)) hi = m; else lo = m + 1;
    }
    std::size_t l2 = jmid_, h2 = w_ - 1;  // last member in [jmid, w - 1]
    while (l2 < h2) {
      const std::size_t m = l2 + (h2 - l2 + 1) / 2;
      if (member(m)) l2 = m; else h2 = m - 1;
    }
    return {true, lo, l2};
  }

 private:
  float row_term(std::size_t i) const {
    float t = static_cast<float>(i) - b_;
    t = t * t;
    return t / b2_;
  }
  float col_term(std::size_t j) const {
    float u = static_cast<float>(j) - a_;
    u = u * u;
    return u / a2_;
  }
  // Index in [0, n) where (x - c)^2 in single precision is least: the first
  // x with x - c >= 0, or the one before it.
  static std::size_t valley(std::size_t n, float c) {
    std::size_t lo = 0, hi = n;
    while (lo < hi) {
      const std::size_t m = lo + (hi - lo) / 2;
      if (static_cast<float>(m) - c >= 0.0f) hi = m; else lo = m + 1;
    }
    if (lo == n) return n - 1;
    if (lo == 0) return 0;
    const float below = static_cast<float>(lo - 1) - c, at = static_cast<float>(lo) - c;
    return below * below < at * at ? lo - 1 : lo;
  }

  ElementShape shape_;
  std::size_t h_, w_;
  float a_, b_, a2_, b2_;
  std::size_t centre_, jmid_;
};

// The original row of least rank among those that fold onto folded row r.
std::optional<std::size_t> widest_row(const AxisFold& f, const ShapeRows& rows, std::size_t r) {
  const std::size_t k = f.k, a = f.anchor(), n = f.n, c = rows.centre();
  const std::size_t p = f.period();
  const auto clamp = [](std::size_t x, std::size_t lo, std::size_t hi) { return x < lo ? lo : (x > hi ? hi : x); };
  if (p == 0) {
    if (r == 0) return clamp(c, 0, a - n);              // offsets <= -n
    if (r == 2 * n) return clamp(c, a + n, k - 1);      // offsets >= n
    return a + r - n;
  }
  if (r >= p) return std::nullopt;
  // Rows i = a + (r - n) modulo p: the nearest ones at or below and above the centre.
  const i128 q0 = (static_cast<i128>(a) + static_cast<i128>(r) - static_cast<i128>(n)) % static_cast<i128>(p);
  const std::size_t q = static_cast<std::size_t>(q0 < 0 ? q0 + static_cast<i128>(p) : q0);
  const std::size_t back = (c % p + p - q) % p, ahead = (q + p - c % p) % p;
  std::optional<std::size_t> best;
  if (back <= c) best = c - back;
  if (c + ahead < k && (!best || rows.rank(c + ahead) < rows.rank(*best))) best = c + ahead;
  return best;
}

// Marks the folded columns of span s in one row of the folded mask.
void mark_columns(const AxisFold& f, Span s, std::uint8_t* row) {
  if (!s.any) return;
  const std::size_t p = f.period();
  if (!f.active() || p == 0) {
    for (std::size_t j = f.index(s.lo), e = f.index(s.hi); j <= e; ++j) row[j] = 1;
    return;
  }
  if (s.hi - s.lo + 1 >= p) {
    std::fill(row, row + p, std::uint8_t{1});
    return;
  }
  for (std::size_t m = 0, j = f.index(s.lo); m <= s.hi - s.lo; ++m, j = j + 1 == p ? 0 : j + 1) row[j] = 1;
}

}  // namespace

std::expected<StructuringElement, image::ImageError> element_for_image(ElementShape shape, std::size_t height,
                                                                       std::size_t width, std::size_t image_height,
                                                                       std::size_t image_width,
                                                                       padding::PaddingMode mode) {
  if (image_height == 0 || image_width == 0) return StructuringElement{};
  const AxisFold fy{height, image_height, mode}, fx{width, image_width, mode};
  if (!fy.active() && !fx.active()) {
    switch (shape) {
      case ElementShape::Box: return box_kernel(height);
      case ElementShape::Cross: return cross_kernel(height);
      case ElementShape::Ellipse: return ellipse_kernel(width, height);
    }
  }
  auto e = empty_element(fx.size(), fy.size());
  if (!e || height == 0 || width == 0) return e;
  const ShapeRows rows(shape, height, width);
  for (std::size_t r = 0; r < fy.size(); ++r) {
    const auto i = fy.active() ? widest_row(fy, rows, r) : std::optional<std::size_t>(r);
    if (i) mark_columns(fx, rows.span(*i), e->mask.data() + r * fx.size());
  }
  return e;
}

std::optional<StructuringElement> fold_element(const StructuringElement& element, std::size_t image_height,
                                               std::size_t image_width, padding::PaddingMode mode) {
  const AxisFold fy{element.height, image_height, mode}, fx{element.width, image_width, mode};
  if (!fy.active() && !fx.active()) return std::nullopt;
  StructuringElement out{fx.size(), fy.size(), core::SizedVector<std::uint8_t>(fx.size() * fy.size(), 0)};
  for (std::size_t ky = 0; ky < element.height; ++ky) {
    for (std::size_t kx = 0; kx < element.width; ++kx) {
      if (element.member(ky, kx)) out.mask[fy.index(ky) * out.width + fx.index(kx)] = 1;
    }
  }
  return out;
}

}  // namespace mivra::imgproc::morphology
