// Bodies of the histogram functions shared with the deprecated top-level
// functions of the package root.
#pragma once

#include "frame/binding.hpp"

namespace zorvane {

// compute_histogram(image, num_bins): num_bins converted as an unsigned 64-bit
// integer, then the image checked and counted; returns a list of ints.
py::object compute_histogram_body(py::handle image, py::handle num_bins);

}  // namespace zorvane
