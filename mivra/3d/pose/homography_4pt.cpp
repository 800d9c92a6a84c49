/*
 * Finds the eight free entries of a homography from four point pairs: two linear equations per
 * pair, elimination in place on stack arrays, then back substitution. The ninth entry is fixed at
 * 1.
 */
#include "mivra/3d/pose/homography_4pt.hpp"

#include <cmath>
#include <utility>

namespace mivra::g3d {

bool homography_4pt2d(std::span<const algebra::Vec2F64, 4> src, std::span<const algebra::Vec2F64, 4> dst,
                      std::span<double, 9> out) {
  double a[8][8];
  double b[8];
  for (int i = 0; i < 4; ++i) {
    const double x = src[i].x, y = src[i].y, u = dst[i].x, v = dst[i].y;
    // Multiplying u = (h0·x + h1·y + h2) / (h6·x + h7·y + 1) by its denominator makes it linear in
    // h and moves the -u·x and -u·y terms to the left side.
    const double r0[8] = {x, y, 1, 0, 0, 0, -u * x, -u * y};
    const double r1[8] = {0, 0, 0, x, y, 1, -v * x, -v * y};
    for (int j = 0; j < 8; ++j) {
      a[2 * i][j] = r0[j];
      a[2 * i + 1][j] = r1[j];
    }
    b[2 * i] = u;
    b[2 * i + 1] = v;
  }
  // Gaussian elimination with partial pivoting (first largest magnitude), no
  // pivot threshold: a singular system shows up as non-finite values.
  for (int c = 0; c < 8; ++c) {
    int p = c;
    for (int r = c + 1; r < 8; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
    // Swapping is needed even for regular systems: with src[0] = (0, 0) the first diagonal entry
    // is already zero.
    if (p != c) {
      for (int j = 0; j < 8; ++j) std::swap(a[c][j], a[p][j]);
      std::swap(b[c], b[p]);
    }
    for (int r = c + 1; r < 8; ++r) {
      const double f = a[r][c] / a[c][c];
      for (int j = c; j < 8; ++j) a[r][j] -= f * a[c][j];
      b[r] -= f * b[c];
    }
  }
  double h[8];
  for (int r = 7; r >= 0; --r) {
    double acc = b[r];
    for (int j = r + 1; j < 8; ++j) acc -= a[r][j] * h[j];
    h[r] = acc / a[r][r];
  }
  for (int i = 0; i < 8; ++i) out[i] = h[i];
  out[8] = 1.0;
  for (double v : out)
    if (!std::isfinite(v)) return false;
  const double det = out[0] * (out[4] * out[8] - out[5] * out[7]) - out[1] * (out[3] * out[8] - out[5] * out[6]) +
                     out[2] * (out[3] * out[7] - out[4] * out[6]);
  return !(std::fabs(det) < 1e-8);
}

}  // namespace mivra::g3d
