/*
 * Turns candidate quads into tag detections and merges repeated ones. For each quad, decode_tags
 * optionally moves the corners onto the image edges, updates the homographies and tries each
 * usable family. A family attempt fits brightness planes to both sides of the border, samples the
 * bits against their midpoint, sharpens them, and looks the resulting code up in up to four
 * orientations. Quads are processed in parallel and changed in place, so the caller's vector holds
 * the refined corners afterwards. dedup_detections is a separate pass over the finished list.
 */
#include "mivra/apriltag/decoder.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>

#include "mivra/core/parallel.hpp"
#include "mivra/core/saturate.hpp"

namespace mivra::apriltag {

namespace {

using Point = std::array<float, 2>;

// A view of tightly packed rows that does not own its pixels. at() checks no bounds, so callers
// test the coordinates first; they are signed so that positions left of or above the image can be
// recognised.
struct Image8 {
  const std::uint8_t* data;
  std::int64_t w, h;
  bool inside(std::int64_t x, std::int64_t y) const { return x >= 0 && x < w && y >= 0 && y < h; }
  int at(std::int64_t x, std::int64_t y) const { return data[y * w + x]; }
};

inline std::int64_t trunc_i(float v) { return core::saturate_cast<std::int64_t>(v); }

// One probe pair of the edge refinement: offset o along the normal and the
// displacements (o + 1) * n and (o - 1) * n of its two pixels.
struct ProbeOffset {
  float o, x1, y1, x2, y2;
};
constexpr std::size_t kProbeTable = 128;

// Refines the quad's corners against the image edges (see decode_tags).
void refine_edges(const Image8& im, Quad& q, float range) {
  const auto wf = static_cast<float>(im.w), hf = static_cast<float>(im.h);
  std::array<std::array<float, 4>, 4> lines{};  // Ex, Ey, cos, sin
  for (int j = 0; j < 4; ++j) {
    const Point a = q.corners[j], b = q.corners[(j + 1) % 4];
    const float dx = b[0] - a[0], dy = b[1] - a[1];
    const float len = std::sqrt(dx * dx + dy * dy);
    // Unit normal of the edge: going from (0, 0) to (10, 0) it is (0, -1). It is negated for
    // reversed borders so that the probe at o + 1 is again expected on the brighter side. A
    // zero-length edge gives NaN, which fails the probe test below and ends with its corners
    // unchanged.
    float nx = dy / len, ny = -dx / len;
    if (q.reversed_border) nx = -nx, ny = -ny;
    // One sample per 8 pixels of edge, but at least 16: a length of 200 gives 25 samples, a length
    // of 80 gives 16.
    const int nsamples = std::max(16, core::saturate_cast<int>(len * 0.125f));
    // Offsets run from -range to +range in quarter pixels, so a range of 2 gives 16 steps and 17
    // probes.
    const int steps = core::saturate_cast<int>(std::round(range * 8.0f));
    // The probe offsets along the normal are the same for every sample of the
    // edge: they are computed once (for the usual ranges) as the same rounded
    // products the probes use.
    const auto offsets = [&](int l) {
      const float o = static_cast<float>(l) * 0.25f - range;
      return ProbeOffset{o, (o + 1) * nx, (o + 1) * ny, (o - 1) * nx, (o - 1) * ny};
    };
    // Index steps itself is used, so steps must stay below the table size; longer ranges compute
    // each offset on the fly.
    const bool tabled = steps >= 0 && steps < static_cast<int>(kProbeTable);
    std::array<ProbeOffset, kProbeTable> table;
    if (tabled) {
      for (int l = 0; l <= steps; ++l) table[static_cast<std::size_t>(l)] = offsets(l);
    }
    const std::uint8_t* pixels = im.data;
    const std::int64_t iw = im.w, ih = im.h;
    float sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
    int cnt = 0;
    for (int s = 1; s <= nsamples; ++s) {
      // Dividing by nsamples + 1 leaves out both corners, where the neighbouring edge would
      // disturb the probes: 16 samples lie at 1/17 to 16/17.
      const float al = static_cast<float>(s) / static_cast<float>(nsamples + 1);
      const float px = al * a[0] + (1 - al) * b[0], py = al * a[1] + (1 - al) * b[1];
      float mn = 0, mcount = 0;
      for (int l = 0; l <= steps; ++l) {
        const ProbeOffset d = tabled ? table[static_cast<std::size_t>(l)] : offsets(l);
        const float fx1 = px + d.x1, fy1 = py + d.y1;
        const float fx2 = px + d.x2, fy2 = py + d.y2;
        // Truncation toward zero keeps (-1, 0) at 0; NaN probes are outside
        // (they could only meet the same pixel twice, which adds no weight).
        if (!(fx1 > -1.0f && fy1 > -1.0f && fx2 > -1.0f && fy2 > -1.0f && fx1 < wf && fy1 < hf && fx2 < wf &&
              fy2 < hf)) {
          continue;
        }
        const auto x1 = static_cast<std::int64_t>(fx1), y1 = static_cast<std::int64_t>(fy1);
        const auto x2 = static_cast<std::int64_t>(fx2), y2 = static_cast<std::int64_t>(fy2);
        // Repeats the upper bounds in integers because wf and hf can be rounded up: a width of
        // 16777219 becomes 16777220 as a float.
        if (x1 >= iw || y1 >= ih || x2 >= iw || y2 >= ih) continue;
        const int g1 = pixels[y1 * iw + x1], g2 = pixels[y2 * iw + x2];
        // A pair brighter on the inner side weighs 0, chosen without a branch
        // (its sign follows the image and would mispredict). Adding the zero
        // leaves both sums as they are: neither is ever -0.
        const int diff = g2 - g1;
        // The mask is all ones when g2 <= g1 and 0 otherwise, so grey values 200 outside and 50
        // inside weigh 150 * 150 = 22500, and the opposite pair weighs 0.
        const float wgt = static_cast<float>((diff * diff) & -static_cast<int>(g2 <= g1));
        mcount += wgt;
        mn += wgt * d.o;
      }
      if (mcount > 0) {
        // The weighted mean offset is where the brightness step lies along the normal; the sample
        // moves there before entering the line fit.
        const float n0 = mn / mcount;
        const float bx = px + n0 * nx, by = py + n0 * ny;
        sx += bx, sy += by, sxx += bx * bx, sxy += bx * by, syy += by * by;
        ++cnt;
      }
    }
    // With no usable sample the divisions give NaN, which the determinant test in the last loop
    // turns into an unchanged corner.
    const float N = static_cast<float>(cnt);
    const float ex = sx / N, ey = sy / N;
    const float cxx = sxx / N - ex * ex, cxy = sxy / N - ex * ey, cyy = syy / N - ey * ey;
    // Angle of the fitted line's normal, the direction of least spread. For points along a
    // horizontal line cxx dominates and the normal comes out vertical.
    const float theta = 0.5f * std::atan2(-2.0f * cxy, cyy - cxx);
    lines[j] = {ex, ey, std::cos(theta), std::sin(theta)};
  }
  // Runs only after all four lines are fitted, since moving a corner earlier would change the end
  // point of an edge still to be sampled.
  for (int j = 0; j < 4; ++j) {
    const auto& l0 = lines[j];
    const auto& l1 = lines[(j + 1) % 4];
    // Sine of the angle between the two normals. Nearly parallel lines have no stable crossing, so
    // the corner stays; the negated test also catches NaN.
    const float det = l0[3] * l1[2] - l1[3] * l0[2];
    if (!(std::fabs(det) > 0.001f)) continue;
    // Distance to walk from the centre of line j along its direction (sin, -cos) until line j + 1
    // is met. The crossing is the corner the two edges share.
    const float L = (l1[2] * (l1[0] - l0[0]) + l1[3] * (l1[1] - l0[1])) / det;
    q.corners[(j + 1) % 4] = {l0[0] + l0[3] * L, l0[1] - l0[2] * L};
  }
}

// The homography is stored column by column, so h[6], h[7], h[8] form the translation column and
// tag point (0, 0) maps to (h[6] / h[8], h[7] / h[8]).
inline Point project(const std::array<float, 9>& h, float tx, float ty) {
  const float X = h[0] * tx + h[3] * ty + h[6];
  const float Y = h[1] * tx + h[4] * ty + h[7];
  const float Z = h[2] * tx + h[5] * ty + h[8];
  return {X / Z, Y / Z};
}

// Least-squares plane v = C0 x + C1 y + C2.
struct GrayModel {
  float a[3][3] = {};
  float b[3] = {};
  float c[3] = {};

