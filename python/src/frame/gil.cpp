#include "frame/gil.hpp"

#include <pybind11/pybind11.h>

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

namespace zorvane {
namespace {

// The queue of work waiting for the lock. Never destroyed: a thread that is
// still unwinding while the process runs its exit handlers may reach it.
struct Deferred {
  std::mutex mutex;
  std::vector<std::function<void()>> pending;
  std::atomic<bool> any{false};
};

Deferred& deferred() {
  static Deferred* d = new Deferred;
  return *d;
}

// Who finalises the interpreter (recorded by an atexit callback, which runs on
// that thread just before finalisation starts) and whether the runtime has
// been torn down (a Py_AtExit callback, run at the very end of finalisation).
std::atomic<bool> g_finalizer_known{false};
std::atomic<pthread_t> g_finalizer{};
std::atomic<bool> g_runtime_gone{false};

PyObject* record_finalizer(PyObject*, PyObject*) {
  g_plain_release.store(false);
  g_finalizer.store(pthread_self());
  g_finalizer_known.store(true);
  Py_RETURN_NONE;
}

void mark_runtime_gone() { g_runtime_gone.store(true); }

PyMethodDef g_record_finalizer_def = {"_zorvane_record_finalizer", &record_finalizer, METH_NOARGS, nullptr};

bool interpreter_alive() { return Py_IsInitialized() && !_Py_IsFinalizing(); }

}  // namespace

void park_forever() noexcept {
  for (;;) pause();
}

bool lock_held_here() {
  // Normal life (the interpreter is up and not finalising): the lock decides.
  if (g_plain_release.load(std::memory_order_relaxed)) return PyGILState_Check() != 0;
  if (_Py_IsFinalizing()) {
    if (g_runtime_gone.load() || !g_finalizer_known.load()) return false;
    if (!pthread_equal(g_finalizer.load(), pthread_self())) return false;
  } else if (!Py_IsInitialized()) {
    return false;
  }
  return PyGILState_Check() != 0;
}

void install_exit_hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (Py_AtExit(&mark_runtime_gone) != 0) return;
    PyObject* fn = PyCFunction_New(&g_record_finalizer_def, nullptr);
    PyObject* atexit = fn != nullptr ? PyImport_ImportModule("atexit") : nullptr;
    PyObject* r = atexit != nullptr ? PyObject_CallMethod(atexit, "register", "O", fn) : nullptr;
    // With the finaliser recorded, drops until then need no checks.
    const bool recorded = r != nullptr;
    if (recorded) g_plain_release.store(true);
    Py_XDECREF(r);
    Py_XDECREF(atexit);
    Py_XDECREF(fn);
    // Only a failed allocation gets here: the import fails with it (a later
    // import tries again).
    if (!recorded) throw pybind11::error_already_set();
  });
}

std::atomic<bool> g_plain_release{false};

void release_ref_checked(PyObject* op) noexcept {
  // A thread being ended, or any thread once the runtime is gone, leaves the
  // reference alone; the finalising thread and normal life drop it.
  if (!g_plain_release.load(std::memory_order_relaxed) && _Py_IsFinalizing() && !lock_held_here()) return;
  run_in_destructor([op] { decref_now(op); });
}

GilFromAnyThread::GilFromAnyThread() {
  // A callback on a thread that holds the lock in normal life (a consumer
  // dropping a DLPack tensor from Python code) has nothing to take.
  if (g_plain_release.load(std::memory_order_relaxed) && PyGILState_Check() != 0) {
    held_ = true;
    return;
  }
  if (!interpreter_alive()) return;
  try {
    state_ = PyGILState_Ensure();
  } catch (abi::__forced_unwind&) {
    park_forever();
  }
  held_ = true;
  ensured_ = true;
}

GilFromAnyThread::~GilFromAnyThread() {
  if (ensured_) PyGILState_Release(state_);
}

ReleaseGil::ReleaseGil() : state_(PyEval_SaveThread()), exceptions_(std::uncaught_exceptions()) {}

ReleaseGil::~ReleaseGil() noexcept(false) {
  if (std::uncaught_exceptions() > exceptions_) {
    // Another exception is unwinding through this frame: a forced unwind
    // starting here would end the process (std::terminate).
    run_in_destructor([this] { PyEval_RestoreThread(state_); });
  } else {
    PyEval_RestoreThread(state_);  // a thread ended here unwinds from here
  }
  drain_deferred();
}

void run_with_gil_later(std::function<void()> action) {
  if (lock_held_here()) {
    run_in_destructor(action);
    return;
  }
  if (!interpreter_alive()) return;  // the process is ending: leave it undone
  Deferred& d = deferred();
  std::lock_guard lock(d.mutex);
  d.pending.push_back(std::move(action));
  d.any.store(true, std::memory_order_release);
}

void drop_later(PyObject* obj) {
  if (obj == nullptr) return;
  if (lock_held_here()) {
    release_ref(obj);
    return;
  }
  run_with_gil_later([obj] { decref_now(obj); });
}

void release_buffer_view(Py_buffer* view) {
  if (view == nullptr) return;
  run_with_gil_later([view] {
    PyBuffer_Release(view);
    delete view;
  });
}

void drain_deferred() {
  Deferred& d = deferred();
  if (!d.any.load(std::memory_order_acquire)) return;
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(d.mutex);
    work.swap(d.pending);
    d.any.store(false, std::memory_order_release);
  }
  for (auto& action : work) run_in_destructor(action);
}

}  // namespace zorvane
