#include "frame/array_borrow.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "frame/numpy_api.hpp"
#include "frame/pyerr.hpp"

namespace zorvane {
namespace {

// The lock under which borrows are taken. It is held for a few dozen
// instructions over a handful of entries, so a waiter spins (yielding its
// time slice) instead of paying a mutex's lock and unlock on every call that
// borrows.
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

}  // namespace

// One entry of the record. Only a borrow being taken (under the lock) fills
// a free entry; only its owner frees it, with one store and without the lock,
// from any thread. A scan that still sees an entry its owner is freeing
// counts it as live, which it was a moment before.
struct ArrayBorrow::Slot {
  enum State : std::uint8_t { Free, Shared, Exclusive };
  std::atomic<std::uint8_t> state{Free};
  std::uintptr_t begin = 0, end = 0;  // bytes [begin, end), written while free
};

namespace {

using Slot = ArrayBorrow::Slot;

// Entries live in blocks that are never freed or moved, so an owner may free
// its entry while another thread takes a borrow. Few borrows are live at a
// time and the lowest free entry is taken, so the live entries sit at the
// front: a scan stops at `g_high`, one past the last entry that may be live.
constexpr std::size_t kBlock = 64;
struct Block {
  Slot slots[kBlock];
};

ListLock g_lock;
Block g_first;
// Further blocks, added under the lock and kept for the life of the process
// (a borrow may end on a thread that outlives static destruction).
std::vector<Block*>* g_more = new std::vector<Block*>();
std::size_t g_high = 0;  // under the lock

Slot& slot_at(std::size_t i) { return i < kBlock ? g_first.slots[i] : (*g_more)[i / kBlock - 1]->slots[i % kBlock]; }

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
  take(begin, end, exclusive);
}

ArrayBorrow ArrayBorrow::shared_bytes(const void* data, std::size_t len) {
  ArrayBorrow borrow;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  borrow.take(begin, begin + len, false);
  return borrow;
}

void ArrayBorrow::take(std::uintptr_t begin, std::uintptr_t end, bool exclusive) {
  if (begin == end) return;
  {
    const std::lock_guard lock(g_lock);
    // Entries freed at the end no longer need scanning.
    while (g_high > 0 && slot_at(g_high - 1).state.load(std::memory_order_acquire) == Slot::Free) --g_high;
    std::size_t free = g_high;
    bool conflict = false;
    for (std::size_t i = 0; i < g_high; ++i) {
      const Slot& e = slot_at(i);
      const auto state = e.state.load(std::memory_order_acquire);
      if (state == Slot::Free) {
        if (free == g_high) free = i;
      } else if ((exclusive || state == Slot::Exclusive) && e.begin < end && begin < e.end) {
        conflict = true;
        break;
      }
    }
    if (!conflict) {
      if (free == g_high) {
        if (g_high == kBlock * (g_more->size() + 1)) {
          auto block = std::make_unique<Block>();
          g_more->push_back(block.get());
          block.release();
        }
        ++g_high;
      }
      Slot& slot = slot_at(free);
      slot.begin = begin;
      slot.end = end;
      slot.state.store(exclusive ? Slot::Exclusive : Slot::Shared, std::memory_order_release);
      slot_ = &slot;
      return;
    }
  }
  value_err("The given array is already borrowed");
}

ArrayBorrow& ArrayBorrow::operator=(ArrayBorrow&& o) noexcept {
  if (this != &o) {
    release();
    slot_ = o.slot_;
    o.slot_ = nullptr;
  }
  return *this;
}

void ArrayBorrow::release() noexcept {
  if (slot_ == nullptr) return;
  slot_->state.store(Slot::Free, std::memory_order_release);
  slot_ = nullptr;
}

}  // namespace zorvane
