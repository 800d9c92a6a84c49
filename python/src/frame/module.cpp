// Entry of the extension module zorvane.zorvane: multi-phase initialisation
// with one exec slot that builds the package tree in its fixed order.
#include <pybind11/pybind11.h>

#include <map>
#include <new>
#include <string>

#include "image/image.hpp"
#include "frame/gil.hpp"
#include "frame/native_class.hpp"
#include "frame/numpy_api.hpp"
#include "frame/registry.hpp"

namespace zorvane {

void register_cpu(py::module_ module);
void attach_testing_hooks(py::module_ root);

// Weak defaults: a family's own definition in its binding source replaces these.
[[gnu::weak]] void register_color(Entries&) {}
[[gnu::weak]] void register_color_cie(Entries&) {}
[[gnu::weak]] void register_color_yuv(Entries&) {}
[[gnu::weak]] void register_resize(Entries&) {}
[[gnu::weak]] void register_warp(Entries&) {}
[[gnu::weak]] void register_crop_flip(Entries&) {}
[[gnu::weak]] void register_pyramid(Entries&) {}
[[gnu::weak]] void register_normalize(Entries&) {}
[[gnu::weak]] void register_filter(Entries&) {}
[[gnu::weak]] void register_morphology(Entries&) {}
[[gnu::weak]] void register_sift(Entries&) {}
[[gnu::weak]] void register_segmentation(Entries&) {}
[[gnu::weak]] void register_io_png_jpeg(Entries&) {}
[[gnu::weak]] void register_io_tiff_rvl(Entries&) {}
[[gnu::weak]] void register_features(Entries&) {}
[[gnu::weak]] void register_augmentations(Entries&) {}
[[gnu::weak]] void register_g3d_two_view(Entries&) {}
[[gnu::weak]] void register_g3d_pnp(Entries&) {}
[[gnu::weak]] void register_g3d_pose_graph(Entries&) {}
[[gnu::weak]] void register_g3d_bundle_adjust(Entries&) {}
[[gnu::weak]] void register_g3d_icp(Entries&) {}
[[gnu::weak]] void register_depth(Entries&) {}
[[gnu::weak]] void register_ransac(Entries&) {}
[[gnu::weak]] void register_apriltag(Entries&) {}
[[gnu::weak]] void register_apriltag_family(Entries&) {}
[[gnu::weak]] void register_cuda(Entries&) {}
[[gnu::weak]] void register_pipeline(Entries&) {}
[[gnu::weak]] void register_preprocessor(Entries&) {}
[[gnu::weak]] void register_deprecated(Entries&) {}
[[gnu::weak]] void register_root_icp(Entries&) {}

void add(py::handle module, const char* name, py::handle obj) {
  guard_pybind11_class(obj);
  PyObject* all = PyObject_GetAttrString(module.ptr(), "__all__");
  if (all == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr) throw py::error_already_set();
    if (PyObject_SetAttrString(module.ptr(), "__all__", all) != 0) {
      Py_DECREF(all);
      throw py::error_already_set();
    }
  }
  py::object all_obj = py::reinterpret_steal<py::object>(all);
  if (!PyList_Check(all)) internal_failure("could not append to __all__: it is not a list");
  py::object text = py::str(name);
  if (PyList_Append(all, text.ptr()) != 0) {
    PyErr_Clear();
    internal_failure("could not append to __all__");
  }
  if (PyObject_SetAttrString(module.ptr(), name, obj.ptr()) != 0) throw py::error_already_set();
}

ClassModuleName::ClassModuleName(py::handle module, const char* dotted) : module_(module) {
  py::setattr(module_, "__module__", py::str(dotted));
}

ClassModuleName::~ClassModuleName() {
  if (PyObject_DelAttrString(module_.ptr(), "__module__") != 0) PyErr_Clear();
}

void Entries::add(const char* name, py::object obj) { items_.emplace_back(name, std::move(obj)); }

void Entries::def(Signature sig, const char* doc, Body body) {
  const char* name = sig.name;
  add(name, make_function(module_, std::move(sig), doc, std::move(body)));
}