  void add(float x, float y, float v) {
    a[0][0] += x * x, a[0][1] += x * y, a[0][2] += x;
    a[1][1] += y * y, a[1][2] += y, a[2][2] += 1;
    b[0] += x * v, b[1] += y * v, b[2] += v;
  }
  // Cholesky factorisation followed by forward and back substitution. A pivot that is not
  // positive, or is NaN, returns false; this happens with no samples or when they all lie on one
  // line, where no unique plane exists.
  bool solve() {
    const float d0 = a[0][0];
    if (!(d0 > 0)) return false;
    const float l00 = std::sqrt(d0);
    const float l10 = a[0][1] / l00, l20 = a[0][2] / l00;
    const float d1 = a[1][1] - l10 * l10;
    if (!(d1 > 0)) return false;
    const float l11 = std::sqrt(d1);
    const float l21 = (a[1][2] - l20 * l10) / l11;
    const float d2 = a[2][2] - l20 * l20 - l21 * l21;
    if (!(d2 > 0)) return false;
    const float l22 = std::sqrt(d2);
    const float y0 = b[0] / l00;
    const float y1 = (b[1] - l10 * y0) / l11;
    const float y2 = (b[2] - l20 * y0 - l21 * y1) / l22;
    c[2] = y2 / l22;
    c[1] = (y1 - l21 * c[2]) / l11;
    c[0] = (y0 - l10 * c[1] - l20 * c[2]) / l00;
    return true;
  }
  float eval(float x, float y) const { return c[0] * x + c[1] * y + c[2]; }
};

// The decoded detection of one quad by one family, if any.
std::optional<Detection> decode_family(const Image8& im, const Quad& q, const TagFamilyKind& kind,
                                       const TagFamily& f, std::size_t family_index, float sharpening) {
  if (f.reversed_border != q.reversed_border) return std::nullopt;
  const std::size_t w = f.width_at_border;
  const float wf = static_cast<float>(w);
  const auto& H = q.homography;
  struct Pattern {
    float x0, y0, dx, dy;
    bool white;
  };
  // Eight sample lines in module units, two per side: one half a module outside the border (white)
  // and one half a module inside (black). For a reversed family the names swap meaning, as the
  // outside is then the darker one.
  const Pattern patterns[8] = {
      {-0.5f, 0.5f, 0, 1, true},      {0.5f, 0.5f, 0, 1, false},      {wf + 0.5f, 0.5f, 0, 1, true},
      {wf - 0.5f, 0.5f, 0, 1, false}, {0.5f, -0.5f, 1, 0, true},      {0.5f, 0.5f, 1, 0, false},
      {0.5f, wf + 0.5f, 1, 0, true},  {0.5f, wf - 0.5f, 1, 0, false},
  };
  GrayModel white, black;
  for (const Pattern& p : patterns) {
    GrayModel& m = p.white ? white : black;
    for (std::size_t i = 0; i < w; ++i) {
      const float fi = static_cast<float>(i);
      // Maps module coordinates 0..w to -1..1, the range the homography expects: with w = 8, -0.5
      // becomes -1.125 and 0.5 becomes -0.875.
      const float tx = ((p.x0 + p.dx * fi) / wf - 0.5f) * 2.0f;
      const float ty = ((p.y0 + p.dy * fi) / wf - 0.5f) * 2.0f;
      const Point pt = project(H, tx, ty);
      const std::int64_t ix = trunc_i(pt[0]), iy = trunc_i(pt[1]);
      if (!im.inside(ix, iy)) continue;
      m.add(tx, ty, static_cast<float>(im.at(ix, iy)));
    }
  }
  if (!white.solve()) return std::nullopt;
  // With one module, the four inner lines all hit the same point, so no plane can be solved; their
  // mean serves as a constant instead.
  if (w == 1) {
    black.c[0] = 0, black.c[1] = 0, black.c[2] = black.b[2] / 4.0f;
  } else if (!black.solve()) {
    return std::nullopt;
  }
  // At the tag centre the outside must be brighter for a normal family and darker for a reversed
  // one; otherwise the quad does not have this family's border.
  if ((white.eval(0, 0) < black.eval(0, 0)) != f.reversed_border) return std::nullopt;

  const std::size_t tw = f.total_width;
  // The grid of this thread's previous quad, cleared: cells no bit samples stay
  // zero, and the sharpening overwrites the whole Laplacian.
  thread_local SharpeningBuffer grid;
  grid.values.assign(tw * tw, 0.0f);
  grid.laplacian.resize(tw * tw);
  const std::ptrdiff_t m = f.grid_origin();
  for (std::size_t b = 0; b < f.nbits; ++b) {
    const int x = f.bit_x[b], y = f.bit_y[b];
    const float tx = ((static_cast<float>(x) + 0.5f) / wf - 0.5f) * 2.0f;
    const float ty = ((static_cast<float>(y) + 0.5f) / wf - 0.5f) * 2.0f;
    // Quad corners and homography put pixel (x, y) over [x, x + 1) x [y, y + 1),
    // its centre at (x + 0.5, y + 0.5); the bilinear weights are taken
    // between those centres.
    const Point pt = project(H, tx, ty);
    const float sx = pt[0] - 0.5f, sy = pt[1] - 0.5f;
    // Floor rather than truncation: -0.3 has to become -1 and be rejected below, not 0 with a
    // negative weight.
    const std::int64_t x0 = core::saturate_cast<std::int64_t>(std::floor(sx));
    const std::int64_t y0 = core::saturate_cast<std::int64_t>(std::floor(sy));
    if (x0 < 0 || y0 < 0 || x0 + 1 >= im.w || y0 + 1 >= im.h) continue;
    const float fx = sx - static_cast<float>(x0), fy = sy - static_cast<float>(y0);
    const float v = (1 - fy) * (1 - fx) * static_cast<float>(im.at(x0, y0)) +
                    (1 - fy) * fx * static_cast<float>(im.at(x0 + 1, y0)) +
                    fy * (1 - fx) * static_cast<float>(im.at(x0, y0 + 1)) +
                    fy * fx * static_cast<float>(im.at(x0 + 1, y0 + 1));
    // Bit coordinates count from the border, so the grid origin is subtracted to get indices that
    // start at 0.
    const std::size_t idx = static_cast<std::size_t>(y - m) * tw + static_cast<std::size_t>(x - m);
    // Stores the distance from the local threshold, so the sign gives the bit: with planes at 200
    // and 50 the threshold is 125 and a sample of 160 stores 35.
    grid.values[idx] = v - 0.5f * (white.eval(tx, ty) + black.eval(tx, ty));
  }
  sharpen(grid, tw, sharpening);

  std::uint64_t code = 0;
  // Counts start at 1 so that a code without ones or zeros never divides by zero. This also lowers
  // the mean of small groups: three bits of 40 score 120 / 4 = 30.
  float white_score = 0, black_score = 0, white_count = 1, black_count = 1;
  for (std::size_t b = 0; b < f.nbits; ++b) {
    const std::size_t idx =
        static_cast<std::size_t>(f.bit_y[b] - m) * tw + static_cast<std::size_t>(f.bit_x[b] - m);
    const float v = grid.values[idx];
    // The first bit ends up highest, the order that the code table and rotate90 have to share.
    code <<= 1;
    if (v > 0) {
      white_score += v;
      white_count += 1;
      code |= 1;
    } else {
      black_score -= v;
      black_count += 1;
    }
  }
  // The weaker of the two groups decides, so strong white bits cannot hide doubtful black ones.
  const float margin = std::fmin(white_score / white_count, black_score / black_count);

  std::optional<QuickDecodeMatch> match;
  int turns = 0;
  for (; turns < 4; ++turns) {
    match = f.quick_decode.decode(code, f.code_data);
    if (match) break;
    code = rotate90(code, f.nbits);
  }
  // The negated comparison also rejects a NaN margin.
  if (!match || !(margin >= 0)) return std::nullopt;
  const float theta = static_cast<float>(turns) * std::numbers::pi_v<float> / 2.0f;
  const float c = std::cos(theta), s = std::sin(theta);
  Detection d;
  d.tag_family_kind = kind;
  d.id = match->id;
  d.hamming = match->hamming;
  d.decision_margin = margin;
  d.quad = q;
  auto& h = d.quad.homography;
  const float c0[3] = {H[0], H[1], H[2]}, c1[3] = {H[3], H[4], H[5]};
  // Turns the homography by the quarter turns the lookup needed, by mixing its first two columns;
  // one turn gives the columns c1 and -c0. The third column is untouched, so the centre does not
  // depend on the turn.
  for (int r = 0; r < 3; ++r) {
    h[r] = c * c0[r] + s * c1[r];
    h[3 + r] = c * c1[r] - s * c0[r];
  }
  d.center = {h[6] / h[8], h[7] / h[8]};
  d.family_index = family_index;
  return d;
}

}  // namespace

// Rotates the code cyclically by a quarter of its length, which assumes bits ordered as four equal
// runs, one per quarter turn. With 4 bits, 1000 becomes 0001. When nbits % 4 is 1, the lowest bit
// is the fixed centre and only the others rotate: 17 bits move 16 of them by 4 places.
std::uint64_t rotate90(std::uint64_t w, std::size_t nbits) {
  if (nbits > 64) return w;  // no such family can be built
  const std::uint64_t e = nbits % 4 == 1 ? 1 : 0;
  const std::size_t p = nbits - e;
  // Shifting a 64-bit value by 64 is undefined, hence the separate full mask.
  const std::uint64_t mask = nbits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << nbits) - 1;
  const std::uint64_t r = ((w >> e) << (p / 4 + e)) | ((w >> (3 * p / 4 + e)) << e) | (w & e);
  return r & mask;
}

