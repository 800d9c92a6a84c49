#include "mivra/core/parallel.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace mivra::core {

namespace {

// ---- starting the pool --------------------------------------------------------------------
//
// oneTBB starts its worker threads lazily, and partly from worker threads
// (each new worker wakes the next ones). When the system refuses a thread
// (address space or thread limits), the failure is thrown on whichever thread
// tried: on a worker it ends the process ("pthread_create has failed"), and
// no caller can catch it. So before the library's first parallel loop the
// pool is started here, once per process. When the address space is capped,
// one worker at a time:
//   1. probe: start a plain thread with the pool's stack size that makes a
//      first allocation (which may map a malloc arena, as a starting worker's
//      does), check that room for the pool's own per-thread state is left,
//      and let it end; its stack stays in the C library's cache and its arena
//      on the free list, for the worker that comes next;
//   2. raise the pool's cap (a global_control kept for the process) by one thread
//      and run a loop that holds its items until the new worker has joined.
// It stops at the first thread that cannot start, or when the pool has all
// the workers it wants; the cap then holds for the rest of the process, so
// oneTBB never asks for a thread that was not shown to start. With no worker,
// every loop runs on the calling thread. A failure the pool reports to the
// caller during these steps keeps the cap where it was. Without a cap on the
// address space the threads are probed all at once and the pool is capped at
// those that ran, which costs a few milliseconds instead of a warm-up.

struct ProbeGate {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t ready = 0;  // threads past their first allocation
  bool open = false;
};

void* probe_body(void* arg) {
  void* volatile block = std::malloc(64);
  std::free(block);
  auto* gate = static_cast<ProbeGate*>(arg);
  std::unique_lock lock(gate->mu);
  ++gate->ready;
  gate->cv.notify_all();
  gate->cv.wait(lock, [&] { return gate->open; });
  return nullptr;
}

// Room a worker needs beyond its stack and malloc arena: the scheduler's
// per-thread state, the library's thread-local block, allocator bins.
constexpr std::size_t kWorkerMargin = std::size_t{1} << 20;

// How many of `wanted` threads of `stack` bytes of stack run at once, with
// kWorkerMargin per thread left while they run.
std::size_t probe_threads(std::size_t wanted, std::size_t stack) {
  pthread_attr_t attr;
  if (wanted == 0 || pthread_attr_init(&attr) != 0) return 0;
  if (stack > 0) pthread_attr_setstacksize(&attr, stack);  // on failure: the default stack
  std::vector<pthread_t> started;
  started.reserve(wanted);
  ProbeGate gate;
  for (std::size_t i = 0; i < wanted; ++i) {
    pthread_t t;
    if (pthread_create(&t, &attr, probe_body, &gate) != 0) break;
    started.push_back(t);
  }
  pthread_attr_destroy(&attr);
  {
    std::unique_lock lock(gate.mu);
    gate.cv.wait(lock, [&] { return gate.ready == started.size(); });
  }
  std::size_t count = started.size();
  const std::size_t margin = count * kWorkerMargin;
  void* held = count == 0 ? MAP_FAILED : mmap(nullptr, margin, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (held != MAP_FAILED) {
    munmap(held, margin);
  } else if (count > 0) {
    const std::size_t per_thread = stack > kWorkerMargin ? stack : kWorkerMargin;
    const std::size_t fewer = (margin + per_thread - 1) / per_thread;
    count = count > fewer ? count - fewer : 0;
  }
  {
    std::lock_guard lock(gate.mu);
    gate.open = true;
  }
  gate.cv.notify_all();
  for (pthread_t t : started) pthread_join(t, nullptr);
  return count;
}

thread_local char tls_marker = 0;

// The pool's cap, set once by start_pool and kept for the process.
tbb::global_control* pool_cap = nullptr;

// One loop of `threads` items that holds each item until `threads` threads
// run one (or a deadline passes); true when they all did.
bool gather(std::size_t threads) {
  std::atomic<std::size_t> arrived{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, threads, 1),
      [&](const tbb::blocked_range<std::size_t>&) {
        arrived.fetch_add(1);
        while (arrived.load() < threads && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        *static_cast<volatile char*>(&tls_marker) = 1;  // this thread's block of the library's thread-locals
      },
      tbb::simple_partitioner());
  return arrived.load() >= threads;
}

void start_pool() {
  const int concurrency = tbb::info::default_concurrency();
  const std::size_t threads = concurrency > 1 ? static_cast<std::size_t>(concurrency) : 1;
  const std::size_t stack = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
  rlimit space{};
  if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur == RLIM_INFINITY) {
    // No cap on the address space: only a limit on the number of threads can
    // refuse one. Count how many run at once and cap the pool there; it starts
    // them when it needs them.
    pool_cap = new tbb::global_control(tbb::global_control::max_allowed_parallelism,
                                       probe_threads(threads - 1, stack) + 1);
    return;
  }
  {
    // The scheduler's own state first (this thread's, the allocator's), in an
    // arena of one slot that asks for no worker.
    tbb::task_arena solo(1, 1);
    solo.execute([] { tbb::parallel_for(std::size_t{0}, std::size_t{2}, [](std::size_t) {}); });
  }
  // Each step adds its cap before dropping the previous one, so the pool
  // never sees a larger limit in between.
  pool_cap = new tbb::global_control(tbb::global_control::max_allowed_parallelism, 1);
  for (std::size_t t = 2; t <= threads; ++t) {
    if (probe_threads(1, stack) == 0) break;
    auto* next = new tbb::global_control(tbb::global_control::max_allowed_parallelism, t);
    delete pool_cap;
    pool_cap = next;
    try {
      if (!gather(t)) break;
    } catch (const std::exception&) {
      break;
    }
  }
}

void ensure_pool_started() {
  static std::once_flag once;
  std::call_once(once, [] { start_pool(); });
}

}  // namespace

