// A group of tasks on the process-wide pool: run() hands a task to the pool
// and returns at once; wait() returns when every task has finished and
// rethrows the first exception a task threw.
#pragma once

#include <functional>
#include <memory>

namespace mivra::core {

class TaskGroup {
 public:
  TaskGroup();
  // Waits for the tasks still running (exceptions are dropped here; call wait()).
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void run(std::function<void()> task);
  void wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mivra::core