// Adds k times the Laplacian to each cell, which drives isolated cells away from their neighbours:
// 10 among four cells of -10 has Laplacian 80 and becomes 30 at k = 0.25. Neighbours beyond the
// grid count as 0. Both buffers must already hold size * size values.
void sharpen(SharpeningBuffer& buffer, std::size_t size, float k) {
  const float* v = buffer.values.data();
  float* lap = buffer.laplacian.data();
  for (std::size_t y = 0; y < size; ++y) {
    for (std::size_t x = 0; x < size; ++x) {
      const std::size_t i = y * size + x;
      float l = 4 * v[i];
      if (y > 0) l -= v[i - size];
      if (y + 1 < size) l -= v[i + size];
      if (x > 0) l -= v[i - 1];
      if (x + 1 < size) l -= v[i + 1];
      lap[i] = l;
    }
  }
  // A second pass, because updating during the first would feed sharpened values into the
  // Laplacian of later cells.
  for (std::size_t i = 0; i < size * size; ++i) buffer.values[i] += k * lap[i];
}

std::vector<Detection> decode_tags(const GrayImage& image, std::vector<Quad>& quads, const FamilyList& families,
                                   bool refine, float decode_sharpening, float refinement_range) {
  const Image8 im{image.as_ptr(), static_cast<std::int64_t>(image.width()), static_cast<std::int64_t>(image.height())};
  // A family whose tables would make decoding read outside them is never tried.
  std::vector<char> usable(families.size());
  for (std::size_t i = 0; i < families.size(); ++i) usable[i] = validate_family(families[i].second).has_value();
  // One slot per quad lets the workers store results without locking and keeps the output in quad
  // order, then family order, however the work is split.
  std::vector<std::vector<Detection>> per_quad(quads.size());
  core::parallel_for_items(quads.size(), [&](std::size_t b, std::size_t e) {
    for (std::size_t qi = b; qi < e; ++qi) {
      Quad& q = quads[qi];
      // Has to come before the homographies are updated, so that decoding uses the refined
      // corners.
      if (refine) refine_edges(im, q, refinement_range);
      if (!q.update_homographies()) continue;
      for (std::size_t fi = 0; fi < families.size(); ++fi) {
        if (!usable[fi]) continue;
        auto d = decode_family(im, q, families[fi].first, families[fi].second, fi, decode_sharpening);
        if (d) per_quad[qi].push_back(std::move(*d));
      }
    }
  });
  std::size_t total = 0;
  for (const auto& v : per_quad) total += v.size();
  std::vector<Detection> out;
  out.reserve(total);
  for (auto& v : per_quad) {
    for (auto& d : v) out.push_back(std::move(d));
  }
  return out;
}

