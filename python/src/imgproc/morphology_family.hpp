// The functions that the morphology hook contributes to zorvane.imgproc, one
// adder per binding source: erode/dilate (morphology.cpp), Canny (canny.cpp),
// histograms and CLAHE (histogram.cpp), labelling (ccl.cpp), weighted
// addition and brightness (enhance.cpp).
#pragma once

#include <cstdint>

#include "frame/binding.hpp"

namespace zorvane {

// The one-channel uint8 view of an Image's array or of a 3-D uint8 array,
// after the typed-array (TypeError), C-contiguity and channel (ValueError)
// checks; `keep` holds the array for the caller.
mivra::image::Image<std::uint8_t, 1> gray_input(py::handle image, py::object& keep);

void add_morphology_ops(Entries& imgproc);
void add_canny(Entries& imgproc);
void add_histogram(Entries& imgproc);
void add_ccl(Entries& imgproc);
void add_enhance(Entries& imgproc);

}  // namespace zorvane
