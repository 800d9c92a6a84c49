#include "tools/color-sampler/sampler.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace color_sampler {
namespace {

class FakeColor final : public Color {
 public:
  explicit FakeColor(std::optional<SrgbComponents> srgb) : srgb_(srgb) {}
  std::optional<SrgbComponents> to_srgb() const override { return srgb_; }

 private:
  std::optional<SrgbComponents> srgb_;
};

// Output stream in memory; its text is what has been flushed so far.
class MemoryStream {
 public:
  MemoryStream() : file_(open_memstream(&data_, &size_)) {}
  ~MemoryStream() {
    std::fclose(file_);
    std::free(data_);
  }
  std::FILE* file() const { return file_; }
  std::string flushed_text() const { return data_ == nullptr ? std::string() : std::string(data_, size_); }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
};

// A platform whose event loop delivers one given pick to the handler of the
// sampler shown before the loop started, and records what the program asks of
// it.
class FakePlatform final : public Platform, public Application {
 public:
  FakePlatform(const Color* pick, const MemoryStream& out) : pick_(pick), out_(out) {}

  Application& shared_application() override { return *this; }

  std::unique_ptr<ColorSampler> make_color_sampler() override {
    class Sampler final : public ColorSampler {
     public:
      explicit Sampler(FakePlatform& platform) : platform_(platform) {}
      void show(SelectionHandler handler) override {
        platform_.events.push_back("show");
        platform_.handlers_.push_back(std::move(handler));
      }

     private:
      FakePlatform& platform_;
    };
    return std::make_unique<Sampler>(*this);
  }

  void set_activation_policy(ActivationPolicy policy) override {
    events.push_back("policy " + std::to_string(static_cast<int>(policy)));
  }

  void run() override {
    events.push_back("run");
    for (const SelectionHandler& handler : handlers_) handler(pick_);
  }

  void terminate() override {
    events.push_back("terminate");
    output_at_terminate = out_.flushed_text();
  }

  std::vector<std::string> events;
  std::string output_at_terminate;

 private:
  const Color* pick_;
  const MemoryStream& out_;
  std::vector<SelectionHandler> handlers_;
};

TEST(ColorSamplerProgram, OnePickOneLineThenTerminate) {
  const FakeColor white(SrgbComponents{1.0, 1.0, 1.0});
  const FakeColor extended(SrgbComponents{1.1, 0.5, -0.5});
  const FakeColor no_srgb(std::nullopt);
  struct Case {
    const char* name;
    const Color* pick;
    const char* output;
  };
  const Case cases[] = {
      {"white", &white, "#FFFFFF\n"},
      {"extended range", &extended, "#11980FFFFFF80\n"},
      {"cancelled", nullptr, ""},
      {"no sRGB form", &no_srgb, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream out;
    FakePlatform platform(c.pick, out);
    EXPECT_EQ(run_color_sampler(platform, out.file()), 0);
    // Accessory policy (1) first, one sampler shown before the loop, and one
    // termination request after the line has been flushed.
    EXPECT_EQ(platform.events, (std::vector<std::string>{"policy 1", "show", "run", "terminate"}));
    EXPECT_EQ(platform.output_at_terminate, c.output);
    std::fflush(out.file());
    EXPECT_EQ(out.flushed_text(), c.output);
  }
}

}  // namespace
}  // namespace color_sampler
