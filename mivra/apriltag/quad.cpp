/*
 * Turns clusters of boundary samples into quads with four corners and a border polarity. fit_quads
 * joins the lists that the stripes hold for one key, puts the clusters in a stable order and fits
 * them in parallel with fit_single_quad. That function sorts the samples by angle around their
 * centre and builds prefix sums, from which a line can be fitted to any arc in constant time.
 * Peaks of the fitting error become corner candidates, and the lines between the best four are
 * intersected. Scratch lists live in one workspace per thread and keep old contents, so each stage
 * must clear, resize or refill a list before reading it. Quad::update_homographies is a separate
 * step that works from the stored corners.
 */
#include "mivra/apriltag/quad.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "mivra/core/parallel.hpp"
#include "mivra/core/saturate.hpp"
#include "mivra/imgproc/filter/kernels.hpp"

namespace mivra::apriltag {

namespace {

// The 7-tap smoothing kernel of the line-fit errors, built once.
const std::vector<float>& smoothing_kernel() {
  // Initialising a local static is thread-safe, so worker threads may reach this first call
  // together.
  static const std::vector<float> k = imgproc::filter::gaussian_kernel_1d(7, 1.0f);
  return k;
}

// Scratch lists kept between clusters so that their capacity is reused. fit_quads passes samples
// by reference to fit_single_quad, which uses the other lists of the same object, so that function
// must not clear or resize samples. The entries of maxima and maxima_errs belong together by
// position.
struct FitWorkspace {
  std::vector<GradientInfo> samples;
  std::vector<GradientInfo> sorted;
  std::vector<LineFitPoint> lfps;
  std::vector<float> errs;
  std::vector<float> smoothed;
  std::vector<std::size_t> maxima;
  std::vector<float> maxima_errs;
  std::vector<float> sort_errs;
  std::vector<std::uint64_t> keys;
};

// The reference belongs to the calling thread and must not be handed to another one. Nested fits
// on one thread would overwrite each other's lists.
FitWorkspace& workspace() {
  thread_local FitWorkspace ws;
  return ws;
}

// fit_line, inlined into the quad fitting's loops (an exported function is
// called through the symbol table and never inlined).
inline void fit_line_inline(const LineFitPoint* lfps, std::size_t n, std::size_t i0, std::size_t i1, LineParams* line,
                            float* err, float* mse) {
  // On this return all outputs keep their old values, so callers that may pass such indices must
  // preset them.
  if (i0 >= n || i1 >= n || i0 == i1) return;
  double mx, my, mxx, mxy, myy, w;
  std::size_t cnt;
  // Entry i of lfps sums samples 0 to i, so the arc from i0 to i1, both included, is entry i1
  // minus entry i0 - 1. An arc starting at 0 has nothing to subtract.
  if (i0 < i1) {
    const LineFitPoint& b = lfps[i1];
    mx = b.mx, my = b.my, mxx = b.mxx, mxy = b.mxy, myy = b.myy, w = b.w;
    if (i0 > 0) {
      const LineFitPoint& a = lfps[i0 - 1];
      mx -= a.mx, my -= a.my, mxx -= a.mxx, mxy -= a.mxy, myy -= a.myy, w -= a.w;
    }
    cnt = i1 - i0 + 1;
  } else {
    // The arc runs past the end of the list: the tail from i0 plus the head up to i1. With n = 10,
    // i0 = 8 and i1 = 1 it covers samples 8, 9, 0 and 1, and cnt = 10 - 8 + 1 + 1 = 4.
    const LineFitPoint& last = lfps[n - 1];
    const LineFitPoint& a = lfps[i0 - 1];  // i0 > i1 >= 0, so i0 >= 1
    const LineFitPoint& b = lfps[i1];
    mx = last.mx - a.mx + b.mx;
    my = last.my - a.my + b.my;
    mxx = last.mxx - a.mxx + b.mxx;
    mxy = last.mxy - a.mxy + b.mxy;
    myy = last.myy - a.myy + b.myy;
    w = last.w - a.w + b.w;
    cnt = n - i0 + i1 + 1;
  }
  if (cnt < 2) return;
  // fit_single_quad gives each sample a weight of at least 1, so w is positive for its sums.
  const double inv_w = 1.0 / w;
  const double ex = mx * inv_w, ey = my * inv_w;
  const double cxx = mxx * inv_w - ex * ex, cxy = mxy * inv_w - ex * ey, cyy = myy * inv_w - ey * ey;
  const double r = std::sqrt((cxx - cyy) * (cxx - cyy) + 4.0 * cxy * cxy);
  // The smaller eigenvalue of the 2x2 covariance is the mean squared distance from the best line.
  // For cxx = 4 and cxy = cyy = 0, r is 4 and the result is 0, a perfect horizontal line.
  const double eig_small = (cxx + cyy - r) * 0.5;
  if (line) {
    const double eig = (cxx + cyy + r) * 0.5;
    // Both rows of the covariance minus the larger eigenvalue are perpendicular to the line, so
    // either gives its normal. One of them can vanish, so the longer is used: for cxx = 4 and cxy
    // = cyy = 0 the first is (0, 0) and the second (0, -4), giving the normal (0, -1).
    const double n1x = cxx - eig, n1y = cxy, n2x = cxy, n2y = cyy - eig;
    const double m1 = n1x * n1x + n1y * n1y, m2 = n2x * n2x + n2y * n2y;
    double nx, ny, len;
    if (m1 > m2) {
      nx = n1x, ny = n1y, len = std::sqrt(m1);
    } else {
      nx = n2x, ny = n2y, len = std::sqrt(m2);
    }
    // Samples spread equally in all directions have no preferred line. The zero normal makes the
    // determinant of a later intersection 0, which rejects the quad.
    if (std::fabs(len) < 1e-12) {
      nx = 0.0, ny = 0.0;
    } else {
      nx /= len, ny /= len;
    }
    *line = {static_cast<float>(ex), static_cast<float>(ey), static_cast<float>(nx), static_cast<float>(ny)};
  }
  // err grows with the number of samples, so errors of several sides can be added, while mse is
  // comparable between arcs of different length.
  if (err) *err = static_cast<float>(eig_small * static_cast<double>(cnt));
  if (mse) *mse = static_cast<float>(eig_small);
}

// Total-order key of a float, as an unsigned integer that sorts like it.
inline std::uint32_t order_key(float v) {
  const auto b = std::bit_cast<std::uint32_t>(v);
  // Negative values have all bits flipped, so larger magnitudes sort lower, and the others get the
  // top bit set to sort above them. For example -1.0 becomes 0x407FFFFF and 1.0 becomes
  // 0xBF800000. NaN also gets a fixed place, which keeps std::sort's ordering rule intact.
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

// The four corner sample indices, or nothing.
bool quad_segment_maxima(FitWorkspace& ws, std::size_t n, const FitQuadConfig& cfg, std::array<std::size_t, 4>& out) {
  // Corners show as peaks of the smoothed error, since a line fits badly across a bend. All sets
  // of four peaks in perimeter order are tried, and the one with the smallest total error wins;
  // out is written only on success.
  const float* e = ws.smoothed.data();
  ws.maxima.clear();
  ws.maxima_errs.clear();
  for (std::size_t i = 0; i < n; ++i) {
    const float prev = e[i == 0 ? n - 1 : i - 1], next = e[i + 1 == n ? 0 : i + 1];
    // Both comparisons are strict, so a flat top of equal values yields no peak. The neighbours
    // wrap because the samples form a closed loop.
    if (e[i] > prev && e[i] > next) {
      ws.maxima.push_back(i);
      ws.maxima_errs.push_back(e[i]);
    }
  }
  if (ws.maxima.size() < 4) return false;
  if (ws.maxima.size() > cfg.max_nmaxima) {
    ws.sort_errs.assign(ws.maxima_errs.begin(), ws.maxima_errs.end());
    std::sort(ws.sort_errs.begin(), ws.sort_errs.end(),
              [](float a, float b) { return order_key(a) > order_key(b); });
    // This is the first value beyond the allowed number, and only larger ones stay. With a limit
    // of 4 and errors 9, 8, 7, 5, 5, 3 the threshold is 5, so three peaks remain and the cluster
    // is rejected.
    const float thr = ws.sort_errs[cfg.max_nmaxima];
    std::size_t out_n = 0;
    // Compacting in place keeps the peaks in perimeter order, which the nested loops below need.
    for (std::size_t i = 0; i < ws.maxima.size(); ++i) {
      if (ws.maxima_errs[i] > thr) {
        ws.maxima[out_n] = ws.maxima[i];
        ws.maxima_errs[out_n] = ws.maxima_errs[i];
        ++out_n;
      }
    }
    ws.maxima.resize(out_n);
    ws.maxima_errs.resize(out_n);
    if (out_n < 4) return false;
  }
  const std::size_t m = ws.maxima.size();
  const std::size_t* mx = ws.maxima.data();
  const LineFitPoint* lfps = ws.lfps.data();
  const float max_mse = cfg.max_line_fit_mse, crit = cfg.cos_critical_rad;
  float best = std::numeric_limits<float>::infinity();
  std::array<std::size_t, 4> best_idx{};
  // Writing the bounds as sums avoids unsigned underflow for small m, and they leave room for the
  // peaks still to be chosen.
  for (std::size_t a = 0; a + 4 <= m; ++a) {
    for (std::size_t b = a + 1; b + 3 <= m; ++b) {
      LineParams p01{}, p12{};
      float e01 = 0, e12 = 0, e23 = 0, e30 = 0, mse = 0;
      fit_line_inline(lfps, n, mx[a], mx[b], &p01, &e01, &mse);
      // Rejecting a bad side here skips all the inner loops that would build on it.
      if (mse > max_mse) continue;
      for (std::size_t c = b + 1; c + 2 <= m; ++c) {
        fit_line_inline(lfps, n, mx[b], mx[c], &p12, &e12, &mse);
        if (mse > max_mse) continue;
        // Both normals have length 1, so this is the cosine of the angle between two neighbouring
        // sides. A magnitude near 1 means nearly parallel sides, which cannot form a corner.
        const float dot = p01[3] * p12[3] + p01[2] * p12[2];
        if (std::fabs(dot) > crit) continue;
        for (std::size_t d = c + 1; d < m; ++d) {
          fit_line_inline(lfps, n, mx[c], mx[d], nullptr, &e23, &mse);
          if (mse > max_mse) continue;
          // The closing side starts at the last peak and ends at the first, so it uses the wrapped
          // branch of the fit.
          fit_line_inline(lfps, n, mx[d], mx[a], nullptr, &e30, &mse);
          if (mse > max_mse) continue;
          const float total = e01 + e12 + e23 + e30;
          if (total < best) {
            best = total;
            best_idx = {mx[a], mx[b], mx[c], mx[d]};
          }
        }
      }
    }
  }
  // best is still infinite when no combination passed the limits.
  if (best == std::numeric_limits<float>::infinity()) return false;
  if (best / static_cast<float>(n) >= max_mse) return false;
  out = best_idx;
  return true;
}

}  // namespace

// lfps must hold n prefix sums. The arc includes both ends and wraps when i0 > i1, and a null
// output pointer is skipped.
void fit_line(const LineFitPoint* lfps, std::size_t n, std::size_t i0, std::size_t i1, LineParams* line, float* err,
              float* mse) {
  fit_line_inline(lfps, n, i0, i1, line, err, mse);
}

// Solves for the eight unknown entries of the homography, with the ninth fixed at 1, by Gaussian
// elimination. The corners must be in the order of kTag. On failure the stored homography is left
// as it was.
bool Quad::update_homographies() {
  static constexpr float kTag[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
  float a[8][9];
  for (int i = 0; i < 4; ++i) {
    const float X = kTag[i][0], Y = kTag[i][1], x = corners[i][0], y = corners[i][1];
    // Each corner gives two equations, from x * (h6 * X + h7 * Y + 1) = h0 * X + h1 * Y + h2 and
    // the same for y. Column 8 holds the right-hand side.
    const float r0[9] = {X, Y, 1, 0, 0, 0, -X * x, -Y * x, x};
    const float r1[9] = {0, 0, 0, X, Y, 1, -X * y, -Y * y, y};
    std::copy(r0, r0 + 9, a[2 * i]);
    std::copy(r1, r1 + 9, a[2 * i + 1]);
  }
  for (int c = 0; c < 8; ++c) {
    int piv = -1;
    float best = 0.0f;
    // Taking the largest entry of the column as pivot limits rounding errors in the divisions
    // below.
    for (int r = c; r < 8; ++r) {
      const float v = std::fabs(a[r][c]);
      if (v > best) {
        best = v;
        piv = r;
      }
    }
    // A NaN does not pass v > best, so a column of NaNs leaves piv at -1 and ends here too.
    if (piv < 0 || best < 1e-10f) return false;
    if (piv != c) {
      for (int k = c; k < 9; ++k) std::swap(a[piv][k], a[c][k]);
    }
    for (int r = c + 1; r < 8; ++r) {
      const float f = a[r][c] / a[c][c];
      a[r][c] = 0.0f;
      for (int k = c + 1; k < 9; ++k) a[r][k] -= f * a[c][k];
    }
  }
  float h[8];
  // The matrix is now upper triangular, so the unknowns are found from the last to the first, each
  // using those already known.
  for (int c = 7; c >= 0; --c) {
    float v = a[c][8];
    for (int k = c + 1; k < 8; ++k) v -= a[c][k] * h[k];
    h[c] = v / a[c][c];
  }
  // Column by column: h00 h10 h20 h01 h11 h21 h02 h12 h22.
  homography = {h[0], h[3], h[6], h[1], h[4], h[7], h[2], h[5], 1.0f};
  return true;
}

bool fit_single_quad(std::vector<GradientInfo>& samples, const GrayImage& thr, const DecodeTagsConfig& config,
                     Quad& out) {
  const FitQuadConfig& fq = config.fit_quad_config;
  const std::size_t n = samples.size();
  // The minimum also makes k at least 24 / 12 = 2 further down. With k = 0 both ends of each error
  // arc would coincide and the fit would do nothing.
  if (n < 24) return false;
  std::uint32_t xmin = std::numeric_limits<std::uint32_t>::max(), ymin = xmin, xmax = 0, ymax = 0;
  for (const auto& g : samples) {
    xmin = std::min(xmin, g.x), xmax = std::max(xmax, g.x);
    ymin = std::min(ymin, g.y), ymax = std::max(ymax, g.y);
  }
  // The factor is widened before multiplying, so the 32-bit product cannot wrap. This is only a
  // coarse early filter, and the area is compared with the squared width once the corners are
  // known.
  const unsigned __int128 area = static_cast<unsigned __int128>(xmax - xmin) * (ymax - ymin);
  if (area < config.min_tag_width) return false;
  // Sample coordinates are integers, so the small offsets keep a sample from coinciding with the
  // centre at ordinary image sizes, where the ratio below would be 0 / 0. The sum is taken in 64
  // bits so that it cannot wrap.
  const float cx = static_cast<float>(std::uint64_t{xmin} + xmax) * 0.5f + 0.05118f;
  const float cy = static_cast<float>(std::uint64_t{ymin} + ymax) * 0.5f - 0.028581f;
  float dot = 0.0f;
  for (const auto& g : samples) {
    dot += (static_cast<float>(g.x) - cx) * static_cast<float>(g.gx) +
           (static_cast<float>(g.y) - cy) * static_cast<float>(g.gy);
  }
  // A negative sum means that the gradients point towards the centre on balance. Clusters whose
  // polarity no configured family uses are dropped before the costly steps.
  const bool reversed = dot < 0.0f;
  if (reversed ? !config.reversed_border : !config.normal_border) return false;

  FitWorkspace& ws = workspace();
  ws.keys.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    GradientInfo& g = samples[i];
    float dx = static_cast<float>(g.x) - cx, dy = static_cast<float>(g.y) - cy;
    float quadrant;
    // The offsets put the quadrants in the order top left, top right, bottom right, bottom left,
    // which is clockwise in an image with y pointing down. They stay apart as long as the ratio is
    // below 65536.
    if (dy <= 0) {
      quadrant = dx <= 0 ? -65536.0f : 0.0f;
    } else {
      quadrant = dx <= 0 ? 131072.0f : 65536.0f;
    }
    if (dy < 0) {
      dx = -dx;
      dy = -dy;
    }
    // Within each quadrant this ratio grows in the clockwise direction without needing an
    // arctangent. For dx = 2 and dy = 1 it is 0.5, so the slope is 65536.5.
    const float ratio = dx < 0 ? -dx / dy : dy / dx;
    g.slope = ratio + quadrant;
    // The sort key sits in the high half and the sample index in the low half, so equal slopes
    // keep their input order and the result is deterministic. The index must fit in 32 bits.
    ws.keys[i] = (std::uint64_t{order_key(g.slope)} << 32) | i;
  }
  std::sort(ws.keys.begin(), ws.keys.end());
  ws.sorted.resize(n);
  for (std::size_t i = 0; i < n; ++i) ws.sorted[i] = samples[ws.keys[i] & 0xFFFFFFFFu];

  // Weighted prefix moments.
  const std::size_t w = thr.width(), h = thr.height();
  const std::uint8_t* img = thr.as_ptr();
  ws.lfps.resize(n);
  LineFitPoint acc;
  for (std::size_t i = 0; i < n; ++i) {
    const GradientInfo& g = ws.sorted[i];
    // Sample coordinates are doubled, so halving returns to pixels, and 0.5 shifts to the
    // convention where pixel centres lie at halves. A value of 21 becomes 11.0.
    const double X = g.x * 0.5 + 0.5, Y = g.y * 0.5 + 0.5;
    const auto ix = core::saturate_cast<std::size_t>(X), iy = core::saturate_cast<std::size_t>(Y);
    double W = 1.0;
    // The central differences read one pixel on each side, so samples at the image edge keep
    // weight 1.
    if (ix > 0 && ix + 1 < w && iy > 0 && iy + 1 < h) {
      const int gx = static_cast<int>(img[iy * w + ix + 1]) - static_cast<int>(img[iy * w + ix - 1]);
      const int gy = static_cast<int>(img[(iy + 1) * w + ix]) - static_cast<int>(img[(iy - 1) * w + ix]);
      // Strong edges pull the line more, and the added 1 keeps flat places from having no weight.
      // Differences of 30 and 40 give 50 + 1 = 51.
      W = std::sqrt(static_cast<double>(gx * gx + gy * gy)) + 1.0;
    }
    const double wx = W * X, wy = W * Y;
    acc.mx += wx;
    acc.my += wy;
    acc.mxx += X * wx;
    acc.mxy += Y * wx;
    acc.myy += Y * wy;
    acc.w += W;
    ws.lfps[i] = acc;
  }

  // Line-fit error around every sample, smoothed. The error array is
  // extended by three wrapped entries on each side so that the smoothing
  // needs no index wrapping.
  const std::size_t k = std::min<std::size_t>(n / 12, 20);
  ws.errs.resize(n + 6);
  float* errs = ws.errs.data() + 3;
  for (std::size_t i = 0; i < n; ++i) {
    float e = 0.0f;
    // The arc spans k samples on each side and wraps at both ends. With n = 120, k is 10, and for
    // i = 3 it runs from 113 to 13, which is 21 samples.
    const std::size_t i0 = i >= k ? i - k : i + n - k;
    const std::size_t i1 = i + k < n ? i + k : i + k - n;
    fit_line_inline(ws.lfps.data(), n, i0, i1, nullptr, &e, nullptr);
    errs[i] = e;
  }
  // This must follow the loop above, since it copies finished errors: errs[-1] becomes errs[n - 1]
  // and errs[n] becomes errs[0].
  for (std::size_t t = 1; t <= 3; ++t) {
    errs[-static_cast<std::ptrdiff_t>(t)] = errs[n - t];
    errs[n - 1 + t] = errs[t - 1];
  }
  const std::vector<float>& kern = smoothing_kernel();
  ws.smoothed.resize(n);
  // ext starts three entries before sample 0, so t = 3 hits sample i itself and the kernel is
  // centred on it.
  const float* ext = ws.errs.data();
  for (std::size_t i = 0; i < n; ++i) {
    float s = 0.0f;
    for (std::size_t t = 0; t < 7; ++t) s += ext[i + t] * kern[t];
    ws.smoothed[i] = s;
  }

  std::array<std::size_t, 4> idx{};
  if (!quad_segment_maxima(ws, n, fq, idx)) return false;
  std::array<LineParams, 4> lines{};
  for (std::size_t j = 0; j < 4; ++j) {
    float mse = 0.0f;
    // The search kept only indices, so the four sides are fitted again to get their lines, the
    // last from idx[3] back to idx[0].
    fit_line_inline(ws.lfps.data(), n, idx[j], idx[(j + 1) % 4], &lines[j], nullptr, &mse);
    if (mse > fq.max_line_fit_mse) return false;
  }
  Quad q;
  for (std::size_t j = 0; j < 4; ++j) {
    const LineParams& l0 = lines[j];
    const LineParams& l1 = lines[(j + 1) % 4];
    // The determinant is the cross product of the two normals and nears 0 for almost parallel
    // sides, which have no usable crossing.
    const float det = l0[3] * l1[2] - l1[3] * l0[2];
    if (std::fabs(det) < 0.001f) return false;
    const float L = (l1[2] / det) * (l1[0] - l0[0]) + (l1[3] / det) * (l1[1] - l0[1]);
    // L is the distance from the first line's point along its direction (ny, -nx). With point (0,
    // 0) and normal (0, 1) against point (5, 3) and normal (1, 0), det is 1 and L is 5, so the
    // corner is (5, 0). Corner j lies between sides j and j + 1.
    q.corners[j] = {l0[0] + l0[3] * L, l0[1] - l0[2] * L};
  }
  const auto dist = [](const std::array<float, 2>& a, const std::array<float, 2>& b) {
    const float dx = a[0] - b[0], dy = a[1] - b[1];
    return std::sqrt(dx * dx + dy * dy);
  };
  const auto heron = [&](int i0, int i1, int i2) {
    const float a = dist(q.corners[i0], q.corners[i1]), b = dist(q.corners[i1], q.corners[i2]),
                c = dist(q.corners[i2], q.corners[i0]);
    const float s = (a + b + c) * 0.5f;
    return std::sqrt(s * (s - a) * (s - b) * (s - c));
  };
  // The diagonal from corner 0 to corner 2 splits the quad into two triangles, whose areas are
  // added.
  const float area_sum = heron(0, 1, 2) + heron(2, 3, 0);
  const float mtw = static_cast<float>(config.min_tag_width);
  // The factor allows 5 percent less than the full square, so a minimum width of 4 asks for an
  // area of 15.2. The corners are still in downscaled pixels here, as min_tag_width is, so this
  // check must precede the scaling.
  if (area_sum < (mtw * 0.95f) * mtw) return false;
  for (std::size_t j = 0; j < 4; ++j) {
    const auto& c0 = q.corners[j];
    const auto& c1 = q.corners[(j + 1) % 4];
    const auto& c2 = q.corners[(j + 2) % 4];
    const float d1x = c1[0] - c0[0], d1y = c1[1] - c0[1], d2x = c2[0] - c1[0], d2y = c2[1] - c1[1];
    // The cross product of successive sides must not be negative, so all corners turn clockwise in
    // the image and the quad is convex.
    if (d1y * d2x > d1x * d2y) return false;
    const float c = (d1x * d2x + d1y * d2y) / std::sqrt((d1x * d1x + d1y * d1y) * (d2x * d2x + d2y * d2y));
    // The negated form also rejects a NaN cosine, which a side of length 0 produces.
    if (!(c >= -fq.cos_critical_rad && c <= fq.cos_critical_rad)) return false;
  }
  if (config.downscale_factor > 1) {
    const float f = static_cast<float>(config.downscale_factor);
    for (auto& c : q.corners) {
      // Scaling happens about the centre of the first pixel, at 0.5, so that pixel centres match:
      // with f = 2, 10.5 becomes 20.5.
      c[0] = (c[0] - 0.5f) * f + 0.5f;
      c[1] = (c[1] - 0.5f) * f + 0.5f;
    }
  }
  q.reversed_border = reversed;
  out = q;
  return true;
}

std::vector<Quad> fit_quads(const GrayImage& thr, const std::vector<ClusterMap>& clusters,
                            const DecodeTagsConfig& config) {
  std::vector<Quad> quads;
  if (clusters.empty()) return quads;
  // Every key once, in order of first appearance, with its list in each stripe.
  struct Entry {
    ClusterKey key;
    std::size_t count = 0;
    std::vector<const std::vector<GradientInfo>*> parts;
  };
  std::vector<Entry> entries;
  std::unordered_map<ClusterKey, std::size_t> index;
  for (const ClusterMap& map : clusters) {
    for (const auto& [key, list] : map) {
      if (list.empty()) continue;
      // The map stores a position in entries, not a pointer, because entries may reallocate as it
      // grows. For a known key the earlier position is returned.
      auto [it, inserted] = index.try_emplace(key, entries.size());
      if (inserted) entries.push_back(Entry{key, 0, {}});
      Entry& e = entries[it->second];
      e.count += list.size();
      // Only pointers to the lists are kept, so clusters must stay unchanged until the fits are
      // done. Empty lists were skipped above, which lets first_key read the front sample.
      e.parts.push_back(&list);
    }
  }
  // Clusters in the order of their first boundary sample. Samples are found in
  // raster order and each doubled point with its direction belongs to one pair
  // of pixels, so this order, unlike the representative ids, does not depend
  // on the stripes, and neither do the quads' order and the detections'.
  const auto first_key = [](const Entry& e) {
    const GradientInfo& g = e.parts.front()->front();
    return std::tuple(g.y, g.x, g.gx, g.gy);
  };
  std::sort(entries.begin(), entries.end(),
            [&](const Entry& a, const Entry& b) { return first_key(a) < first_key(b); });
  // Longer clusters are skipped below. The limit is twice the image's perimeter, for example 4480
  // samples for 640 by 480.
  const std::size_t max_samples = 4 * (thr.width() + thr.height());
  // Each entry has its own slot, so the workers need no lock and the results keep the sorted order
  // whichever thread finishes first.
  std::vector<std::optional<Quad>> found(entries.size());
  core::parallel_for_items(entries.size(), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const Entry& en = entries[i];
      if (en.count < config.fit_quad_config.min_cluster_pixels || en.count > max_samples) continue;
      // The workspace is fetched inside the worker so that each thread gets its own.
      FitWorkspace& ws = workspace();
      ws.samples.clear();
      for (const auto* part : en.parts) ws.samples.insert(ws.samples.end(), part->begin(), part->end());
      Quad q;
      if (fit_single_quad(ws.samples, thr, config, q)) found[i] = q;
    }
  });
  for (auto& q : found) {
    if (q) quads.push_back(*q);
  }
  return quads;
}

}  // namespace mivra::apriltag
