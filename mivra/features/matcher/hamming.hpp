// Brute-force nearest-neighbour matching of binary descriptors by Hamming
// distance (the number of differing bits), with an optional distance cap,
// mutual-nearest-neighbour check and ratio test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace mivra::features::matcher {

struct MatchOptions {
  std::optional<std::uint32_t> max_distance;  // drop a query whose best distance is larger
  bool cross_check = false;                   // keep only mutual nearest neighbours
  std::optional<float> max_ratio;             // best / second-best must be below this (active when < 1)
};

// Best and second-best distance of one query, and the index of the best train
// descriptor (the lowest index among equal distances).
struct ForwardRecord {
  std::size_t best_index = 0;
  std::uint32_t best = 0xFFFFFFFFu;
  std::uint32_t second = 0xFFFFFFFFu;
};

using Match = std::pair<std::size_t, std::size_t>;  // (query index, train index)

// Matches `query_count` descriptors of `bytes` bytes each (row after row in
// `query`) against `train_count` descriptors in `train`. Returns at most one
// pair per query, in ascending query order. Spreads both scans over the pool;
// the result does not depend on the thread count. Never fails.
std::vector<Match> match_descriptors(const std::uint8_t* query, std::size_t query_count, const std::uint8_t* train,
                                     std::size_t train_count, std::size_t bytes, const MatchOptions& options);

// Hamming distance of two descriptors of `bytes` bytes.
std::uint32_t hamming_distance(const std::uint8_t* a, const std::uint8_t* b, std::size_t bytes);

namespace internal {
// The forward records of every query and, for each train descriptor, the index
// of its nearest query (the lowest among equal distances), by a plain double
// loop: the reference of the scans.
void scan_reference(const std::uint8_t* query, std::size_t query_count, const std::uint8_t* train,
                    std::size_t train_count, std::size_t bytes, std::vector<ForwardRecord>& forward,
                    std::vector<std::size_t>& backward);
}  // namespace internal

}  // namespace mivra::features::matcher
