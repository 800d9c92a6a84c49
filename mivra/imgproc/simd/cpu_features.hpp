// Which SIMD extensions the running processor offers, probed once per process.
// The flags of the other processor family are always false, so callers can
// read every field on any machine. The snapshot steers no kernel: the vector
// paths dispatch on their own.
#pragma once

namespace mivra::imgproc::simd {

struct CpuFeatures {
  bool has_avx2 = false;
  bool has_fma = false;
  bool has_avx512f = false;
  bool has_avx512bw = false;
  bool has_neon = false;
  bool has_fp16 = false;
  bool has_dotprod = false;
  bool has_sve = false;

  // A freshly computed snapshot; an absent platform report counts as false.
  static CpuFeatures probe();
  friend bool operator==(const CpuFeatures&, const CpuFeatures&) = default;
};

// The process-wide snapshot, probed on the first call (thread-safe).
const CpuFeatures& cpu_features();

}  // namespace mivra::imgproc::simd
