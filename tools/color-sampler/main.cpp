// pavlu-color-sampler: shows the screen colour sampler and prints the picked
// colour as "#RRGGBB" in sRGB on standard output. Takes no arguments (any
// given are ignored); exits with status 0 whether or not a colour is picked.
#include <cstdio>

#include "tools/color-sampler/platform.hpp"
#include "tools/color-sampler/sampler.hpp"

int main() {
  return color_sampler::with_platform(
      [](color_sampler::Platform& platform) { return color_sampler::run_color_sampler(platform, stdout); });
}
