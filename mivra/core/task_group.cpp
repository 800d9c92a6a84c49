/*
 * Keeps the TBB group behind a pointer, so that users of the class need no TBB header.
 */
#include "mivra/core/task_group.hpp"

#include <tbb/task_group.h>

#include "mivra/core/parallel.hpp"

namespace mivra::core {

struct TaskGroup::Impl {
  tbb::task_group group;
};

TaskGroup::TaskGroup() {
  start_thread_pool();
  impl_ = std::make_unique<Impl>();
}

TaskGroup::~TaskGroup() {
  // An exception leaving a destructor would end the program.
  try {
    impl_->group.wait();
  } catch (...) {
  }
}

void TaskGroup::run(std::function<void()> task) { impl_->group.run(std::move(task)); }

void TaskGroup::wait() { impl_->group.wait(); }

}  // namespace mivra::core
