/*
 * Matches binary descriptors by brute force: each query is compared with every train descriptor by
 * the number of differing bits. match_descriptors splits the queries into chunks, and scan_chunk
 * runs each chunk through one shared loop, built with or without the population-count instruction.
 * Chunks write disjoint forward records and their own backward tables, so they need no locking.
 * After the parallel part the tables are merged, and a serial pass applies the distance,
 * cross-check and ratio filters. scan_reference gets the same nearest neighbours with plain nested
 * loops.
 */
#include "mivra/features/matcher/hamming.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "mivra/core/checked.hpp"
#include "mivra/core/parallel.hpp"

namespace mivra::features::matcher {

namespace {

// Larger than any distance met here, so the first comparison always replaces it; left in `second`,
// it means there was only one train descriptor.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr std::size_t kMinQueriesPerChunk = 32;
// Bound on the memory of the per-chunk nearest-query tables.
constexpr std::size_t kMaxBackwardBytes = std::size_t{1} << 28;

// Goes through memcpy because descriptors may start at any address; byte order does not matter to
// a bit count.
inline std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

[[gnu::always_inline]] inline std::uint32_t distance_inline(const std::uint8_t* a, const std::uint8_t* b,
                                                            std::size_t bytes) {
  std::uint32_t d = 0;
  std::size_t i = 0;
  // Whole words first, then single bytes: 35 bytes take four words and three bytes. No read goes
  // past `bytes`.
  for (; i + 8 <= bytes; i += 8) d += static_cast<std::uint32_t>(__builtin_popcountll(load_u64(a + i) ^ load_u64(b + i)));
  for (; i < bytes; ++i) d += static_cast<std::uint32_t>(__builtin_popcount(static_cast<unsigned>(a[i] ^ b[i])));
  return d;
}

// Nearest query of each train descriptor over one chunk of queries.
struct Backward {
  // Both vectors are indexed by train descriptor and change together; `query` means something only
  // where `distance` is below kNone.
  std::vector<std::uint32_t> distance;
  std::vector<std::size_t> query;
};

// Forward records of queries [q0, q1) and, when `backward` is given, the
// nearest of these queries for every train descriptor. Queries run in
// ascending order and replace a backward entry only when strictly closer.
template <std::size_t kFixedBytes>
[[gnu::always_inline]] inline void scan_chunk_body(const std::uint8_t* query, std::size_t q0, std::size_t q1,
                                                   const std::uint8_t* train, std::size_t train_count,
                                                   std::size_t bytes, ForwardRecord* forward, Backward* backward) {
  // With a nonzero kFixedBytes the length is a compile-time constant, so the distance loop can be
  // unrolled; 0 selects the run-time length.
  const std::size_t n = kFixedBytes != 0 ? kFixedBytes : bytes;
  for (std::size_t q = q0; q < q1; ++q) {
    const std::uint8_t* qd = query + q * n;
    std::uint32_t best = kNone, second = kNone;
    std::size_t best_index = 0;
    for (std::size_t t = 0; t < train_count; ++t) {
      const std::uint32_t d = distance_inline(qd, train + t * n, n);
      if (d < best) {
        // The old best moves down to second before it is overwritten. Distances 7, 3, 3, 5 give
        // best 3 at index 1 and second 3: a tie keeps the earlier index but still counts as
        // runner-up.
        second = best;
        best = d;
        best_index = t;
      } else if (d < second) {
        second = d;
      }
      if (backward != nullptr && d < backward->distance[t]) {
        backward->distance[t] = d;
        backward->query[t] = q;
      }
    }
    forward[q] = {best_index, best, second};
  }
}

void scan_chunk_generic(const std::uint8_t* query, std::size_t q0, std::size_t q1, const std::uint8_t* train,
                        std::size_t train_count, std::size_t bytes, ForwardRecord* forward, Backward* backward) {
  if (bytes == 32) {
    scan_chunk_body<32>(query, q0, q1, train, train_count, bytes, forward, backward);
  } else {
    scan_chunk_body<0>(query, q0, q1, train, train_count, bytes, forward, backward);
  }
}

#if defined(__x86_64__) || defined(__i386__)
// The same loop compiled with the population-count instruction.
[[gnu::target("popcnt")]] void scan_chunk_popcnt(const std::uint8_t* query, std::size_t q0, std::size_t q1,
                                                  const std::uint8_t* train, std::size_t train_count,
                                                  std::size_t bytes, ForwardRecord* forward, Backward* backward) {
  // The loop body is force-inlined, so its bit counts are compiled for this function's target; as
  // an ordinary call it would keep the baseline instructions.
  if (bytes == 32) {
    scan_chunk_body<32>(query, q0, q1, train, train_count, bytes, forward, backward);
  } else {
    scan_chunk_body<0>(query, q0, q1, train, train_count, bytes, forward, backward);
  }
}
bool has_popcnt() {
  // The static is initialised once, even when several pool threads arrive here together.
  static const bool yes = __builtin_cpu_supports("popcnt");
  return yes;
}
#endif

void scan_chunk(const std::uint8_t* query, std::size_t q0, std::size_t q1, const std::uint8_t* train,
                std::size_t train_count, std::size_t bytes, ForwardRecord* forward, Backward* backward) {
#if defined(__x86_64__) || defined(__i386__)
  if (has_popcnt()) {
    scan_chunk_popcnt(query, q0, q1, train, train_count, bytes, forward, backward);
    return;
  }
#endif
  scan_chunk_generic(query, q0, q1, train, train_count, bytes, forward, backward);
}

}  // namespace

std::uint32_t hamming_distance(const std::uint8_t* a, const std::uint8_t* b, std::size_t bytes) {
  return distance_inline(a, b, bytes);
}

namespace internal {

// Computes every distance twice, once per direction, with no chunks or tables to merge. Strict
// comparisons let the lowest index win ties both ways.
void scan_reference(const std::uint8_t* query, std::size_t query_count, const std::uint8_t* train,
                    std::size_t train_count, std::size_t bytes, std::vector<ForwardRecord>& forward,
                    std::vector<std::size_t>& backward) {
  forward.assign(query_count, {});
  backward.assign(train_count, 0);
  for (std::size_t q = 0; q < query_count; ++q) {
    ForwardRecord r;
    for (std::size_t t = 0; t < train_count; ++t) {
      const std::uint32_t d = hamming_distance(query + q * bytes, train + t * bytes, bytes);
      if (d < r.best) {
        r.second = r.best;
        r.best = d;
        r.best_index = t;
      } else if (d < r.second) {
        r.second = d;
      }
    }
    forward[q] = r;
  }
  for (std::size_t t = 0; t < train_count; ++t) {
    std::uint32_t best = kNone;
    for (std::size_t q = 0; q < query_count; ++q) {
      const std::uint32_t d = hamming_distance(query + q * bytes, train + t * bytes, bytes);
      if (d < best) {
        best = d;
        backward[t] = q;
      }
    }
  }
}

}  // namespace internal

// Returns (query, train) index pairs in ascending query order, at most one per query. Without
// cross_check, several queries may share a train descriptor.
std::vector<Match> match_descriptors(const std::uint8_t* query, std::size_t query_count, const std::uint8_t* train,
                                     std::size_t train_count, std::size_t bytes, const MatchOptions& options) {
  if (query_count == 0 || train_count == 0) return {};

  // One pass computes every distance once: each chunk of queries fills its
  // forward records and its own nearest-query table of the train descriptors.
  // The tables are merged in chunk order keeping the strictly closer query, so
  // every train descriptor ends with its first nearest query whatever the
  // chunking.
  const std::size_t threads = core::max_threads();
  // The + 1 keeps at least one chunk for short inputs, so chunks can fall below 32 queries: 64
  // queries allow 3 chunks of at most 22.
  std::size_t chunks = std::min(query_count / kMinQueriesPerChunk + 1, 2 * threads);
  if (options.cross_check) {
    const std::size_t table_bytes = core::saturating_mul(train_count, sizeof(std::uint32_t) + sizeof(std::size_t));
    // Each chunk holds a full table over the train set. With 12-byte entries, a million train
    // descriptors allow 22 chunks; a quotient of 0 is raised to 1 below.
    chunks = std::min(chunks, kMaxBackwardBytes / table_bytes);
  }
  if (chunks == 0) chunks = 1;
  const std::size_t per_chunk = (query_count + chunks - 1) / chunks;
  // Rounding per_chunk up can leave trailing chunks empty, so the count is taken again: 1024
  // queries in 33 chunks give 32 per chunk, hence 32 chunks.
  chunks = (query_count + per_chunk - 1) / per_chunk;

  std::vector<ForwardRecord> forward(query_count);
  std::vector<Backward> partial(options.cross_check ? chunks : 0);
  core::parallel_for_items(chunks, [&](std::size_t c0, std::size_t c1) {
    for (std::size_t c = c0; c < c1; ++c) {
      const std::size_t q0 = c * per_chunk, q1 = std::min(query_count, q0 + per_chunk);
      Backward* back = nullptr;
      if (options.cross_check) {
        back = &partial[c];
        back->distance.assign(train_count, kNone);
        back->query.assign(train_count, 0);
      }
      scan_chunk(query, q0, q1, train, train_count, bytes, forward.data(), back);
    }
  });

  std::vector<std::size_t> backward;
  if (options.cross_check) {
    // Chunk 0 always exists and holds the lowest query indices, so it seeds the merge.
    backward = std::move(partial[0].query);
    std::vector<std::uint32_t> distance = std::move(partial[0].distance);
    for (std::size_t c = 1; c < chunks; ++c) {
      for (std::size_t t = 0; t < train_count; ++t) {
        if (partial[c].distance[t] < distance[t]) {
          distance[t] = partial[c].distance[t];
          backward[t] = partial[c].query[t];
        }
      }
    }
  }

  // A limit of 1 or more, or NaN, turns the test off.
  const bool ratio_test = options.max_ratio.has_value() && *options.max_ratio < 1.0f;
  std::vector<Match> out;
  for (std::size_t q = 0; q < query_count; ++q) {
    const ForwardRecord& r = forward[q];
    if (options.max_distance && r.best > *options.max_distance) continue;
    // Of two identical queries only the lower index can pass, since the backward entry keeps the
    // first nearest query.
    if (options.cross_check && backward[r.best_index] != q) continue;
    if (ratio_test) {
      // A zero second implies a zero best, and the small divisor makes the ratio 0 instead of NaN.
      // With a single train descriptor second is still kNone, so the ratio is close to 0.
      const float second = r.second == 0 ? 1.1920929e-7f : static_cast<float>(r.second);
      const float ratio = static_cast<float>(r.best) / second;
      if (!(ratio < *options.max_ratio)) continue;
    }
    out.emplace_back(q, r.best_index);
  }
  return out;
}

}  // namespace mivra::features::matcher
