#include "mivra/features/sift/matcher.hpp"

#include <cmath>
#include <limits>

#include "mivra/core/parallel.hpp"

namespace mivra::features::sift {

namespace {
constexpr std::size_t kDim = 128;
constexpr float kFar = std::numeric_limits<float>::max();

}  // namespace

float l2sq_default_scalar(const float* q, const float* t) {
  float lanes[16] = {};
  for (std::size_t b = 0; b < kDim; b += 16) {
    for (std::size_t k = 0; k < 16; ++k) {
      const float d = q[b + k] - t[b + k];
      lanes[k] = std::fma(d, d, lanes[k]);
    }
  }
  float tl[4];
  for (std::size_t l = 0; l < 4; ++l) tl[l] = (lanes[l] + lanes[4 + l]) + (lanes[8 + l] + lanes[12 + l]);
  return (tl[0] + tl[1]) + (tl[2] + tl[3]);
}

float l2sq_sequential(const float* q, const float* t) {
  float acc = 0;
  for (std::size_t k = 0; k < kDim; ++k) {
    const float d = q[k] - t[k];
    acc = std::fma(d, d, acc);
  }
  return acc;
}

namespace detail {
void best2_rows_scalar(const float* query, const float* train, std::size_t n_train, std::size_t q0, std::size_t q1,
                       Best2* out) {
  for (std::size_t i = q0; i < q1; ++i) {
    Best2 r{-1, kFar, kFar};
    for (std::size_t j = 0; j < n_train; ++j) {
      detail::update_best2(r, l2sq_default_scalar(query + i * kDim, train + j * kDim), static_cast<std::int32_t>(j));
    }
    out[i] = r;
  }
}
}  // namespace detail

std::vector<Best2> best2(const DescriptorSet& query, const DescriptorSet& train, bool sequential) {
  std::vector<Best2> out(query.count, Best2{-1, kFar, kFar});
  if (train.count == 0 || query.count == 0) return out;
  const float* q = query.values.data();
  const float* t = train.values.data();
  core::parallel_for_items(
      query.count,
      [&](std::size_t b, std::size_t e) {
        if (sequential) {
          for (std::size_t i = b; i < e; ++i) {
            Best2 r{-1, kFar, kFar};
            for (std::size_t j = 0; j < train.count; ++j) {
              detail::update_best2(r, l2sq_sequential(q + i * kDim, t + j * kDim), static_cast<std::int32_t>(j));
            }
            out[i] = r;
          }
        } else {
          detail::best2_rows(q, t, train.count, b, e, out.data());
        }
      },
      4);
  return out;
}

std::vector<std::pair<std::int32_t, std::int32_t>> match_descriptors_impl(const DescriptorSet& a,
                                                                          const DescriptorSet& b, bool cross_check,
                                                                          float ratio, bool sequential) {
  std::vector<std::pair<std::int32_t, std::int32_t>> matches;
  if (a.count == 0 || b.count == 0) return matches;
  if (a.values.size() / kDim < a.count || b.values.size() / kDim < b.count) return matches;
  const std::vector<Best2> fwd = best2(a, b, sequential);
  std::vector<Best2> bwd;
  if (cross_check) bwd = best2(b, a, sequential);
  const float r2 = ratio * ratio;
  const bool ratio_test = r2 < 1.0f;
  for (std::size_t i = 0; i < fwd.size(); ++i) {
    const Best2& f = fwd[i];
    if (f.best < 0) continue;
    if (ratio_test && !(f.d2 >= kFar || f.d1 < r2 * f.d2)) continue;
    if (cross_check && bwd[static_cast<std::size_t>(f.best)].best != static_cast<std::int32_t>(i)) continue;
    matches.emplace_back(static_cast<std::int32_t>(i), f.best);
  }
  return matches;
}

}  // namespace mivra::features::sift
