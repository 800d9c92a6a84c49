// zorvane.cpu: the CPU feature snapshot as the class CpuFeatures and the
// function cpu_features().
#include <pybind11/pybind11.h>

#include "mivra/imgproc/simd/cpu_features.hpp"
#include "frame/registry.hpp"

namespace zorvane {

namespace {

using mivra::imgproc::simd::CpuFeatures;

struct PyCpuFeatures {
  CpuFeatures f;
};

PyObject* g_cpu_features_type = nullptr;

constexpr const char* kClassDoc =
    "Runtime CPU SIMD feature snapshot, as observed by the loaded wheel.\n"
    "\n"
    "Mirrors `mivra_imgproc::simd::CpuFeatures`. Cross-arch fields are always\n"
    "`False` \xE2\x80\x94 e.g. on aarch64 `has_avx2` is `False`, on x86_64 `has_neon` is\n"
    "`False` \xE2\x80\x94 so callers can probe both without arch guards.";

constexpr const char* kFunctionDoc =
    "cpu_features()\n--\n\n"
    "Probe and return the runtime CPU SIMD feature snapshot.\n"
    "\n"
    "The first call probes the CPU; later calls read a process-wide, once-initialised\n"
    "cache. The result tells which SIMD paths the loaded build dispatches through.";

py::handle cpu_features_type(py::module_ scope) {
  if (g_cpu_features_type != nullptr) return g_cpu_features_type;
  ClassModuleName module_name(scope, "zorvane.cpu");
  py::class_<PyCpuFeatures> cls(scope, "CpuFeatures", kClassDoc);
  cls.def_property_readonly("has_avx2", [](const PyCpuFeatures& s) { return s.f.has_avx2; });
  cls.def_property_readonly("has_fma", [](const PyCpuFeatures& s) { return s.f.has_fma; });
  cls.def_property_readonly("has_avx512f", [](const PyCpuFeatures& s) { return s.f.has_avx512f; });
  cls.def_property_readonly("has_avx512bw", [](const PyCpuFeatures& s) { return s.f.has_avx512bw; });
  cls.def_property_readonly("has_neon", [](const PyCpuFeatures& s) { return s.f.has_neon; });
  cls.def_property_readonly("has_fp16", [](const PyCpuFeatures& s) { return s.f.has_fp16; });
  cls.def_property_readonly("has_dotprod", [](const PyCpuFeatures& s) { return s.f.has_dotprod; });
  cls.def_property_readonly("has_sve", [](const PyCpuFeatures& s) { return s.f.has_sve; });
  cls.def("__repr__", [](const PyCpuFeatures& s) {
    const CpuFeatures& f = s.f;
    return mivra::core::format(
        "CpuFeatures(avx2={}, fma={}, avx512f={}, avx512bw={}, neon={}, fp16={}, dotprod={}, sve={})", f.has_avx2,
        f.has_fma, f.has_avx512f, f.has_avx512bw, f.has_neon, f.has_fp16,
        f.has_dotprod, f.has_sve);
  });
  g_cpu_features_type = cls.inc_ref().ptr();
  return g_cpu_features_type;
}

}  // namespace

void register_cpu(py::module_ module) {
  add(module, "CpuFeatures", cpu_features_type(module));
  py::object fn = make_function(module, {"cpu_features", {}, 0}, kFunctionDoc, [](const Args&) -> py::object {
    return py::cast(PyCpuFeatures{mivra::imgproc::simd::cpu_features()});
  });
  add(module, "cpu_features", fn);
}

}  // namespace zorvane
