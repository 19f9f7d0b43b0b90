// The hot loops run on four floats at a time (SSE2, the x86-64 baseline)
// and, where the processor has AVX, on eight: the same lane operations in
// the same order, so both paths give the same bits.
#ifndef CV_SIMD_H
#define CV_SIMD_H

// Cleared by tests that check the four-float paths on a processor with AVX.
extern bool simd_wide_paths;

#if defined(__x86_64__) && defined(__GNUC__)
#define CV_AVX_PATHS 1
inline bool cpu_has_avx() {
    static const bool yes = __builtin_cpu_supports("avx");
    return yes && simd_wide_paths;
}
#endif

#endif
