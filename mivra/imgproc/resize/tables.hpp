// Per-axis sampling tables of the 8-bit resizes.
//
// Destination sample i on an axis of src_len source samples and dst_len
// destination samples sits at source coordinate ratio * (i + 0.5) - 0.5, with
// ratio = src_len / dst_len in double precision; source sample k sits at k.
// Weights are Q14: integers scaled by 16384, and a weighted sum is rounded by
// adding 8192 before an arithmetic shift right by 14.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace mivra::imgproc::resize {

inline constexpr std::int32_t kQ14 = 16384;
inline constexpr std::int32_t kQ14Half = 8192;

// Bilinear table of one axis: destination sample i blends source samples
// index[i] (weight_here[i]) and index[i] + 1 (weight_next[i]); the two weights
// sum to 16384.
struct BilinearAxisTable {
  std::vector<std::int32_t> index;
  std::vector<std::int32_t> weight_next;
  std::vector<std::int32_t> weight_here;
};

// Bilinear table for (src_len, dst_len). Samples left of source sample 0 take
// sample 0 alone; samples at or beyond the last source sample take the last one
// alone. A source of length 1 gives index 0 with weight_next 0 everywhere.
BilinearAxisTable bilinear_axis_lut(std::size_t src_len, std::size_t dst_len);

// Contribution table of the Keys-cubic (a = -0.5) or Lanczos-3 kernel. The
// kernel is widened by the scale factor when antialias is set and the axis
// shrinks. Destination sample i takes taps source samples starting at
// starts[i] (possibly outside the source; clamp when reading) with the Q14
// weights weights[i * taps + k], which sum to exactly 16384.
struct ResizeContribs {
  std::vector<std::int32_t> starts;
  std::vector<std::int32_t> weights;
  std::size_t taps = 0;
};

ResizeContribs precompute_contribs(std::size_t src_len, std::size_t dst_len, bool lanczos, bool antialias);

// The sizes and kernel that a table of one axis is built for.
struct AxisKey {
  std::size_t src_len = 0;
  std::size_t dst_len = 0;
  bool lanczos = false;
  bool antialias = false;
  std::size_t channels = 0;  // 0 where the table does not depend on it
  friend bool operator==(const AxisKey&, const AxisKey&) = default;
};

// The last kEntries tables built by one builder, shared by every thread: the
// same key gives the same table without building it again. Two threads that
// miss together both build it (the results are equal).
template <typename Table, std::size_t kEntries = 8>
class RecentTables {
 public:
  template <typename Build>
  std::shared_ptr<const Table> get(const AxisKey& key, Build&& build) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const Entry& e : entries_) {
        if (e.table && e.key == key) return e.table;
      }
    }
    auto table = std::make_shared<const Table>(build());
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[next_] = {key, table};
    next_ = (next_ + 1) % kEntries;
    return table;
  }

 private:
  struct Entry {
    AxisKey key;
    std::shared_ptr<const Table> table;
  };
  std::mutex mutex_;
  std::array<Entry, kEntries> entries_;
  std::size_t next_ = 0;
};

// precompute_contribs through a small process-wide cache of recent axes: the
// same sizes give the same table, and the Lanczos window's sine calls cost more
// than a small resize.
std::shared_ptr<const ResizeContribs> cached_contribs(std::size_t src_len, std::size_t dst_len, bool lanczos,
                                                      bool antialias);

// Clamped source-column table: entry (i, k) = clamp(starts[i] + k, 0, src_len - 1).
// 32-bit entries, so any source width fits. src_len must be at least 1.
std::vector<std::uint32_t> build_xsrc_lut(const std::vector<std::int32_t>& starts, std::size_t dst_len,
                                          std::size_t taps, std::size_t src_len);

// Q14 weights narrowed to 16 bits (the row kernels take 16-bit weights).
std::vector<std::int16_t> narrow_weights(const std::vector<std::int32_t>& weights);

// Nearest-neighbour source index of destination index i: floor((i + 0.5) * ratio)
// in double precision, clamped to 0 .. len - 1.
inline std::size_t nearest_index(std::size_t i, double ratio, std::size_t len) {
  const double s = std::floor((static_cast<double>(i) + 0.5) * ratio);
  return std::min(static_cast<std::size_t>(std::max(s, 0.0)), len - 1);
}

}  // namespace mivra::imgproc::resize
