// The optional timing lines of the ORB extractor on standard error.
#pragma once

#include <chrono>
#include <string>

namespace mivra::features::orb {

// True when MIVRA_ORB_TRACE is set to valid UTF-8 text (the empty text too).
bool trace_enabled();

// Milliseconds between two instants in double precision; 0 when negative.
double elapsed_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to);

// `value` right-aligned in `width` columns.
std::string pad_left(std::size_t value, std::size_t width);

}  // namespace mivra::features::orb