void parallel_for_items(std::size_t items, FunctionRef<void(std::size_t, std::size_t)> body,
                        std::size_t min_items) {
  if (items == 0) return;
  if (min_items == 0) min_items = 1;
  if (items <= min_items || max_threads() <= 1) {
    body(0, items);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, items, min_items),
                    [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

namespace {

// The items of one share of a pinned loop that no thread took yet, [front,
// back) in one word (front in the high half): the share's own thread takes
// them from the front, the others from the back.
struct alignas(64) Share {
  std::atomic<std::uint64_t> span{0};
};

constexpr std::size_t kMaxPinnedItems = 0xffffffffu;

constexpr std::uint64_t pack(std::size_t front, std::size_t back) {
  return static_cast<std::uint64_t>(front) << 32 | static_cast<std::uint64_t>(back);
}

// Takes up to `want` items from the front (`own`) or the back of `share`;
// returns [b, e), empty once the share is used up.
std::pair<std::size_t, std::size_t> take(Share& share, std::size_t want, bool own) {
  std::uint64_t cur = share.span.load(std::memory_order_relaxed);
  for (;;) {
    const auto front = static_cast<std::size_t>(cur >> 32), back = static_cast<std::size_t>(cur & kMaxPinnedItems);
    if (front >= back) return {0, 0};
    const std::size_t n = back - front < want ? back - front : want;
    const std::uint64_t next = own ? pack(front + n, back) : pack(front, back - n);
    if (share.span.compare_exchange_weak(cur, next, std::memory_order_relaxed)) {
      return own ? std::pair{front, front + n} : std::pair{back - n, back};
    }
  }
}

}  // namespace

void parallel_for_items_pinned(std::size_t items, FunctionRef<void(std::size_t, std::size_t)> body) {
  if (items == 0) return;
  const std::size_t threads = max_threads();
  if (items == 1 || threads <= 1) {
    body(0, items);
    return;
  }
  if (items > kMaxPinnedItems) {
    parallel_for_items(items, body);
    return;
  }
  // Share s is the s-th of `threads` equal runs of items and belongs to pool
  // slot s (modulo the share count): the calling thread holds slot 0, and a
  // worker keeps its slot from loop to loop while the pool is busy.
  std::vector<Share> shares(threads);
  for (std::size_t s = 0; s < threads; ++s) shares[s].span.store(pack(s * items / threads, (s + 1) * items / threads));
  const std::size_t grain = items / threads / 16 + 1;
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, threads, 1),
      [&](const tbb::blocked_range<std::size_t>&) {
        const int slot = tbb::this_task_arena::current_thread_index();
        const std::size_t mine = slot > 0 ? static_cast<std::size_t>(slot) % threads : 0;
        for (auto [b, e] = take(shares[mine], grain, true); b < e; std::tie(b, e) = take(shares[mine], grain, true)) {
          body(b, e);
        }
        for (std::size_t k = 1; k < threads; ++k) {
          Share& other = shares[(mine + k) % threads];
          for (auto [b, e] = take(other, 1, false); b < e; std::tie(b, e) = take(other, 1, false)) body(b, e);
        }
      },
      tbb::simple_partitioner());
}

namespace {

template <void (*Loop)(std::size_t, FunctionRef<void(std::size_t, std::size_t)>)>
void row_groups_over(std::size_t rows, std::size_t rows_per_item,
                     FunctionRef<void(std::size_t, std::size_t, std::size_t)> body) {
  if (rows == 0) return;
  if (rows_per_item == 0) rows_per_item = 1;
  const std::size_t items = (rows + rows_per_item - 1) / rows_per_item;
  Loop(items, [&](std::size_t b, std::size_t e) {
    for (std::size_t item = b; item < e; ++item) {
      const std::size_t r0 = item * rows_per_item;
      const std::size_t r1 = r0 + rows_per_item < rows ? r0 + rows_per_item : rows;
      body(item, r0, r1);
    }
  });
}

void items_any(std::size_t items, FunctionRef<void(std::size_t, std::size_t)> body) { parallel_for_items(items, body); }

}  // namespace

void for_row_groups(std::size_t rows, std::size_t rows_per_item,
                    FunctionRef<void(std::size_t, std::size_t, std::size_t)> body) {
  row_groups_over<items_any>(rows, rows_per_item, body);
}

void for_row_groups_pinned(std::size_t rows, std::size_t rows_per_item,
                           FunctionRef<void(std::size_t, std::size_t, std::size_t)> body) {
  row_groups_over<parallel_for_items_pinned>(rows, rows_per_item, body);
}

void parallel_invoke(FunctionRef<void()> first, FunctionRef<void()> second) {
  if (max_threads() <= 1) {
    first();
    second();
    return;
  }
  tbb::parallel_invoke([&] { first(); }, [&] { second(); });
}

std::size_t max_threads() {
  ensure_pool_started();
  const int n = tbb::this_task_arena::max_concurrency();
  std::size_t threads = n > 0 ? static_cast<std::size_t>(n) : 1;
  const std::size_t limit =
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  if (limit > 0 && limit < threads) threads = limit;
  return threads;
}

void start_thread_pool() { ensure_pool_started(); }

ScopedThreadLimit::ScopedThreadLimit(std::size_t threads)
    : control_(new tbb::global_control(tbb::global_control::max_allowed_parallelism,
                                       threads == 0 ? 1 : threads)) {}

ScopedThreadLimit::~ScopedThreadLimit() { delete static_cast<tbb::global_control*>(control_); }

}  // namespace mivra::core
