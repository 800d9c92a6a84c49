// The interpreter lock, and the rule for threads that the interpreter ends.
//
//   {
//     zorvane::ReleaseGil nogil;   // no Python object may be touched here
//     result = kernel(src, dst);
//   }                              // lock re-acquired, deferred drops applied
//
// References that must be dropped while the lock is released (for example by
// a Backing destroyed on a worker thread) go to a process-wide queue through
// `drop_later`; the queue is drained whenever a ReleaseGil re-acquires the
// lock, and by `drain_deferred` wherever else the lock is known to be held.
//
// Threads ended at exit. While the interpreter finalises, CPython ends every
// other thread that asks for the lock (re-taking it after a ReleaseGil, or
// anywhere inside Python or NumPy code that our frames called) by unwinding
// it by force (abi::__forced_unwind). One rule covers every call path:
//   - the unwind passes through every frame of ours: a catch-all rethrows it
//     (frame/pyerr.hpp), and the lock is re-taken in frames that can pass it
//     on (ReleaseGil's destructor is not noexcept);
//   - no Python reference is touched by a thread that does not hold the lock
//     while the interpreter is ending (`lock_held_here`): reference drops
//     (frame/pyref.hpp), drop_later and run_with_gil_later leave their work
//     undone then;
//   - where the unwind would start inside a frame that cannot pass it on (a
//     destructor that drops a reference or re-takes the lock while another
//     exception is already unwinding, a native callback), the thread is
//     parked until the process exits.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <functional>

namespace zorvane {

class ReleaseGil {
 public:
  ReleaseGil();
  // Re-takes the lock. A thread that the interpreter ends here unwinds from
  // this destructor (hence noexcept(false)); while another exception is
  // already unwinding through it, it is parked instead.
  ~ReleaseGil() noexcept(false);
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  PyThreadState* state_;
  int exceptions_;  // std::uncaught_exceptions() at construction
};

// The lock taken from any thread (PyGILState_Ensure), for native callbacks
// such as DLPack deleters. Empty, with nothing taken, when the interpreter is
// not initialised or is being finalised: the caller then leaves its Python
// work undone (the process is ending). A callback cannot pass a forced unwind
// on to whoever called it, so a thread that would be ended while waiting for
// the lock is parked.
class GilFromAnyThread {
 public:
  GilFromAnyThread();
  ~GilFromAnyThread();
  GilFromAnyThread(const GilFromAnyThread&) = delete;
  GilFromAnyThread& operator=(const GilFromAnyThread&) = delete;

  bool held() const { return held_; }

 private:
  PyGILState_STATE state_{};
  bool held_ = false;
  bool ensured_ = false;  // taken here (else this thread held it already)
};

// True when this thread may touch Python objects: it holds the lock and,
// while the interpreter is being finalised, it is the thread finalising it
// (and the runtime is not torn down yet).
bool lock_held_here();

// Records which thread finalises the interpreter and when the runtime is
// gone, for lock_held_here. Called by every module initialisation (once per
// process takes effect); throws error_already_set (a MemoryError) when the
// atexit hook cannot be registered.
void install_exit_hooks();

// Never returns: the thread waits for the process to exit.
[[noreturn]] void park_forever() noexcept;

// Runs `action` (with the lock held; it may run Python code) from a frame
// that cannot pass a forced unwind on, such as a destructor.
template <typename F>
void run_in_destructor(F&& action) noexcept {
  try {
    action();
  } catch (abi::__forced_unwind&) {
    park_forever();
  }
}

// Drops `obj` now when the calling thread holds the lock, later otherwise;
// leaves it alone when the interpreter is ending.
void drop_later(PyObject* obj);
// Runs `action` now when the calling thread holds the lock, later otherwise;
// never when the interpreter is ending.
void run_with_gil_later(std::function<void()> action);
// Releases an open buffer-protocol view (PyBuffer_Release) and frees the
// Py_buffer, under drop_later's rule.
void release_buffer_view(Py_buffer* view);
// Applies the queued drops; the caller holds the lock.
void drain_deferred();

}  // namespace zorvane
