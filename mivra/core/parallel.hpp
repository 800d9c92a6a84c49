// Data-parallel loops over the one process-wide oneTBB pool.
//
// Work is cut into items (row groups, strips, tiles); every item writes its own
// disjoint part of the output, so results never depend on the thread count or on
// the order in which items run. This header and task_group.hpp are the only
// ones whose implementation includes TBB.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace mivra::core {

// Non-owning reference to a callable; cheap to pass through the type-erased
// boundary below.
template <typename Sig>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
  FunctionRef(F&& f) noexcept  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, Args... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(a)...);
        }) {}
  R operator()(Args... a) const { return call_(obj_, std::forward<Args>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, Args...);
};

// Runs body(begin, end) over sub-ranges of [0, items) in parallel. Each call gets
// at least `min_items` items (except the last). With one item, or when
// `items <= min_items`, runs on the calling thread.
void parallel_for_items(std::size_t items, FunctionRef<void(std::size_t, std::size_t)> body,
                        std::size_t min_items = 1);

// The same for loops that a caller repeats over the same buffers, such as a
// conversion run on every frame. The items are cut into one run per pool
// thread, and each thread starts with the run of its own pool slot, the same
// run as in the previous such loop over as many items, so it finds those rows
// still in its core's cache instead of in another core's. A thread that is
// done takes the other runs' items one at a time from their far end, so a
// thread that starts late or is preempted holds up no more than the item it
// is working on. Each call gets at least one item.
void parallel_for_items_pinned(std::size_t items, FunctionRef<void(std::size_t, std::size_t)> body);

// Splits `rows` rows into groups of `rows_per_item` (the last may be shorter) and
// runs body(item_index, row_begin, row_end) for each group in parallel.
void for_row_groups(std::size_t rows, std::size_t rows_per_item,
                    FunctionRef<void(std::size_t, std::size_t, std::size_t)> body);

// for_row_groups over parallel_for_items_pinned.
void for_row_groups_pinned(std::size_t rows, std::size_t rows_per_item,
                           FunctionRef<void(std::size_t, std::size_t, std::size_t)> body);

// Runs first() and second(), in parallel when the pool has more than one thread.
void parallel_invoke(FunctionRef<void()> first, FunctionRef<void()> second);

// Number of threads the pool may use for a loop started here.
std::size_t max_threads();

// Starts the pool once per process, before its first use: its workers one at
// a time, each after a plain thread showed that one more can start, and a cap
// at those that did for the rest of the process, so that a thread the system
// refuses (address space, thread limits) never ends the process from inside
// the pool. Every entry into the pool calls it first (max_threads() does too).
void start_thread_pool();

// Limits the pool to `threads` threads while alive (tests and benchmarks).
class ScopedThreadLimit {
 public:
  explicit ScopedThreadLimit(std::size_t threads);
  ~ScopedThreadLimit();
  ScopedThreadLimit(const ScopedThreadLimit&) = delete;
  ScopedThreadLimit& operator=(const ScopedThreadLimit&) = delete;

 private:
  void* control_;
};

}  // namespace mivra::core
