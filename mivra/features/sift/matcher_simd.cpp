// Vector best-two scan. Lane (k mod 16) of the sixteen logical accumulators
// takes the fused square of difference k, exactly as the scalar definition
// does, whatever the register width (one 16-lane, two 8-lane or four 4-lane
// registers); the reduction then runs on the stored lanes in the defined
// order. Four train descriptors are scanned at once to hide the fused
// multiply-add latency; their records are updated in ascending index.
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

HWY_INLINE float Reduce16(const float* L) {
  float t[4];
  for (std::size_t l = 0; l < 4; ++l) t[l] = (L[l] + L[4 + l]) + (L[8 + l] + L[12 + l]);
  return (t[0] + t[1]) + (t[2] + t[3]);
}

void Best2Rows(const float* HWY_RESTRICT query, const float* HWY_RESTRICT train, std::size_t n_train,
               std::size_t q0, std::size_t q1, Best2* HWY_RESTRICT out) {
  const hn::CappedTag<float, 16> d;
  using V = hn::Vec<decltype(d)>;
  constexpr std::size_t N = hn::MaxLanes(d);
  constexpr std::size_t kV = 16 / N;
  constexpr float kFar = std::numeric_limits<float>::max();
  alignas(64) float lanes[4][16];
  for (std::size_t i = q0; i < q1; ++i) {
    const float* q = query + i * 128;
    Best2 r{-1, kFar, kFar};
    std::size_t j = 0;
    for (; j + 4 <= n_train; j += 4) {
      const float* t0 = train + j * 128;
      V acc[4][kV];
      for (std::size_t a = 0; a < 4; ++a) {
        for (std::size_t v = 0; v < kV; ++v) acc[a][v] = hn::Zero(d);
      }
      for (std::size_t b = 0; b < 128; b += 16) {
        for (std::size_t v = 0; v < kV; ++v) {
          const V qv = hn::LoadU(d, q + b + v * N);
          for (std::size_t a = 0; a < 4; ++a) {
            const V diff = hn::Sub(qv, hn::LoadU(d, t0 + a * 128 + b + v * N));
            acc[a][v] = hn::MulAdd(diff, diff, acc[a][v]);
          }
        }
      }
      for (std::size_t a = 0; a < 4; ++a) {
        for (std::size_t v = 0; v < kV; ++v) hn::Store(acc[a][v], d, lanes[a] + v * N);
      }
      for (std::size_t a = 0; a < 4; ++a) detail::update_best2(r, Reduce16(lanes[a]), static_cast<std::int32_t>(j + a));
    }
    for (; j < n_train; ++j) detail::update_best2(r, l2sq_default_scalar(q, train + j * 128), static_cast<std::int32_t>(j));
    out[i] = r;
  }
}

#else

void Best2Rows(const float* query, const float* train, std::size_t n_train, std::size_t q0, std::size_t q1,
               Best2* out) {
  detail::best2_rows_scalar(query, train, n_train, q0, q1, out);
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
                Best2* out) {
  HWY_DYNAMIC_DISPATCH(Best2Rows)(query, train, n_train, q0, q1, out);
}
}  // namespace detail

}  // namespace mivra::features::sift
#endif
