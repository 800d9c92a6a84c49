#include "mivra/core/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace mivra::core {
namespace {

TEST(Parallel, RowGroupsCoverEveryRowOnce) {
  const struct {
    std::size_t rows, per_item, items;
  } cases[] = {{0, 16, 0}, {1, 16, 1}, {16, 16, 1}, {17, 16, 2}, {1000, 16, 63}, {5, 1, 5}};
  for (const auto& c : cases) {
    std::mutex mu;
    std::set<std::size_t> items;
    std::vector<int> hits(c.rows, 0);
    for_row_groups(c.rows, c.per_item, [&](std::size_t item, std::size_t r0, std::size_t r1) {
      EXPECT_EQ(r0, item * c.per_item);
      for (std::size_t r = r0; r < r1; ++r) hits[r]++;
      std::lock_guard lock(mu);
      items.insert(item);
    });
    EXPECT_EQ(items.size(), c.items) << c.rows;
    for (int h : hits) EXPECT_EQ(h, 1);
  }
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
