// Row loops built twice: for the x86-64 baseline and for AVX2, which every
// x86-64 processor of the last decade has, chosen at run time. Both builds
// compile the same source with the same rounding (operations are never
// fused), so they give the same bits; only the width of the vectors
// differs.
//
// A loop is written once as an always-inlined body `name_body`; then
//   VESK_VECTOR_PATHS(name, (parameters), (arguments))
// defines name_baseline, name_avx2 and `name`, which calls the one chosen.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VESK_HAVE_AVX2_PATH 1
#define VESK_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define VESK_HAVE_AVX2_PATH 0
#define VESK_TARGET_AVX2
#endif
#define VESK_ALWAYS_INLINE __attribute__((always_inline)) inline

#define VESK_VECTOR_PATHS(name, parameters, arguments)                                             \
  void name##_baseline parameters {                                                                \
    name##_body arguments;                                                                         \
  }                                                                                                \
  VESK_TARGET_AVX2 void name##_avx2 parameters {                                                   \
    name##_body arguments;                                                                         \
  }                                                                                                \
  void name parameters {                                                                           \
    if (vector_path::avx2())                                                                       \
      name##_avx2 arguments;                                                                       \
    else                                                                                           \
      name##_baseline arguments;                                                                   \
  }

namespace vector_path {

// The loops that run: the AVX2 builds when the processor has AVX2 and the
// environment variable VESK_VECTOR_PATH, read once, is not "baseline".
bool avx2();

// Whether this processor runs the AVX2 builds.
bool avx2_available();

} // namespace vector_path
