// The platform layer where no screen colour sampler exists: the event loop
// runs the tasks posted to it on the calling thread, and the sampler reports a
// cancelled pick through that loop, so the program prints nothing and exits 0.
#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include "tools/color-sampler/platform.hpp"

namespace color_sampler {
namespace {

class LoopApplication final : public Application {
 public:
  // There is no Dock or menu bar to stay out of: nothing to do.
  void set_activation_policy(ActivationPolicy) override {}

  // Runs posted tasks in order until terminate() is called or none is left.
  void run() override {
    running_ = true;
    while (running_ && !tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      task();
    }
    running_ = false;
  }

  void terminate() override { running_ = false; }

  void post(std::function<void()> task) { tasks_.push_back(std::move(task)); }

 private:
  std::deque<std::function<void()>> tasks_;
  bool running_ = false;
};

class CancellingColorSampler final : public ColorSampler {
 public:
  explicit CancellingColorSampler(LoopApplication& application) : application_(application) {}

  void show(SelectionHandler handler) override {
    application_.post([handler = std::move(handler)] { handler(nullptr); });
  }

 private:
  LoopApplication& application_;
};

class LoopPlatform final : public Platform {
 public:
  Application& shared_application() override { return application_; }
  std::unique_ptr<ColorSampler> make_color_sampler() override {
    return std::make_unique<CancellingColorSampler>(application_);
  }

 private:
  LoopApplication application_;
};

}  // namespace

int with_platform(const std::function<int(Platform&)>& body) {
  LoopPlatform platform;
  return body(platform);
}

}  // namespace color_sampler
