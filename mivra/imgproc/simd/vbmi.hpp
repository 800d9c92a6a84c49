// The processor probe of the AVX-512 VBMI kernels, and the 256-entry byte
// table applied with VBMI byte permutes (x86-64 only). These kernels are
// exceptions to the Highway-only rule, each justified in its file: callers
// reach them only from their AVX3 target and only after cpu_has_vbmi().
#pragma once

#include <cstddef>
#include <cstdint>

namespace mivra::imgproc::simd {

// Whether the processor runs AVX-512 BW, VL and VBMI (probed once; false off x86-64).
bool cpu_has_vbmi();

// Whether it also runs AVX-512 VNNI (probed once; false off x86-64).
bool cpu_has_vnni();

// dst[i] = table[src[i]] for i < n; src and dst may be the same buffer.
void lut_vbmi(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, const std::uint8_t* table);

}  // namespace mivra::imgproc::simd
