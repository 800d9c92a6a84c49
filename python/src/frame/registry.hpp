// Registration of names on the package's modules, and the hooks through which
// each family binding contributes its functions to zorvane.imgproc.
//
// A family defines exactly one hook in its own source file, e.g.
//
//   void zorvane::register_resize(Entries& e) {
//     e.def({"resize", {"image", "new_size", "interpolation", "antialias", "out"}, 3},
//           "resize(image, new_size, interpolation, antialias=True, out=None)\n--\n\n", &resize_body);
//   }
//
// The module builder calls every hook, then adds the contributed names to
// zorvane.imgproc in the package tree's fixed order, whatever order the hooks
// used. A hook that is not defined anywhere registers nothing (weak default).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "frame/args.hpp"

namespace zorvane {

// Registers `obj` on `module` as `name`: appends the name to the module's
// __all__ (creating the list if missing), then sets the attribute.
void add(py::handle module, const char* name, py::handle obj);

// While alive, classes created with `module` as their scope take `dotted`
// ("zorvane.image") as their module name, so that their type name reads
// "zorvane.image.ColorSpace" although the submodule is named "image".
class ClassModuleName {
 public:
  ClassModuleName(py::handle module, const char* dotted);
  ~ClassModuleName();
  ClassModuleName(const ClassModuleName&) = delete;
  ClassModuleName& operator=(const ClassModuleName&) = delete;

 private:
  py::handle module_;
};

// The objects one or more hooks contribute to a module, by name.
class Entries {
 public:
  explicit Entries(py::module_ module) : module_(std::move(module)) {}

  // The module functions are bound to (their __module__ is its __name__).
  const py::module_& module() const { return module_; }

  // Contributes `obj` under `name`.
  void add(const char* name, py::object obj);
  // Contributes a function built by make_function (see args.hpp).
  void def(Signature sig, const char* doc, Body body);

  const std::vector<std::pair<std::string, py::object>>& items() const { return items_; }

 private:
  py::module_ module_;
  std::vector<std::pair<std::string, py::object>> items_;
};

// One hook per family; each is defined by that family's binding source.
// zorvane.imgproc:
void register_color(Entries& imgproc);
void register_color_cie(Entries& imgproc);
void register_color_yuv(Entries& imgproc);
void register_resize(Entries& imgproc);
void register_warp(Entries& imgproc);
void register_crop_flip(Entries& imgproc);
void register_pyramid(Entries& imgproc);
void register_normalize(Entries& imgproc);
void register_filter(Entries& imgproc);      // blurs, Sobel, median, bilateral
void register_morphology(Entries& imgproc);  // erode/dilate, Canny, histograms, CLAHE, labelling, add_weighted, brightness
void register_sift(Entries& imgproc);        // Sift, SiftKeypoint
// Other submodules, one Entries per module:
void register_segmentation(Entries& segmentation);
void register_io_png_jpeg(Entries& io);  // PNG, JPEG, TurboJPEG, ImageDecoder/ImageEncoder
void register_io_tiff_rvl(Entries& io);  // read_image, TIFF, RVL
void register_features(Entries& features);
void register_augmentations(Entries& augmentations);
void register_g3d_two_view(Entries& g3d);
void register_g3d_pnp(Entries& g3d);
void register_g3d_pose_graph(Entries& g3d);
void register_g3d_bundle_adjust(Entries& g3d);
void register_g3d_icp(Entries& g3d);
void register_depth(Entries& depth);
void register_ransac(Entries& ransac);
void register_apriltag(Entries& apriltag);
void register_apriltag_family(Entries& family);
void register_cuda(Entries& cuda);
void register_pipeline(Entries& pipeline);
void register_preprocessor(Entries& root);  // the root's Tensor and camera Preprocessor
void register_deprecated(Entries& root);  // the deprecated top-level functions
void register_root_icp(Entries& root);    // ICPConvergenceCriteria and ICPResult on the root

// The names of each module in registration order.
const std::vector<const char*>& imgproc_order();
const std::vector<const char*>& io_order();
const std::vector<const char*>& features_order();
const std::vector<const char*>& augmentations_order();
const std::vector<const char*>& g3d_order();
const std::vector<const char*>& ransac_order();
const std::vector<const char*>& apriltag_order();
const std::vector<const char*>& apriltag_family_order();
const std::vector<const char*>& segmentation_order();
const std::vector<const char*>& cuda_order();
const std::vector<const char*>& pipeline_order();
const std::vector<const char*>& preprocessor_order();
const std::vector<const char*>& deprecated_order();
const std::vector<const char*>& root_icp_order();
const std::vector<const char*>& depth_order();

}  // namespace zorvane