// Keeps one detection per tag where several overlap. Each is compared with those already kept, and
// the better one takes over the existing position, so the order of first appearance remains.
std::vector<Detection> dedup_detections(std::vector<Detection> detections) {
  std::vector<Detection> out;
  const auto diag = [](const Detection& d) {
    const float dx = d.quad.corners[2][0] - d.quad.corners[0][0], dy = d.quad.corners[2][1] - d.quad.corners[0][1];
    return std::sqrt(dx * dx + dy * dy);
  };
  for (auto& d : detections) {
    const float dd = diag(d);
    bool matched = false;
    for (auto& k : out) {
      if (k.family_index != d.family_index || k.id != d.id) continue;
      const float dx = k.center[0] - d.center[0], dy = k.center[1] - d.center[1];
      // A quarter of the summed diagonals, which is half their mean: diagonals of 40 and 60 merge
      // centres less than 25 pixels apart.
      const float lim = (dd + diag(k)) * 0.25f;
      if (!(dx * dx + dy * dy < lim * lim)) continue;
      // Fewer corrected bits win, then the larger margin; on a full tie the earlier detection
      // stays.
      if (d.hamming < k.hamming || (d.hamming == k.hamming && d.decision_margin > k.decision_margin)) {
        k = std::move(d);
      }
      matched = true;
      break;
    }
    if (!matched) out.push_back(std::move(d));
  }
  return out;
}

}  // namespace mivra::apriltag
