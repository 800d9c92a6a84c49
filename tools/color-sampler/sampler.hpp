// The colour-sampler program: show the screen colour sampler, print the picked
// colour as one sRGB line on the output stream and quit; a cancelled pick, or a
// colour without an sRGB form, prints nothing.
#pragma once

#include <cstdio>

#include "tools/color-sampler/platform.hpp"

namespace color_sampler {

// The selection handler's body: writes hex_line of the colour's sRGB
// components to out and flushes it (nothing for a null colour or one without
// an sRGB form), then asks the application to terminate.
void handle_selection(Application& application, const Color* color, std::FILE* out);

// The program: makes the application an accessory (no Dock icon, no menu
// bar), shows a colour sampler whose handler is handle_selection, and runs the
// event loop. Returns the exit status, 0, if the loop returns.
int run_color_sampler(Platform& platform, std::FILE* out);

}  // namespace color_sampler
