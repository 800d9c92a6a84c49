// Brute-force matching of 128-value SIFT descriptors under the squared
// Euclidean distance: nearest and second-nearest train descriptor per query,
// Lowe's ratio test on squared distances and an optional mutual check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace mivra::features::sift {

struct Best2 {
  std::int32_t best;  // -1 when none
  float d1, d2;       // start at the largest finite float
};

struct DescriptorSet {
  std::span<const float> values;  // descriptor i at 128 i .. 128 i + 127
  std::size_t count;
};

// Squared distance of two descriptors. Default order: sixteen fused lanes
// (lane k mod 16 takes d_k), reduced as ((A0 + A1) + (A2 + A3)) per lane
// group, then (t0 + t1) + (t2 + t3). Sequential: one fused accumulator.
float l2sq_default_scalar(const float* q, const float* t);
float l2sq_sequential(const float* q, const float* t);

// One record per query, in query order.
std::vector<Best2> best2(const DescriptorSet& query, const DescriptorSet& train, bool sequential);

// Matches (query index, train index) in ascending query index.
std::vector<std::pair<std::int32_t, std::int32_t>> match_descriptors_impl(const DescriptorSet& a,
                                                                          const DescriptorSet& b, bool cross_check,
                                                                          float ratio, bool sequential);

namespace detail {
// Takes distance d of train index j into the record: strict comparisons, so
// the lowest index stays best among equal distances and NaN never enters.
inline void update_best2(Best2& r, float d, std::int32_t j) {
  if (d < r.d1) {
    r.d2 = r.d1;
    r.d1 = d;
    r.best = j;
  } else if (d < r.d2) {
    r.d2 = d;
  }
}

// Nearest query of every train descriptor over the queries scanned so far
// (n_train entries each; d starts at the largest finite float, i at -1). The
// squared distance is symmetric bit for bit (the squares of q - t and t - q are
// equal), so this is the best index of the backward scan.
struct ColumnBest {
  float* d = nullptr;
  std::int32_t* i = nullptr;
};

// Takes distance d of query i for train j; queries arrive in ascending order.
inline void update_column(const ColumnBest& c, std::size_t j, float d, std::int32_t i) {
  if (d < c.d[j]) {
    c.d[j] = d;
    c.i[j] = i;
  }
}

// Best-two scan of queries [q0, q1) against the whole train set, default
// order; with `cols.d` set it also updates the nearest query of every train.
void best2_rows(const float* query, const float* train, std::size_t n_train, std::size_t q0, std::size_t q1,
                Best2* out, ColumnBest cols = {});
void best2_rows_scalar(const float* query, const float* train, std::size_t n_train, std::size_t q0, std::size_t q1,
                       Best2* out, ColumnBest cols = {});
}  // namespace detail

}  // namespace mivra::features::sift