const std::vector<const char*>& imgproc_order() {
  static const std::vector<const char*> kOrder = {
      "rgb_from_gray", "rgba_from_rgb", "rgb_from_rgba", "rgb_from_bgra", "bgr_from_rgb", "gray_from_rgb",
      "gray_from_rgb_f32", "apply_colormap", "hsv_from_rgb", "rgb_from_hsv", "hls_from_rgb", "rgb_from_hls",
      "xyz_from_rgb", "rgb_from_xyz", "lab_from_rgb", "rgb_from_lab", "luv_from_rgb", "rgb_from_luv",
      "linear_rgb_from_rgb", "rgb_from_linear_rgb", "ycbcr_from_rgb", "rgb_from_ycbcr", "yuv_from_rgb",
      "rgb_from_yuv", "sepia_from_rgb", "rgb_from_bayer", "rgb_from_yuyv", "rgb_from_uyvy", "rgb_from_yvyu",
      "rgb_from_nv12", "rgb_from_nv21", "rgb_from_i420", "rgb_from_yv12", "yuyv_from_rgb", "nv12_from_rgb",
      "add_weighted", "compute_histogram", "equalize_hist", "clahe", "Sift", "SiftKeypoint", "canny",
      "connected_components", "resize", "warp_affine", "warp_perspective", "horizontal_flip", "vertical_flip",
      "crop", "gaussian_blur", "box_blur", "median_blur", "bilateral_filter", "sobel", "pyrdown", "pyrup",
      "build_pyramid", "dilate", "erode", "adjust_brightness", "normalize_mean_std",
  };
  return kOrder;
}

const std::vector<const char*>& io_order() {
  static const std::vector<const char*> kOrder = {
      "read_image", "decode_image_png_u8", "decode_image_png_u16", "read_image_png_u8", "read_image_png_u16",
      "write_image_png_u8", "write_image_png_u16", "decode_image_jpeg", "read_image_jpeg", "write_image_jpeg",
      "encode_image_jpeg", "read_image_tiff_f32", "read_image_tiff_u8", "read_image_tiff_u16",
      "write_image_tiff_f32", "write_image_tiff_u8", "write_image_tiff_u16", "encode_image_rvl",
      "decode_image_rvl", "write_image_rvl", "read_image_rvl", "decode_image_jpegturbo", "encode_image_jpegturbo",
      "read_image_jpegturbo", "write_image_jpegturbo", "ImageDecoder", "ImageEncoder",
  };
  return kOrder;
}

const std::vector<const char*>& features_order() {
  static const std::vector<const char*> kOrder = {
      "OrbFeatures", "orb_detect_and_compute", "fast_detect", "match_descriptors",
  };
  return kOrder;
}

const std::vector<const char*>& augmentations_order() {
  static const std::vector<const char*> kOrder = {
      "ColorJitter", "RandomHorizontalFlip", "RandomVerticalFlip", "RandomCrop", "RandomRotation", "Compose", "set_seed",
  };
  return kOrder;
}

const std::vector<const char*>& g3d_order() {
  static const std::vector<const char*> kOrder = {
      "icp_vanilla", "PnPSolverMethod", "ICPConvergenceCriteria", "ICPResult", "TwoViewPose",
      "Fundamental8ptSolver", "EssentialNister5ptSolver", "LmRefiner", "NoopRefiner", "TwoViewEstimator",
      "two_view_estimate", "ransac_homography", "find_homography", "find_fundamental", "solve_pnp_ransac",
      "bundle_adjust", "pose_graph_optimize",
  };
  return kOrder;
}

const std::vector<const char*>& ransac_order() {
  static const std::vector<const char*> kOrder = {"RansacTwoViewResult", "fundamental", "essential", "homography"};
  return kOrder;
}

const std::vector<const char*>& apriltag_order() {
  static const std::vector<const char*> kOrder = {
      "DecodeTagsConfig", "FitQuadConfig", "AprilTagDecoder", "ApriltagDetection", "Quad", "TagPose", "TagFamilyKind",
  };
  return kOrder;
}

