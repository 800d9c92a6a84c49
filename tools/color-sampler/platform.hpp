// The few platform services the colour-sampler program uses: the shared
// application (activation policy, event loop, termination), the screen colour
// sampler that reports one pick, and the conversion of a picked colour to sRGB.
// The program's logic is written against these interfaces only; each platform
// supplies one implementation (AppKit on macOS, a sampler-less stand-in on
// Linux), and tests supply fakes.
#pragma once

#include <functional>
#include <memory>
#include <optional>

namespace color_sampler {

// Red, green and blue of a colour in the sRGB colour space. Extended-range
// colours can have components below 0 or above 1.
struct SrgbComponents {
  double red;
  double green;
  double blue;
};

// Activation policies, numbered as the macOS application object numbers them.
enum class ActivationPolicy : int {
  kRegular = 0,
  kAccessory = 1,  // no Dock icon and no menu bar
  kProhibited = 2,
};

// A colour as the platform's sampler reports it.
class Color {
 public:
  virtual ~Color() = default;
  // The colour's components in sRGB, or nothing when the colour cannot be
  // expressed in that colour space.
  virtual std::optional<SrgbComponents> to_srgb() const = 0;
};

// The process's application object.
class Application {
 public:
  virtual ~Application() = default;
  virtual void set_activation_policy(ActivationPolicy policy) = 0;
  // Runs the main-thread event loop. Returns only when the loop ends by itself
  // (or, where termination does not end the process, after terminate()).
  virtual void run() = 0;
  // Asks the application to quit. On macOS this ends the process with status
  // 0 and does not return; elsewhere it may stop the event loop and return.
  virtual void terminate() = 0;
};

// Called once, on the main thread, with the picked colour, or with null when
// the pick is cancelled. The colour is valid for the duration of the call.
using SelectionHandler = std::function<void(const Color* color)>;

// The screen colour sampler.
class ColorSampler {
 public:
  virtual ~ColorSampler() = default;
  // Shows the sampler; the handler is called from the event loop.
  virtual void show(SelectionHandler handler) = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;
  // The process's shared application; it outlives the platform object's users.
  virtual Application& shared_application() = 0;
  virtual std::unique_ptr<ColorSampler> make_color_sampler() = 0;
};

// Opens the platform's per-program scope (the autorelease pool on macOS),
// calls body with the platform and returns body's result.
int with_platform(const std::function<int(Platform&)>& body);

}  // namespace color_sampler
