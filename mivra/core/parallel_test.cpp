#include "mivra/core/parallel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace mivra::core {
namespace {

using RowGroupLoop = void (*)(std::size_t, std::size_t, FunctionRef<void(std::size_t, std::size_t, std::size_t)>);

TEST(Parallel, RowGroupsCoverEveryRowOnce) {
  const struct {
    std::size_t rows, per_item, items;
  } cases[] = {{0, 16, 0}, {1, 16, 1}, {16, 16, 1}, {17, 16, 2}, {1000, 16, 63}, {5, 1, 5}};
  for (const RowGroupLoop loop : {&for_row_groups, &for_row_groups_pinned}) {
    for (const auto& c : cases) {
      std::mutex mu;
      std::set<std::size_t> items;
      std::vector<int> hits(c.rows, 0);
      loop(c.rows, c.per_item, [&](std::size_t item, std::size_t r0, std::size_t r1) {
        EXPECT_EQ(r0, item * c.per_item);
        for (std::size_t r = r0; r < r1; ++r) hits[r]++;
        std::lock_guard lock(mu);
        items.insert(item);
      });
      EXPECT_EQ(items.size(), c.items) << c.rows;
      for (int h : hits) EXPECT_EQ(h, 1);
    }
  }
}

// How many times a pinned loop over `items` items ran each item; the body
// checks that every call gets a non-empty range inside [0, items).
std::vector<std::uint8_t> pinned_hits(std::size_t items) {
  std::vector<std::uint8_t> hits(items, 0);
  parallel_for_items_pinned(items, [&](std::size_t b, std::size_t e) {
    EXPECT_LT(b, e);
    EXPECT_LE(e, items);
    for (std::size_t i = b; i < e && i < items; ++i) hits[i]++;
  });
  return hits;
}

// Pinned loops give each item once: no item, one item, fewer items than
// threads (most runs empty), one per thread and more, at one thread and at
// the default, twice in a row and after a loop over another count.
TEST(Parallel, PinnedLoopsRunEveryItemOnce) {
  const std::size_t pool = max_threads();
  const std::size_t sizes[] = {0, 1, 2, 3, pool - 1, pool, pool + 1, 127, 1000, std::size_t{1} << 20, 5};
  for (const std::size_t threads : {std::size_t{1}, pool}) {
    ScopedThreadLimit limit(threads);
    for (const std::size_t items : sizes) {
      for (int pass = 0; pass < 2; ++pass) {
        const auto hits = pinned_hits(items);
        EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), static_cast<std::ptrdiff_t>(items))
            << items << " items, " << threads << " threads, pass " << pass;
      }
    }
  }
}

// A pinned loop started inside another one, or on several threads at once
// (whose threads share pool slots), still runs every item once; a body that
// throws hands the exception to the caller and leaves later loops working.
TEST(Parallel, PinnedLoopsNestedConcurrentAndThrowing) {
  std::atomic<std::size_t> inner_total{0};
  parallel_for_items_pinned(64, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const auto hits = pinned_hits(50);
      inner_total += static_cast<std::size_t>(std::count(hits.begin(), hits.end(), 1));
    }
  });
  EXPECT_EQ(inner_total.load(), 64u * 50u);

  std::vector<std::thread> callers;
  std::atomic<std::size_t> wrong{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int rep = 0; rep < 50; ++rep) {
        const std::size_t items = 100 + static_cast<std::size_t>(t * 7 + rep);
        const auto hits = pinned_hits(items);
        if (std::count(hits.begin(), hits.end(), 1) != static_cast<std::ptrdiff_t>(items)) ++wrong;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0u);

  EXPECT_THROW(parallel_for_items_pinned(100,
                                         [](std::size_t b, std::size_t e) {
                                           if (b <= 37 && 37 < e) throw std::runtime_error("item 37");
                                         }),
               std::runtime_error);
  const auto hits = pinned_hits(300);
  EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), 300);

  // More items than a run's 32-bit bounds hold: covered all the same.
  const std::size_t huge = (std::size_t{1} << 32) + 3;
  std::atomic<std::size_t> covered{0};
  parallel_for_items_pinned(huge, [&](std::size_t b, std::size_t e) { covered += e - b; });
  EXPECT_EQ(covered.load(), huge);
}

TEST(Parallel, SeventeenRowsSplitSixteenAndOne) {
  std::mutex mu;
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  for_row_groups(17, 16, [&](std::size_t, std::size_t r0, std::size_t r1) {
    std::lock_guard lock(mu);
    groups.emplace_back(r0, r1);
  });
  std::sort(groups.begin(), groups.end());
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0], (std::pair<std::size_t, std::size_t>{0, 16}));
  EXPECT_EQ(groups[1], (std::pair<std::size_t, std::size_t>{16, 17}));
}

std::vector<std::uint32_t> run_kernel() {
  std::vector<std::uint32_t> out(4096 * 7);
  for_row_groups(4096, 16, [&](std::size_t, std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) {
      for (std::size_t x = 0; x < 7; ++x) out[r * 7 + x] = static_cast<std::uint32_t>(r * 2654435761u ^ x);
    }
  });
  return out;
}

TEST(Parallel, SameResultWithOneThreadAndAll) {
  const auto all = run_kernel();
  std::vector<std::uint32_t> one;
  {
    ScopedThreadLimit limit(1);
    EXPECT_EQ(max_threads(), 1u);
    one = run_kernel();
  }
  EXPECT_EQ(all, one);
}

TEST(Parallel, ItemsHonourMinimumChunk) {
  std::atomic<std::size_t> total{0};
  parallel_for_items(1000, [&](std::size_t b, std::size_t e) {
    EXPECT_LE(b, e);
    total += e - b;
  }, 64);
  EXPECT_EQ(total.load(), 1000u);
  bool called = false;
  parallel_for_items(0, [&](std::size_t, std::size_t) { called = true; });
  EXPECT_FALSE(called);
}

TEST(Parallel, InvokeRunsBothAtOneThreadAndAtTheDefault) {
  for (const std::size_t threads : {std::size_t{1}, max_threads()}) {
    ScopedThreadLimit limit(threads);
    int a = 0, b = 0;
    parallel_invoke([&] { a = 1; }, [&] { b = 2; });
    EXPECT_EQ(a + b, 3) << threads;
  }
}

}  // namespace
}  // namespace mivra::core
