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

// Drops `obj` now when the calling thread holds the lock, later otherwise.
void drop_later(PyObject* obj);
// Runs `action` now when the calling thread holds the lock, later otherwise.
void run_with_gil_later(std::function<void()> action);
// Applies the queued drops; the caller holds the lock.
void drain_deferred();

}  // namespace zorvane
