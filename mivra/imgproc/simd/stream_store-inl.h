// Per-target side of stream_store.hpp, included by the *_simd.cpp files once
// per Highway target: one store that is ordinary or streaming by a template
// flag, so a kernel is written once and compiled both ways.
#if defined(MIVRA_IMGPROC_SIMD_STREAM_STORE_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef MIVRA_IMGPROC_SIMD_STREAM_STORE_INL_H_
#undef MIVRA_IMGPROC_SIMD_STREAM_STORE_INL_H_
#else
#define MIVRA_IMGPROC_SIMD_STREAM_STORE_INL_H_
#endif

#include "hwy/cache_control.h"
#include "hwy/highway.h"
#include "mivra/imgproc/simd/stream_store.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::simd::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// A whole vector at p: streamed (p aligned to the vector) or an ordinary
// unaligned store.
template <bool kStream, class D, typename T = hn::TFromD<D>>
HWY_INLINE void StoreVec(hn::Vec<D> v, D d, T* HWY_RESTRICT p) {
  if constexpr (kStream) {
    hn::Stream(v, d, p);
  } else {
    hn::StoreU(v, d, p);
  }
}

// Runs a kernel compiled both ways with streaming stores: the pixels before
// the first one whose vector store `lead` pixels on lands aligned to
// `vector_bytes` go through scalar(src, dst, n), the rest through streamed,
// then the fence. Where no pixel lines up (an odd destination), or the run
// ends first, the whole run takes `cached`. cs / cd: source / destination
// elements per pixel.
template <class Ts, class Td, class Scalar>
HWY_INLINE void RunStreamed(const Ts* HWY_RESTRICT src, Td* HWY_RESTRICT dst, std::size_t n, std::size_t cs,
                            std::size_t cd, std::size_t lead, std::size_t vector_bytes, Scalar&& scalar,
                            void (*cached)(const Ts*, Td*, std::size_t), void (*streamed)(const Ts*, Td*, std::size_t)) {
  const std::size_t head = aligned_start(dst + lead * cd, cd * sizeof(Td), vector_bytes);
  if (head == kNeverAligned || head + lead >= n) {
    cached(src, dst, n);
    return;
  }
  scalar(src, dst, head);
  streamed(src + head * cs, dst + head * cd, n - head);
  hwy::FlushStream();
}

}  // namespace mivra::imgproc::simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // include guard toggle
