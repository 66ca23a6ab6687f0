/*
 * Decides once per process whether the AVX2 row loops run: the processor must support AVX2 and
 * VESK_VECTOR_PATH must not be "baseline".
 */
#include "geometry/vector_path.h"

#include <cstdlib>
#include <cstring>

namespace vector_path {

bool avx2_available() {
#if VESK_HAVE_AVX2_PATH
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
#else
  return false;
#endif
}

bool avx2() {
  static const bool chosen = [] {
    const char *forced = std::getenv("VESK_VECTOR_PATH");
    // Any other value of the variable, or none, keeps AVX2 when the processor has it.
    return avx2_available() && !(forced && std::strcmp(forced, "baseline") == 0);
  }();
  return chosen;
}

} // namespace vector_path
