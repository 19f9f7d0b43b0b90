// Linked into corvane_sse2 only: the hot loops take the four-float (SSE2)
// baseline on any processor. simd_wide_paths is constant-initialised, so
// this runs after its initial value is in place and before main.
#include "cv_simd.h"

namespace {

__attribute__((constructor)) void four_float_paths() { simd_wide_paths = false; }

}  // namespace
