/*
 * Factors a 3x3 matrix by finding V first and deriving U and S from A V. Each `svd3` overload runs
 * Jacobi rotations on a symmetric matrix that shares its eigenvectors with A^T A and multiplies
 * them into a quaternion. `quat_matrix` turns that into V, and `finish` sorts, runs the QR step
 * and settles the signs. The quaternion must stay at unit length and follow the same rotations as
 * the matrix, or V would not fit.
 */
#include "mivra/algebra/svd3.hpp"

#include <cmath>
#include <utility>

namespace mivra::algebra {
namespace {

// Quaternion (w; x, y, z) accumulating V.
template <typename T>
struct Quat {
  T w = 1, x = 0, y = 0, z = 0;
  // this (x) b
  Quat mul(const Quat& b) const {
    return {w * b.w - x * b.x - y * b.y - z * b.z, w * b.x + b.w * x + (y * b.z - z * b.y),
            w * b.y + b.w * y + (z * b.x - x * b.z), w * b.z + b.w * z + (x * b.y - y * b.x)};
  }
};

template <typename M, typename T>
M quat_matrix(const Quat<T>& q) {
  const T x = q.x, y = q.y, z = q.z, w = q.w;
  return M::from_cols({1 - 2 * (y * y + z * z), 2 * x * y + 2 * z * w, 2 * x * z - 2 * y * w,  //
                       2 * x * y - 2 * z * w, 1 - 2 * (x * x + z * z), 2 * y * z + 2 * x * w,  //
                       2 * x * z + 2 * y * w, 2 * y * z - 2 * x * w, 1 - 2 * (x * x + y * y)});
}

template <typename M>
M gram(const M& a) {
  M s;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) s(i, j) = a.cols[i].dot(a.cols[j]);
  return s;
}

// Steps shared by both precisions once V is known: B = A V, sort the columns
// by weight with sign-flipping swaps, Givens QR, non-negative diagonal.
template <typename M, typename T>
Svd3Result<M> finish(const M& a, M v, T eps) {
  M b = a * v;
  T k[3];
  for (int i = 0; i < 3; ++i) {
    const T nrm = std::sqrt(b.cols[i].dot(b.cols[i]));
    k[i] = nrm * nrm;
  }
  // A plain swap would turn det V into -1; negating one column keeps it at +1. Doing the same to b
  // preserves b = a v.
  auto swap_cols = [&](int i, int j) {
    std::swap(b.cols[i], b.cols[j]);
    std::swap(v.cols[i], v.cols[j]);
    b.cols[j] = -b.cols[j];
    v.cols[j] = -v.cols[j];
    std::swap(k[i], k[j]);
  };
  // Weights (1, 4, 9) become (4, 1, 9), then (9, 1, 4), then (9, 4, 1).
  if (k[0] < k[1]) swap_cols(0, 1);
  if (k[0] < k[2]) swap_cols(0, 2);
  if (k[1] < k[2]) swap_cols(1, 2);
  const M sorted = b;

  // Givens rotation in the plane (p, r) zeroing b(r, c) against b(p, c).
  M u = M::identity();
  auto givens = [&](int p, int r, int c) {
    const T x = b(p, c), y = b(r, c);
    const T rho = std::sqrt(x * x + y * y);
    // Works with the half angle: x = 3, y = 4 gives sh 4 and ch 8, so cs 0.6 and sn 0.8, which
    // turns (3, 4) into (5, 0).
    T sh = rho > eps ? y : T(0);
    T ch = std::fabs(x) + std::fmax(rho, eps);
    if (x < 0) std::swap(ch, sh);
    const T w = T(1) / std::sqrt(ch * ch + sh * sh);
    ch *= w;
    sh *= w;
    const T cs = 1 - 2 * sh * sh, sn = 2 * sh * ch;
    M g = M::identity();
    g(p, p) = cs;
    g(r, r) = cs;
    g(r, p) = sn;
    g(p, r) = -sn;
    b = g.transpose() * b;
    u = u * g;
  };
  // Column 0 is cleared first; the last rotation mixes rows 1 and 2, whose column 0 entries are
  // already zero.
  givens(0, 1, 0);
  givens(0, 2, 0);
  givens(1, 2, 1);
  M s = u.transpose() * sorted;
  for (int i = 0; i < 3; ++i) {
    if (s(i, i) < 0) {
      u.cols[i] = -u.cols[i];
      s(i, i) = std::fabs(s(i, i));
    }
  }
  return {u, s, v};
}

}  // namespace

