// Linked into corvane_sse2 only: the hot loops take the four-float (SSE2)
// baseline on any processor. kernel_path_cap is constant-initialised, so
// this runs after its initial value is in place and before main.
#include "cv_kernels.h"

namespace {

__attribute__((constructor)) void four_float_paths() { kernel_path_cap = kernel_path::sse2; }

}  // namespace
