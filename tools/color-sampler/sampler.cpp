/*
 * Turns one colour pick into at most one output line: run_color_sampler prepares the application
 * and sampler, then the event loop calls handle_selection, which prints and quits.
 */
#include "tools/color-sampler/sampler.hpp"

#include <optional>
#include <string>

#include "tools/color-sampler/hex_line.hpp"

namespace color_sampler {

void handle_selection(Application& application, const Color* color, std::FILE* out) {
  if (color != nullptr) {
    if (const std::optional<SrgbComponents> srgb = color->to_srgb()) {
      const std::string line = hex_line(*srgb);
      std::fwrite(line.data(), 1, line.size(), out);
      std::fflush(out);
    }
  }
  // Comes last because it may not return, and runs for cancelled picks too.
  application.terminate();
}

int run_color_sampler(Platform& platform, std::FILE* out) {
  Application& application = platform.shared_application();
  application.set_activation_policy(ActivationPolicy::kAccessory);
  // Kept alive until the loop returns.
  const std::unique_ptr<ColorSampler> sampler = platform.make_color_sampler();
  sampler->show([&application, out](const Color* color) {
    handle_selection(application, color, out);
  });
  application.run();
  return 0;
}

}  // namespace color_sampler
