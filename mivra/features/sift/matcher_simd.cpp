// Vector best-two scan. Lane (k mod 16) of the sixteen logical accumulators
// takes the fused square of difference k, exactly as the scalar definition
// does, whatever the register width (one 16-lane, two 8-lane or four 4-lane
// registers); the reduction then runs on the stored lanes in the defined
// order, four trains at a time through a 4 x 4 transpose. Four train
// descriptors (and two queries on 16-lane targets) are scanned at once to
// hide the fused multiply-add latency; records are updated in ascending
// train index.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/features/sift/matcher_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <limits>

#include "mivra/features/sift/matcher.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::features::sift {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_NATIVE_FMA && HWY_TARGET != HWY_SCALAR && !HWY_HAVE_SCALABLE

using D16 = hn::CappedTag<float, 16>;
using V16 = hn::Vec<D16>;
using D4 = hn::FixedTag<float, 4>;
using V4 = hn::Vec<D4>;
constexpr std::size_t kLanes = hn::MaxLanes(D16());
constexpr std::size_t kV = 16 / kLanes;  // registers per 16 logical lanes

// t_l = (A0_l + A1_l) + (A2_l + A3_l): the four 4-lane groups of one train's
// sixteen logical lanes summed pairwise.
template <std::size_t kRegs, class V>
HWY_INLINE V4 Groups(const V* acc) {
  using D = hn::DFromV<V>;
  if constexpr (kRegs == 1) {
    const hn::Half<D> dh;
    const D4 dq;
    const auto lo = hn::LowerHalf(dh, acc[0]), hi = hn::UpperHalf(dh, acc[0]);
    return hn::Add(hn::Add(hn::LowerHalf(dq, lo), hn::UpperHalf(dq, lo)),
                   hn::Add(hn::LowerHalf(dq, hi), hn::UpperHalf(dq, hi)));
  } else if constexpr (kRegs == 2) {
    const D4 dq;
    return hn::Add(hn::Add(hn::LowerHalf(dq, acc[0]), hn::UpperHalf(dq, acc[0])),
                   hn::Add(hn::LowerHalf(dq, acc[1]), hn::UpperHalf(dq, acc[1])));
  } else {
    return hn::Add(hn::Add(acc[0], acc[1]), hn::Add(acc[2], acc[3]));
  }
}

// Distances (t0 + t1) + (t2 + t3) of four trains, by a 4 x 4 transpose.
HWY_INLINE V4 Distances(V4 a, V4 b, V4 c, V4 e) {
  const D4 d;
  const auto u0 = hn::InterleaveLower(d, a, b), u1 = hn::InterleaveLower(d, c, e);
  const auto u2 = hn::InterleaveUpper(d, a, b), u3 = hn::InterleaveUpper(d, c, e);
  const auto l0 = hn::ConcatLowerLower(d, u1, u0), l1 = hn::ConcatUpperUpper(d, u1, u0);
  const auto l2 = hn::ConcatLowerLower(d, u3, u2), l3 = hn::ConcatUpperUpper(d, u3, u2);
  return hn::Add(hn::Add(l0, l1), hn::Add(l2, l3));
}

// kQ queries against four trains at once.
template <std::size_t kQ>
HWY_INLINE void Block(const float* HWY_RESTRICT q, const float* HWY_RESTRICT t0, float* HWY_RESTRICT dist) {
  const D16 d;
  V16 acc[kQ][4][kV];
  for (std::size_t i = 0; i < kQ; ++i) {
    for (std::size_t a = 0; a < 4; ++a) {
      for (std::size_t v = 0; v < kV; ++v) acc[i][a][v] = hn::Zero(d);
    }
  }
  for (std::size_t b = 0; b < 128; b += 16) {
    for (std::size_t v = 0; v < kV; ++v) {
      V16 tv[4];
      for (std::size_t a = 0; a < 4; ++a) tv[a] = hn::LoadU(d, t0 + a * 128 + b + v * kLanes);
      for (std::size_t i = 0; i < kQ; ++i) {
        const V16 qv = hn::LoadU(d, q + i * 128 + b + v * kLanes);
        for (std::size_t a = 0; a < 4; ++a) {
          const V16 diff = hn::Sub(qv, tv[a]);
          acc[i][a][v] = hn::MulAdd(diff, diff, acc[i][a][v]);
        }
      }
    }
  }
  const D4 dq;
  for (std::size_t i = 0; i < kQ; ++i) {
    hn::StoreU(Distances(Groups<kV>(acc[i][0]), Groups<kV>(acc[i][1]), Groups<kV>(acc[i][2]), Groups<kV>(acc[i][3])), dq,
               dist + 4 * i);
  }
}

void Best2Rows(const float* HWY_RESTRICT query, const float* HWY_RESTRICT train, std::size_t n_train,
               std::size_t q0, std::size_t q1, Best2* HWY_RESTRICT out, detail::ColumnBest cols) {
  // Two queries share each train load where the registers allow it.
  constexpr std::size_t kQ = kV == 1 ? 2 : 1;
  constexpr float kFar = std::numeric_limits<float>::max();
  const std::size_t n4 = n_train / 4 * 4;
  alignas(16) float dist[4 * kQ];
  std::size_t i = q0;
  for (; i + kQ <= q1; i += kQ) {
    Best2 r[kQ];
    for (auto& x : r) x = Best2{-1, kFar, kFar};
    for (std::size_t j = 0; j < n4; j += 4) {
      Block<kQ>(query + i * 128, train + j * 128, dist);
      for (std::size_t k = 0; k < kQ; ++k) {
        for (std::size_t a = 0; a < 4; ++a) {
          detail::update_best2(r[k], dist[4 * k + a], static_cast<std::int32_t>(j + a));
        }
      }
      if (cols.d != nullptr) {
        for (std::size_t k = 0; k < kQ; ++k) {
          for (std::size_t a = 0; a < 4; ++a) {
            detail::update_column(cols, j + a, dist[4 * k + a], static_cast<std::int32_t>(i + k));
          }
        }
      }
    }
    for (std::size_t k = 0; k < kQ; ++k) {
      for (std::size_t j = n4; j < n_train; ++j) {
        const float dj = l2sq_default_scalar(query + (i + k) * 128, train + j * 128);
        detail::update_best2(r[k], dj, static_cast<std::int32_t>(j));
        if (cols.d != nullptr) detail::update_column(cols, j, dj, static_cast<std::int32_t>(i + k));
      }
      out[i + k] = r[k];
    }
  }
  if (i < q1) detail::best2_rows_scalar(query, train, n_train, i, q1, out, cols);
}

#else

void Best2Rows(const float* query, const float* train, std::size_t n_train, std::size_t q0, std::size_t q1,
               Best2* out, detail::ColumnBest cols) {
  detail::best2_rows_scalar(query, train, n_train, q0, q1, out, cols);
}

#endif

}  // namespace HWY_NAMESPACE
}  // namespace mivra::features::sift
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::features::sift {

HWY_EXPORT(Best2Rows);

namespace detail {
void best2_rows(const float* query, const float* train, std::size_t n_train, std::size_t q0, std::size_t q1,
                Best2* out, ColumnBest cols) {
  HWY_DYNAMIC_DISPATCH(Best2Rows)(query, train, n_train, q0, q1, out, cols);
}
}  // namespace detail

}  // namespace mivra::features::sift
#endif
