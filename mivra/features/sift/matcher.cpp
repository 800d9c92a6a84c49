/*
 * Finds the two smallest squared distances from each query descriptor to the train set, then
 * filters the nearest ones into index pairs. The forward scan is split over query ranges, each
 * writing its own output slots. For the mutual check, the default order collects the nearest query
 * of each train during that same scan, while the sequential order scans again with the sets
 * swapped. Equal distances go to the lowest index in both directions.
 */
#include "mivra/features/sift/matcher.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "mivra/core/parallel.hpp"

namespace mivra::features::sift {

namespace {
constexpr std::size_t kDim = 128;
constexpr float kFar = std::numeric_limits<float>::max();

}  // namespace

// The order of the additions fixes the last bits. The vector scan calls this for leftover trains,
// so both must sum alike, or equal descriptors could rank differently by position.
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
                       Best2* out, ColumnBest cols) {
  for (std::size_t i = q0; i < q1; ++i) {
    Best2 r{-1, kFar, kFar};
    for (std::size_t j = 0; j < n_train; ++j) {
      const float d = l2sq_default_scalar(query + i * kDim, train + j * kDim);
      update_best2(r, d, static_cast<std::int32_t>(j));
      if (cols.d != nullptr) update_column(cols, j, d, static_cast<std::int32_t>(i));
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
  // Dividing the size avoids the overflow that count * 128 could hit; a set shorter than its count
  // yields no matches.
  if (a.values.size() / kDim < a.count || b.values.size() / kDim < b.count) return matches;
  std::vector<Best2> fwd;
  std::vector<std::int32_t> back_best;  // nearest query of every train descriptor
  if (cross_check && !sequential) {
    // One sweep gives both directions: each block of queries keeps the
    // nearest query of every train over its own rows, and the blocks are
    // merged in ascending order with the same strict comparison as a
    // backward scan.
    // The per-block columns take blocks x |B| records: a bounded block count
    // keeps them linear in the train set (4 times its size at most) however
    // many queries there are, with enough blocks to balance the pool.
    constexpr std::size_t kMinBlock = 32, kMaxBlocks = 256;
    // Rounded up so that there are at most 256 blocks: 1000 queries give 32 blocks of up to 32,
    // and 100000 give 256 blocks of up to 391.
    const std::size_t kBlock = std::max(kMinBlock, (a.count + kMaxBlocks - 1) / kMaxBlocks);
    const std::size_t blocks = (a.count + kBlock - 1) / kBlock;
    fwd.assign(a.count, Best2{-1, kFar, kFar});
    // Each block has its own row of b.count entries, so parallel blocks never write the same
    // entry.
    std::vector<float> col_d(blocks * b.count, kFar);
    std::vector<std::int32_t> col_i(blocks * b.count, -1);
    core::parallel_for_items(blocks, [&](std::size_t b0, std::size_t b1) {
      for (std::size_t k = b0; k < b1; ++k) {
        const std::size_t q0 = k * kBlock, q1 = std::min(a.count, q0 + kBlock);
        detail::best2_rows(a.values.data(), b.values.data(), b.count, q0, q1, fwd.data(),
                           {col_d.data() + k * b.count, col_i.data() + k * b.count});
      }
    });
    back_best.assign(col_i.begin(), col_i.begin() + static_cast<std::ptrdiff_t>(b.count));
    for (std::size_t k = 1; k < blocks; ++k) {
      const detail::ColumnBest merged{col_d.data(), back_best.data()};
      // On a tie the lower block wins: if queries 5 and 40 are both at distance 7 from train j, 7
      // < 7 fails and 5 stays. The blocks must therefore be merged in ascending k.
      for (std::size_t j = 0; j < b.count; ++j) detail::update_column(merged, j, col_d[k * b.count + j], col_i[k * b.count + j]);
    }
  } else {
    fwd = best2(a, b, sequential);
    if (cross_check) {
      for (const Best2& r : best2(b, a, sequential)) back_best.push_back(r.best);
    }
  }
  const float r2 = ratio * ratio;
  // Distances are squared, so the ratio is too: 0.8 becomes 0.64, and against d2 = 100 a d1 of 60
  // passes while 70 fails. A ratio of 1 or more turns the test off.
  const bool ratio_test = r2 < 1.0f;
  for (std::size_t i = 0; i < fwd.size(); ++i) {
    const Best2& f = fwd[i];
    // best stays -1 when no distance was below kFar, for example when all were NaN; it must be
    // skipped before it serves as an index below.
    if (f.best < 0) continue;
    // With a single train d2 is still kFar and the match is kept. Two equally near trains fail,
    // since r2 is below 1 here.
    if (ratio_test && !(f.d2 >= kFar || f.d1 < r2 * f.d2)) continue;
    if (cross_check && back_best[static_cast<std::size_t>(f.best)] != static_cast<std::int32_t>(i)) continue;
    matches.emplace_back(static_cast<std::int32_t>(i), f.best);
  }
  return matches;
}

}  // namespace mivra::features::sift
