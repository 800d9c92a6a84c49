#include "frame/gil.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace zorvane {
namespace {

std::mutex g_mutex;
std::vector<std::function<void()>> g_pending;
std::atomic<bool> g_any_pending{false};

[[noreturn]] void park_forever() noexcept {
  for (;;) pause();
}

bool interpreter_alive() { return Py_IsInitialized() && !_Py_IsFinalizing(); }

}  // namespace

// The only unwind that can leave these C calls is the thread's forced
// unwind (abi::__forced_unwind, which carries no C++ object: hence the
// catch-all rather than a reference to it).
void restore_thread(PyThreadState* state) {
  try {
    PyEval_RestoreThread(state);
  } catch (...) {
    // The interpreter is ending this thread. Stay here: the unwind would
    // otherwise pass through noexcept frames (std::terminate) or run
    // destructors that touch Python objects without the lock.
    park_forever();
  }
}

GilFromAnyThread::GilFromAnyThread() {
  if (!interpreter_alive()) return;
  try {
    state_ = PyGILState_Ensure();
  } catch (...) {
    park_forever();
  }
  held_ = true;
}

GilFromAnyThread::~GilFromAnyThread() {
  if (held_) PyGILState_Release(state_);
}

ReleaseGil::ReleaseGil() : state_(PyEval_SaveThread()) {}

ReleaseGil::~ReleaseGil() {
  restore_thread(state_);
  drain_deferred();
}

void run_with_gil_later(std::function<void()> action) {
  if (Py_IsInitialized() && PyGILState_Check()) {
    action();
    return;
  }
  std::lock_guard lock(g_mutex);
  g_pending.push_back(std::move(action));
  g_any_pending.store(true, std::memory_order_release);
}

void drop_later(PyObject* obj) {
  if (obj == nullptr) return;
  if (Py_IsInitialized() && PyGILState_Check()) {
    Py_DECREF(obj);
    return;
  }
  run_with_gil_later([obj] { Py_DECREF(obj); });
}

void drain_deferred() {
  if (!g_any_pending.load(std::memory_order_acquire)) return;
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(g_mutex);
    work.swap(g_pending);
    g_any_pending.store(false, std::memory_order_release);
  }
  for (auto& action : work) action();
}

}  // namespace zorvane
