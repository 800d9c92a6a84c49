// A 256-entry byte table applied with AVX-512 VBMI byte permutes (x86-64
// only). It is an exception to the Highway-only rule, justified in
// byte_table_vbmi.cpp: callers reach it only from their AVX3 target and only
// after cpu_has_vbmi().
#pragma once

#include <cstddef>
#include <cstdint>

namespace mivra::imgproc::simd {

// Whether the processor runs AVX-512 BW and VBMI (probed once; false off x86-64).
bool cpu_has_vbmi();

// dst[i] = table[src[i]] for i < n; src and dst may be the same buffer.
void lut_vbmi(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, const std::uint8_t* table);

}  // namespace mivra::imgproc::simd