const std::vector<const char*>& apriltag_family_order() {
  static const std::vector<const char*> kOrder = {"TagFamily", "TagFamilyKind", "QuickDecode", "SharpeningBuffer"};
  return kOrder;
}

const std::vector<const char*>& segmentation_order() {
  static const std::vector<const char*> kOrder = {"rle_to_mask", "mask_to_rle"};
  return kOrder;
}

const std::vector<const char*>& cuda_order() {
  static const std::vector<const char*> kOrder = {"is_available", "mem_get_info", "IMAGENET_MEAN", "IMAGENET_STD",
                                                  "Stream"};
  return kOrder;
}

const std::vector<const char*>& pipeline_order() {
  static const std::vector<const char*> kOrder = {"resize_normalize_to_tensor", "resize_normalize_to_tensor_batch",
                                                  "Preprocessor"};
  return kOrder;
}

const std::vector<const char*>& preprocessor_order() {
  static const std::vector<const char*> kOrder = {"Tensor", "Preprocessor"};
  return kOrder;
}

const std::vector<const char*>& deprecated_order() {
  static const std::vector<const char*> kOrder = {
      "rgb_from_gray", "rgb_from_rgba", "rgb_from_bgra", "bgr_from_rgb", "gray_from_rgb", "add_weighted",
      "compute_histogram", "icp_vanilla", "read_image", "read_image_any", "read_image_jpeg", "write_image_jpeg",
      "read_image_png_u8", "write_image_png_u8", "resize", "warp_affine", "warp_perspective",
  };
  return kOrder;
}

const std::vector<const char*>& root_icp_order() {
  static const std::vector<const char*> kOrder = {"ICPConvergenceCriteria", "ICPResult"};
  return kOrder;
}

const std::vector<const char*>& depth_order() {
  static const std::vector<const char*> kOrder = {"sample_depth"};
  return kOrder;
}

void fill_in_order(py::handle module, const Entries& entries, const std::vector<const char*>& order) {
  std::map<std::string, py::object> by_name;
  for (const auto& [name, obj] : entries.items()) {
    if (!by_name.emplace(name, obj).second) {
      internal_failure(std::string(py::str(module.attr("__name__"))) + " name registered twice: " + name);
    }
  }
  for (const char* name : order) {
    auto it = by_name.find(name);
    if (it == by_name.end()) continue;
    add(module, name, it->second);
    by_name.erase(it);
  }
  if (!by_name.empty()) {
    internal_failure(std::string(py::str(module.attr("__name__"))) + " name outside the package tree: " +
                     by_name.begin()->first);
  }
}


namespace {

py::module_ new_module(const char* name) {
  PyObject* m = PyModule_New(name);
  if (m == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::module_>(m);
}

void fill_imgproc(py::module_ imgproc) {
  Entries entries(imgproc);
  register_color(entries);
  register_color_cie(entries);
  register_color_yuv(entries);
  register_resize(entries);
  register_warp(entries);
  register_crop_flip(entries);
  register_pyramid(entries);
  register_normalize(entries);
  register_filter(entries);
  register_morphology(entries);
  register_sift(entries);
  fill_in_order(imgproc, entries, imgproc_order());
}

// A submodule filled by its hooks in the order of `order`.
template <void (*... Hooks)(Entries&)>
void fill_with(py::module_ module, const std::vector<const char*>& order) {
  Entries entries(module);
  (Hooks(entries), ...);
  fill_in_order(module, entries, order);
}

void add_imagenet_consts(py::module_ module) {
  const float mean[3] = {0.485f, 0.456f, 0.406f};
  const float std_dev[3] = {0.229f, 0.224f, 0.225f};
  const auto tuple_of = [](const float (&v)[3]) {
    return py::make_tuple(static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2]));
  };
  add(module, "IMAGENET_MEAN", tuple_of(mean));
  add(module, "IMAGENET_STD", tuple_of(std_dev));
}

std::string version_text() {
  std::string v = "0.2.0";
  const auto replace_all = [&v](const std::string& from, const std::string& to) {
    for (std::size_t pos = v.find(from); pos != std::string::npos; pos = v.find(from, pos + to.size())) {
      v.replace(pos, from.size(), to);
    }
  };
  replace_all("-alpha", "a");
  replace_all("-beta", "b");
  return v;
}

