// The platform layer on macOS, over AppKit: the shared NSApplication,
// NSColorSampler and the conversion of an NSColor to the sRGB colour space.
// Built with automatic reference counting.
#import <AppKit/AppKit.h>

#include <functional>
#include <memory>
#include <optional>

#include "tools/color-sampler/platform.hpp"

namespace color_sampler {
namespace {

class AppKitColor final : public Color {
 public:
  explicit AppKitColor(NSColor* color) : color_(color) {}

  std::optional<SrgbComponents> to_srgb() const override {
    NSColor* srgb = [color_ colorUsingColorSpace:[NSColorSpace sRGBColorSpace]];
    if (srgb == nil) return std::nullopt;
    return SrgbComponents{static_cast<double>([srgb redComponent]),
                          static_cast<double>([srgb greenComponent]),
                          static_cast<double>([srgb blueComponent])};
  }

 private:
  NSColor* color_;
};

class AppKitApplication final : public Application {
 public:
  AppKitApplication() : application_([NSApplication sharedApplication]) {}

  void set_activation_policy(ActivationPolicy policy) override {
    [application_ setActivationPolicy:static_cast<NSApplicationActivationPolicy>(policy)];
  }

  void run() override { [application_ run]; }

  // NSApplication's terminate: ends the process with status 0.
  void terminate() override { [application_ terminate:nil]; }

 private:
  NSApplication* application_;
};

class AppKitColorSampler final : public ColorSampler {
 public:
  AppKitColorSampler() : sampler_([[NSColorSampler alloc] init]) {}

  void show(SelectionHandler handler) override {
    // The block keeps its own copy of the handler (and through it the
    // application) for as long as the sampler holds the block.
    [sampler_ showSamplerWithSelectionHandler:^(NSColor* selected) {
      if (selected == nil) {
        handler(nullptr);
        return;
      }
      const AppKitColor color(selected);
      handler(&color);
    }];
  }

 private:
  NSColorSampler* sampler_;
};

class AppKitPlatform final : public Platform {
 public:
  Application& shared_application() override { return application_; }
  std::unique_ptr<ColorSampler> make_color_sampler() override {
    return std::make_unique<AppKitColorSampler>();
  }

 private:
  AppKitApplication application_;
};

}  // namespace

int with_platform(const std::function<int(Platform&)>& body) {
  @autoreleasepool {
    AppKitPlatform platform;
    return body(platform);
  }
}

}  // namespace color_sampler
