// zorvane.cpu: the CPU feature snapshot as the class CpuFeatures and the
// function cpu_features().
#include <pybind11/pybind11.h>

#include "mivra/imgproc/simd/cpu_features.hpp"
#include "frame/native_class.hpp"
#include "frame/registry.hpp"

namespace zorvane {

namespace {

using mivra::imgproc::simd::CpuFeatures;

struct PyCpuFeatures {
  CpuFeatures f;
};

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

using CpuFeaturesClass = NativeClass<PyCpuFeatures>;

PyObject* cpu_features_repr(PyObject* self) {
  return call_guarded([&]() -> py::object {
    const CpuFeatures& f = CpuFeaturesClass::get(self).f;
    return py::str(mivra::core::format(
        "CpuFeatures(avx2={}, fma={}, avx512f={}, avx512bw={}, neon={}, fp16={}, dotprod={}, sve={})", f.has_avx2,
        f.has_fma, f.has_avx512f, f.has_avx512bw, f.has_neon, f.has_fp16, f.has_dotprod, f.has_sve));
  });
}

py::object cpu_features_type() {
  if (CpuFeaturesClass::type() != nullptr) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(CpuFeaturesClass::type()));
  }
  py::object cls = CpuFeaturesClass::define(
      {"zorvane.cpu.CpuFeatures", kClassDoc, false, {{Py_tp_repr, reinterpret_cast<void*>(&cpu_features_repr)}}});
  const auto flag = [&](const char* name, bool CpuFeatures::*member) {
    def_getter(cls, name, nullptr,
               [member](py::handle self) -> py::object { return py::bool_(CpuFeaturesClass::get(self).f.*member); });
  };
  flag("has_avx2", &CpuFeatures::has_avx2);
  flag("has_fma", &CpuFeatures::has_fma);
  flag("has_avx512f", &CpuFeatures::has_avx512f);
  flag("has_avx512bw", &CpuFeatures::has_avx512bw);
  flag("has_neon", &CpuFeatures::has_neon);
  flag("has_fp16", &CpuFeatures::has_fp16);
  flag("has_dotprod", &CpuFeatures::has_dotprod);
  flag("has_sve", &CpuFeatures::has_sve);
  return cls;
}

}  // namespace

void register_cpu(py::module_ module) {
  add(module, "CpuFeatures", cpu_features_type());
  py::object fn = make_function(module, {"cpu_features", {}, 0}, kFunctionDoc, [](const Args&) -> py::object {
    return CpuFeaturesClass::wrap(PyCpuFeatures{mivra::imgproc::simd::cpu_features()});
  });
  add(module, "cpu_features", fn);
}

}  // namespace zorvane