void build(py::module_ root) {
  install_exception_translators();
  guard_pybind11_base();
  ensure_numpy();
  add(root, "__version__", py::str(version_text()));
  {
    Entries deprecated(root);
    register_deprecated(deprecated);
    fill_in_order(root, deprecated, deprecated_order());
  }
  fill_with<register_root_icp>(root, root_icp_order());

  // Each submodule is filled before it is attached to its parent.
  const auto attach = [](py::handle parent, const char* name, void (*fill)(py::module_) = nullptr) {
    py::module_ m = new_module(name);
    if (fill != nullptr) fill(m);
    add(parent, name, m);
    return m;
  };
  py::module_ image = attach(root, "image", &register_image_classes);
  py::module_ io = attach(root, "io", [](py::module_ m) { fill_with<register_io_png_jpeg, register_io_tiff_rvl>(m, io_order()); });
  py::module_ imgproc = attach(root, "imgproc", &fill_imgproc);
  py::module_ features = attach(root, "features", [](py::module_ m) { fill_with<register_features>(m, features_order()); });
  py::module_ augmentations =
      attach(root, "augmentations", [](py::module_ m) { fill_with<register_augmentations>(m, augmentations_order()); });
  py::module_ g3d = attach(root, "g3d", [](py::module_ m) {
    fill_with<register_g3d_two_view, register_g3d_pnp, register_g3d_pose_graph, register_g3d_bundle_adjust,
              register_g3d_icp>(m, g3d_order());
  });
  py::module_ apriltag = new_module("apriltag");
  fill_with<register_apriltag>(apriltag, apriltag_order());
  attach(apriltag, "family", [](py::module_ m) { fill_with<register_apriltag_family>(m, apriltag_family_order()); });
  add(root, "apriltag", apriltag);
  attach(root, "ransac", [](py::module_ m) { fill_with<register_ransac>(m, ransac_order()); });
  py::module_ cpu = attach(root, "cpu", &register_cpu);
  py::module_ pipeline = attach(root, "pipeline", [](py::module_ m) { fill_with<register_pipeline>(m, pipeline_order()); });
  py::module_ segmentation =
      attach(root, "segmentation", [](py::module_ m) { fill_with<register_segmentation>(m, segmentation_order()); });
  py::module_ depth = attach(root, "depth", [](py::module_ m) { fill_with<register_depth>(m, depth_order()); });

  PyObject* modules = PyImport_GetModuleDict();
  const std::pair<const char*, py::handle> aliases[] = {
      {"zorvane.image", image},       {"zorvane.io", io},
      {"zorvane.imgproc", imgproc},   {"zorvane.g3d", g3d},
      {"zorvane.apriltag", apriltag}, {"zorvane.augmentations", augmentations},
      {"zorvane.pipeline", pipeline}, {"zorvane.features", features},
      {"zorvane.cpu", cpu},           {"zorvane.segmentation", segmentation},
      {"zorvane.depth", depth},
  };
  for (const auto& [name, module] : aliases) {
    if (PyDict_SetItemString(modules, name, module.ptr()) != 0) throw py::error_already_set();
  }

  add_imagenet_consts(root);
  {
    Entries camera(root);
    register_preprocessor(camera);
    fill_in_order(root, camera, preprocessor_order());
  }

  py::module_ cuda = attach(root, "cuda", [](py::module_ m) { fill_with<register_cuda>(m, cuda_order()); });
  if (PyDict_SetItemString(modules, "zorvane.cuda", cuda.ptr()) != 0) throw py::error_already_set();

  attach_testing_hooks(root);
}

int exec_zorvane(PyObject* module) {
  try {
    install_exit_hooks();
    build(py::reinterpret_borrow<py::module_>(module));
    return 0;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_error_from_current_exception();
    return -1;
  }
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_zorvane)},
    {0, nullptr},
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "zorvane", "", 0, nullptr, g_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace zorvane

extern "C" PYBIND11_EXPORT PyObject* PyInit_zorvane() { return PyModuleDef_Init(&zorvane::g_module_def); }