Svd3Result<Mat3AF32> svd3(const Mat3AF32& a) {
  Mat3AF32 s = gram(a);
  Quat<float> q;
  constexpr float kGamma = 5.8284273f;
  constexpr float kCosPi8 = 0.9238795f, kSinPi8 = 0.38268343f;
  const int pairs[3][2] = {{0, 1}, {1, 2}, {0, 2}};
  for (int sweep = 0; sweep < 4; ++sweep) {
    for (const auto& pr : pairs) {
      const int p = pr[0], r = pr[1];
      // An approximate half angle: diagonals 3 and 1 with coupling 1 give ca 15/17 and cb 8/17,
      // leaving a coupling of about -0.27, hence the repeated sweeps.
      float ch = 2.0f * (s(p, p) - s(r, r)), sh = s(p, r);
      if (kGamma * sh * sh < ch * ch) {
        const float w = 1.0f / std::sqrt(sh * sh + ch * ch);
        ch *= w;
        sh *= w;
      } else {
        // Equal diagonals make ch zero and end up here, with a 45 degree turn.
        ch = kCosPi8;
        sh = kSinPi8;
      }
      const float den = ch * ch + sh * sh;
      const float ca = (ch * ch - sh * sh) / den, cb = 2.0f * sh * ch / den;
      Mat3AF32 g = Mat3AF32::identity();
      g(p, p) = ca;
      g(r, r) = ca;
      g(r, p) = cb;
      g(p, r) = -cb;
      s = g.transpose() * s * g;
      Quat<float> gq{ch, 0, 0, 0};
      if (p == 0 && r == 1) gq.z = sh;
      if (p == 1 && r == 2) gq.x = sh;
      // Negated because g(2, 0) = +cb turns the opposite way about y.
      if (p == 0 && r == 2) gq.y = -sh;
      q = q.mul(gq);
    }
    if (s(0, 1) * s(0, 1) + s(1, 2) * s(1, 2) + s(0, 2) * s(0, 2) < 1e-6f) break;
  }
  return finish(a, quat_matrix<Mat3AF32>(q), 1e-6f);
}

Svd3Result<Mat3F64> svd3(const Mat3F64& a) {
  const Mat3F64 s = gram(a);
  // Squaring keeps the eigenvectors, and V is all that is taken from m.
  Mat3F64 m = s * s;
  Quat<double> q;
  const int pairs[3][2] = {{0, 1}, {1, 2}, {0, 2}};
  for (int sweep = 0; sweep < 20; ++sweep) {
    for (const auto& pr : pairs) {
      const int p = pr[0], r = pr[1], k = 3 - p - r;
      const double mpr = m(p, r);
      if (std::fabs(mpr) < 1e-15) continue;
      const double theta = (m(r, r) - m(p, p)) / (2.0 * mpr);
      const double root = std::sqrt(theta * theta + 1.0);
      // Picks the smaller root, so the turn is at most 45 degrees and h below stays well away from
      // zero.
      const double t = theta >= 0 ? 1.0 / (theta + root) : -1.0 / (root - theta);
      const double c = 1.0 / std::sqrt(t * t + 1.0), sn = t * c;
      const double mpp = m(p, p), mrr = m(r, r), mpk = m(p, k), mrk = m(r, k);
      m(p, p) = c * c * mpp + sn * sn * mrr - 2.0 * c * sn * mpr;
      m(r, r) = sn * sn * mpp + c * c * mrr + 2.0 * c * sn * mpr;
      m(p, r) = m(r, p) = 0.0;
      m(p, k) = m(k, p) = c * mpk - sn * mrk;
      m(r, k) = m(k, r) = sn * mpk + c * mrk;
      const double h = std::sqrt((1.0 + c) / 2.0);
      Quat<double> g{h, 0, 0, 0};
      if (p == 0 && r == 1) g.z = -sn / (2.0 * h);
      if (p == 1 && r == 2) g.x = -sn / (2.0 * h);
      if (p == 0 && r == 2) g.y = sn / (2.0 * h);
      q = q.mul(g);
    }
    const double nq = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
    q = {q.w / nq, q.x / nq, q.y / nq, q.z / nq};
    // Entry (0, 2) is left out because the sweep's last rotation has just zeroed it, or skipped it
    // as negligible.
    if (m(0, 1) * m(0, 1) + m(1, 2) * m(1, 2) < 1e-12) break;
  }
  return finish(a, quat_matrix<Mat3F64>(q), 1e-15);
}

}  // namespace mivra::algebra
