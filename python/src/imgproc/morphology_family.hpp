// The functions that the morphology hook contributes to zorvane.imgproc, one
// adder per binding source: erode/dilate (morphology.cpp), Canny (canny.cpp),
// histograms and CLAHE (histogram.cpp), labelling (ccl.cpp), weighted
// addition and brightness (enhance.cpp).
#pragma once

#include <cstdint>

#include "frame/binding.hpp"

namespace zorvane {

void add_morphology_ops(Entries& imgproc);
void add_canny(Entries& imgproc);
void add_histogram(Entries& imgproc);
void add_ccl(Entries& imgproc);
void add_enhance(Entries& imgproc);

}  // namespace zorvane
