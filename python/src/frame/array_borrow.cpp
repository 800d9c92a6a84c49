#include "frame/array_borrow.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "frame/numpy_api.hpp"
#include "frame/pyerr.hpp"

namespace zorvane {
namespace {

struct Entry {
  std::uintptr_t begin, end;  // bytes [begin, end)
  bool exclusive;
  std::uint64_t id;
};

// The lock of the list. It is held for a few dozen instructions over a
// handful of entries, so a waiter spins (yielding its time slice) instead of
// paying a mutex's lock and unlock on every call that borrows.
class ListLock {
 public:
  void lock() noexcept {
    while (held_.exchange(true, std::memory_order_acquire)) {
      while (held_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

// Few borrows are live at a time: a list scanned under a lock is enough,
// and that lock (not the interpreter lock) lets a borrow end on any thread.
ListLock g_lock;
std::vector<Entry> g_entries;
std::uint64_t g_next_id = 1;

// The bytes an array's elements can touch, whatever its strides; empty for
// an array without elements.
std::pair<std::uintptr_t, std::uintptr_t> byte_range(PyArrayObject* a) {
  const int nd = PyArray_NDIM(a);
  const npy_intp* dims = PyArray_DIMS(a);
  const npy_intp* strides = PyArray_STRIDES(a);
  const auto start = reinterpret_cast<std::uintptr_t>(PyArray_DATA(a));
  std::intptr_t low = 0, high = 0;
  for (int i = 0; i < nd; ++i) {
    if (dims[i] == 0) return {start, start};
    const std::intptr_t reach = static_cast<std::intptr_t>(dims[i] - 1) * strides[i];
    (reach < 0 ? low : high) += reach;
  }
  return {start + static_cast<std::uintptr_t>(low),
          start + static_cast<std::uintptr_t>(high) + static_cast<std::uintptr_t>(PyArray_ITEMSIZE(a))};
}

}  // namespace

ArrayBorrow::ArrayBorrow(py::handle array, Mode mode) {
  PyArrayObject* a = as_pyarray(array.ptr());
  const bool exclusive = mode == Mode::Exclusive;
  if (exclusive && !PyArray_ISWRITEABLE(a)) value_err("The given array is not writeable");
  const auto [begin, end] = byte_range(a);
  if (begin == end) return;
  {
    const std::lock_guard lock(g_lock);
    const bool conflict = std::ranges::any_of(g_entries, [&](const Entry& e) {
      return (exclusive || e.exclusive) && e.begin < end && begin < e.end;
    });
    if (!conflict) {
      id_ = g_next_id++;
      g_entries.push_back({begin, end, exclusive, id_});
      return;
    }
  }
  value_err("The given array is already borrowed");
}

ArrayBorrow& ArrayBorrow::operator=(ArrayBorrow&& o) noexcept {
  if (this != &o) {
    release();
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void ArrayBorrow::release() noexcept {
  if (id_ == 0) return;
  const std::lock_guard lock(g_lock);
  const auto it = std::ranges::find(g_entries, id_, &Entry::id);
  if (it != g_entries.end()) {
    *it = g_entries.back();
    g_entries.pop_back();
  }
  id_ = 0;
}

}  // namespace zorvane
