// Releasing the interpreter lock around kernel work.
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
#pragma once

#include <Python.h>

#include <functional>

namespace zorvane {

class ReleaseGil {
 public:
  ReleaseGil();
  ~ReleaseGil();
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  PyThreadState* state_;
};

// Re-acquires the lock released by PyEval_SaveThread. When the interpreter
// is finalising, CPython ends any other thread that asks for the lock by
// unwinding its stack (pthread_exit); that unwind must not run through native
// frames that cannot pass it on or that would touch Python objects without
// the lock, so the thread is parked instead, for the few moments until the
// process exits. Never returns on such a thread.
void restore_thread(PyThreadState* state);

// The lock taken from any thread (PyGILState_Ensure), for native callbacks
// such as DLPack deleters. Empty, with nothing taken, when the interpreter is
// not initialised or is being finalised: the caller then leaves its Python
// work undone (the process is ending). A thread that would be ended while
// waiting for the lock is parked, as in restore_thread.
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
};

// Drops `obj` now when the calling thread holds the lock, later otherwise.
void drop_later(PyObject* obj);
// Runs `action` now when the calling thread holds the lock, later otherwise.
void run_with_gil_later(std::function<void()> action);
// Applies the queued drops; the caller holds the lock.
void drain_deferred();

}  // namespace zorvane
