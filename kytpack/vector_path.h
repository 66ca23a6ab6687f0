// Row loops built twice: for the x86-64 baseline and for AVX2, which every
// x86-64 processor of the last decade has, chosen at run time. Both builds
// compile the same source with the same rounding (operations are never
// fused), so they give the same bits; only the width of the vectors
// differs.
//
// A loop is written once as an always-inlined body, then
//   void loop_baseline(...) { loop_body(...); }
//   VESK_TARGET_AVX2 void loop_avx2(...) { loop_body(...); }
//   void loop(...) { vector_path::avx2() ? loop_avx2(...) : loop_baseline(...); }
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VESK_HAVE_AVX2_PATH 1
#define VESK_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define VESK_HAVE_AVX2_PATH 0
#define VESK_TARGET_AVX2
#endif
#define VESK_ALWAYS_INLINE __attribute__((always_inline)) inline

namespace vector_path {

// The loops that run: the AVX2 builds when the processor has AVX2 and the
// environment variable VESK_VECTOR_PATH, read once, is not "baseline".
bool avx2();

// Whether this processor runs the AVX2 builds.
bool avx2_available();

} // namespace vector_path
