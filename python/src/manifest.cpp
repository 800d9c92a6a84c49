// The package manifest (manifest.def) as a table for the module builder.
#include "frame/registry.hpp"

namespace zorvane {

#define ZV_NAME(module, name, hook) void hook(Entries&);
#include "manifest.def"
#undef ZV_NAME

const std::vector<ManifestRow>& package_manifest() {
  static const std::vector<ManifestRow> rows = {
#define ZV_NAME(module, name, hook) {#module, name, &hook, #hook},
#include "manifest.def"
#undef ZV_NAME
  };
  return rows;
}

}  // namespace zorvane
