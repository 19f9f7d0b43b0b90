// The hot kernels: per kernel its AVX body, its SSE2 body and the scalar
// loop that is both the tail of the others and the plain version. Every
// vector body does per lane what the scalar loop does per value, in the
// same order, so the paths give the same bits.
#include "cv_kernels.h"

#include <cmath>
#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define CV_AVX_PATHS 1
#endif

kernel_path kernel_path_cap = kernel_path::avx;

namespace {

kernel_path processor_path() {
#ifdef CV_AVX_PATHS
    static const bool avx = __builtin_cpu_supports("avx");
    if (avx) return kernel_path::avx;
#endif
#ifdef __SSE2__
    return kernel_path::sse2;
#else
    return kernel_path::scalar;
#endif
}

}  // namespace

kernel_path active_kernel_path() {
    static const kernel_path own = processor_path();
    return own < kernel_path_cap ? own : kernel_path_cap;
}

// ---- chirp multiply ---------------------------------------------------
//   plus:  re = xr cr - xi ci, im = xi cr + xr ci
//   minus: re = xr cr + xi ci, im = xi cr - xr ci

namespace {

void chirp_multiply_from(const float* x, const float* c, float* plus, float* minus, int i, int n) {
    for (; i < n; ++i) {
        const float xr = x[2 * i], xi = x[2 * i + 1];
        const float cr = c[2 * i], ci = c[2 * i + 1];
        if (plus) {
            plus[2 * i] = xr * cr - xi * ci;
            plus[2 * i + 1] = xi * cr + xr * ci;
        }
        if (minus) {
            minus[2 * i] = xr * cr + xi * ci;
            minus[2 * i + 1] = xi * cr - xr * ci;
        }
    }
}

// One step of the products at complex value i on the lanes of vector type
// V, whose intrinsics start with P (_mm or _mm256): a = xr * c, b = xi * c
// with c's halves swapped, and a + (-b) is a - b exactly. The same text for
// both widths: the same operations per lane.
#define CV_CHIRP_STEP(V, P)                                                                 \
    do {                                                                                    \
        const V xv = P##_loadu_ps(x + 2 * i), cv = P##_loadu_ps(c + 2 * i);                 \
        const V a = P##_mul_ps(P##_shuffle_ps(xv, xv, _MM_SHUFFLE(2, 2, 0, 0)), cv);        \
        const V b = P##_mul_ps(P##_shuffle_ps(xv, xv, _MM_SHUFFLE(3, 3, 1, 1)),             \
                               P##_shuffle_ps(cv, cv, _MM_SHUFFLE(2, 3, 0, 1)));            \
        if (plus) P##_storeu_ps(plus + 2 * i, P##_add_ps(a, P##_xor_ps(b, neg_even)));      \
        if (minus) P##_storeu_ps(minus + 2 * i, P##_add_ps(P##_xor_ps(a, neg_odd), b));     \
    } while (0)

#ifdef __SSE2__
int chirp_multiply_sse2(const float* __restrict x, const float* __restrict c, float* __restrict plus,
                        float* __restrict minus, int i, int n) {
    const __m128 neg_even = _mm_castsi128_ps(_mm_set_epi32(0, INT32_MIN, 0, INT32_MIN));
    const __m128 neg_odd = _mm_castsi128_ps(_mm_set_epi32(INT32_MIN, 0, INT32_MIN, 0));
    for (; i + 2 <= n; i += 2) CV_CHIRP_STEP(__m128, _mm);
    return i;
}
#endif

#ifdef CV_AVX_PATHS
// AVX alone has no fused multiply-add, so every product is rounded before
// its sum as above.
__attribute__((target("avx"))) int chirp_multiply_avx(const float* __restrict x, const float* __restrict c,
                                                      float* __restrict plus, float* __restrict minus,
                                                      int n) {
    const __m256 neg_even =
        _mm256_castsi256_ps(_mm256_set_epi32(0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN));
    const __m256 neg_odd =
        _mm256_castsi256_ps(_mm256_set_epi32(INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0));
    int i = 0;
    for (; i + 4 <= n; i += 4) CV_CHIRP_STEP(__m256, _mm256);
    return i;
}

// a0+a1, a2+a3, ..., b6+b7: the sums of adjacent pairs of sixteen values.
// The halves are regrouped first so that one shuffle takes the even and one
// the odd members in order.
__attribute__((target("avx"))) inline __m256 adjacent_sums(__m256 a, __m256 b) {
    const __m256 lo = _mm256_permute2f128_ps(a, b, 0x20);  // a0..a3 b0..b3
    const __m256 hi = _mm256_permute2f128_ps(a, b, 0x31);  // a4..a7 b4..b7
    const __m256 even = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 odd = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
    return _mm256_add_ps(even, odd);
}
#endif
#undef CV_CHIRP_STEP

}  // namespace

void chirp_multiply(const float* __restrict x, const float* __restrict c, float* __restrict plus,
                    float* __restrict minus, int n) {
    int i = 0;
    [[maybe_unused]] const kernel_path path = active_kernel_path();
#ifdef CV_AVX_PATHS
    if (path == kernel_path::avx) i = chirp_multiply_avx(x, c, plus, minus, n);
#endif
#ifdef __SSE2__
    if (path != kernel_path::scalar) i = chirp_multiply_sse2(x, c, plus, minus, i, n);
#endif
    chirp_multiply_from(x, c, plus, minus, i, n);
}

void chirp_multiply_plain(const float* x, const float* c, float* plus, float* minus, int n) {
    chirp_multiply_from(x, c, plus, minus, 0, n);
}

// ---- power --------------------------------------------------------------
// The multiply by 1 / norm stands for the division only when norm is an
// exact power of two.

namespace {

template <bool scale_by_inverse>
void power_from(const float* y, float* p, int i, int n, float norm) {
    const float scale = 1.0f / norm;
    for (; i < n; ++i) {
        const float re = y[2 * i], im = y[2 * i + 1];
        const float sum = re * re + im * im;
        p[i] = scale_by_inverse ? sum * scale : sum / norm;
    }
}

#ifdef __SSE2__
template <bool scale_by_inverse>
int power_sse2(const float* __restrict y, float* __restrict p, int i, int n, float norm) {
    const __m128 sv = _mm_set1_ps(1.0f / norm), nv = _mm_set1_ps(norm);
    for (; i + 4 <= n; i += 4) {
        const __m128 a = _mm_loadu_ps(y + 2 * i);
        const __m128 b = _mm_loadu_ps(y + 2 * i + 4);
        const __m128 aa = _mm_mul_ps(a, a), bb = _mm_mul_ps(b, b);
        const __m128 re2 = _mm_shuffle_ps(aa, bb, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 im2 = _mm_shuffle_ps(aa, bb, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 sum = _mm_add_ps(re2, im2);
        _mm_storeu_ps(p + i, scale_by_inverse ? _mm_mul_ps(sum, sv) : _mm_div_ps(sum, nv));
    }
    return i;
}
#endif

#ifdef CV_AVX_PATHS
template <bool scale_by_inverse>
__attribute__((target("avx"))) int power_avx(const float* __restrict y, float* __restrict p, int n,
                                             float norm) {
    const __m256 sv = _mm256_set1_ps(1.0f / norm), nv = _mm256_set1_ps(norm);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 a = _mm256_loadu_ps(y + 2 * i);
        const __m256 b = _mm256_loadu_ps(y + 2 * i + 8);
        // re^2 + im^2 of eight values: the pair sums of the squares.
        const __m256 sum = adjacent_sums(_mm256_mul_ps(a, a), _mm256_mul_ps(b, b));
        _mm256_storeu_ps(p + i, scale_by_inverse ? _mm256_mul_ps(sum, sv) : _mm256_div_ps(sum, nv));
    }
    return i;
}
#endif

template <bool scale_by_inverse>
void power_paths(const float* __restrict y, float* __restrict p, int n, float norm) {
    int i = 0;
    [[maybe_unused]] const kernel_path path = active_kernel_path();
#ifdef CV_AVX_PATHS
    if (path == kernel_path::avx) i = power_avx<scale_by_inverse>(y, p, n, norm);
#endif
#ifdef __SSE2__
    if (path != kernel_path::scalar) i = power_sse2<scale_by_inverse>(y, p, i, n, norm);
#endif
    power_from<scale_by_inverse>(y, p, i, n, norm);
}

bool is_power_of_two(float norm) {
    int e;
    return std::frexp(norm, &e) == 0.5f;
}

}  // namespace

void power_spectrum(const float* __restrict y, float* __restrict p, int n, float norm) {
    if (is_power_of_two(norm))
        power_paths<true>(y, p, n, norm);
    else
        power_paths<false>(y, p, n, norm);
}

void power_spectrum_plain(const float* y, float* p, int n, float norm) {
    if (is_power_of_two(norm))
        power_from<true>(y, p, 0, n, norm);
    else
        power_from<false>(y, p, 0, n, norm);
}

// ---- pair sums ----------------------------------------------------------
// Each store lands below every input a later step reads, so in place is
// safe on every path.

namespace {

void coadd_pairs_from(float* series, int k, int half) {
    for (; k < half; ++k) series[k] = series[2 * k] + series[2 * k + 1];
}

#ifdef __SSE2__
// Four sums from eight inputs: the even and odd lanes, added.
int coadd_pairs_sse2(float* series, int k, int half) {
    for (; k + 4 <= half; k += 4) {
        const __m128 a = _mm_loadu_ps(series + 2 * k);
        const __m128 b = _mm_loadu_ps(series + 2 * k + 4);
        const __m128 even = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 odd = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        _mm_storeu_ps(series + k, _mm_add_ps(even, odd));
    }
    return k;
}
#endif

#ifdef CV_AVX_PATHS
__attribute__((target("avx"))) int coadd_pairs_avx(float* series, int half) {
    int k = 0;
    for (; k + 8 <= half; k += 8)
        _mm256_storeu_ps(series + k,
                         adjacent_sums(_mm256_loadu_ps(series + 2 * k), _mm256_loadu_ps(series + 2 * k + 8)));
    return k;
}
#endif

}  // namespace

void coadd_pairs(float* series, int n) {
    const int half = n / 2;
    int k = 0;
    [[maybe_unused]] const kernel_path path = active_kernel_path();
#ifdef CV_AVX_PATHS
    if (path == kernel_path::avx) k = coadd_pairs_avx(series, half);
#endif
#ifdef __SSE2__
    if (path != kernel_path::scalar) k = coadd_pairs_sse2(series, k, half);
#endif
    coadd_pairs_from(series, k, half);
}

void coadd_pairs_plain(float* series, int n) { coadd_pairs_from(series, 0, n / 2); }

// ---- maximum ------------------------------------------------------------
// The vector bodies take blocks of sixteen; max_ps returns its second
// operand when the first is NaN, so a NaN never enters an accumulator.

namespace {

float max_from(const float* p, int k, int n, float m) {
    for (; k < n; k++)
        if (p[k] > m) m = p[k];
    return m;
}

#ifdef __SSE2__
int max_sse2(const float* p, int n, float& m) {
    __m128 m0 = _mm_set1_ps(-INFINITY), m1 = m0, m2 = m0, m3 = m0;
    int k = 0;
    for (; k + 16 <= n; k += 16) {
        m0 = _mm_max_ps(_mm_loadu_ps(p + k), m0);
        m1 = _mm_max_ps(_mm_loadu_ps(p + k + 4), m1);
        m2 = _mm_max_ps(_mm_loadu_ps(p + k + 8), m2);
        m3 = _mm_max_ps(_mm_loadu_ps(p + k + 12), m3);
    }
    m0 = _mm_max_ps(_mm_max_ps(m0, m1), _mm_max_ps(m2, m3));
    float lanes[4];
    _mm_storeu_ps(lanes, m0);
    m = max_from(lanes, 0, 4, m);
    return k;
}
#endif

#ifdef CV_AVX_PATHS
__attribute__((target("avx"))) int max_avx(const float* p, int n, float& m) {
    __m256 m0 = _mm256_set1_ps(-INFINITY), m1 = m0;
    int k = 0;
    for (; k + 16 <= n; k += 16) {
        m0 = _mm256_max_ps(_mm256_loadu_ps(p + k), m0);
        m1 = _mm256_max_ps(_mm256_loadu_ps(p + k + 8), m1);
    }
    m0 = _mm256_max_ps(m0, m1);
    float lanes[8];
    _mm256_storeu_ps(lanes, m0);
    m = max_from(lanes, 0, 8, m);
    return k;
}
#endif

}  // namespace

float max_value(const float* p, int n) {
    float m = -INFINITY;
    int k = 0;
    [[maybe_unused]] const kernel_path path = active_kernel_path();
#ifdef CV_AVX_PATHS
    if (path == kernel_path::avx && n >= 16) k = max_avx(p, n, m);
#endif
#ifdef __SSE2__
    if (path == kernel_path::sse2 && n >= 16) k = max_sse2(p, n, m);
#endif
    return max_from(p, k, n, m);
}

float max_value_plain(const float* p, int n) { return max_from(p, 0, n, -INFINITY); }

// ---- turn add -----------------------------------------------------------

namespace {

void add_turn_from(float* __restrict prof, const float* __restrict src, long j, long n) {
    for (; j < n; j++) prof[j] = prof[j] + src[j];
}

#ifdef __SSE2__
long add_turn_sse2(float* __restrict prof, const float* __restrict src, long j, long n) {
    for (; j + 8 <= n; j += 8) {
        __m128 a0 = _mm_loadu_ps(prof + j), a1 = _mm_loadu_ps(prof + j + 4);
        a0 = _mm_add_ps(a0, _mm_loadu_ps(src + j));
        a1 = _mm_add_ps(a1, _mm_loadu_ps(src + j + 4));
        _mm_storeu_ps(prof + j, a0);
        _mm_storeu_ps(prof + j + 4, a1);
    }
    return j;
}
#endif

#ifdef CV_AVX_PATHS
__attribute__((target("avx"))) long add_turn_avx(float* __restrict prof, const float* __restrict src,
                                                 long n) {
    long j = 0;
    for (; j + 16 <= n; j += 16) {
        _mm256_storeu_ps(prof + j, _mm256_add_ps(_mm256_loadu_ps(prof + j), _mm256_loadu_ps(src + j)));
        _mm256_storeu_ps(prof + j + 8,
                         _mm256_add_ps(_mm256_loadu_ps(prof + j + 8), _mm256_loadu_ps(src + j + 8)));
    }
    return j;
}
#endif

}  // namespace

void add_turn(float* __restrict prof, const float* __restrict src, long n) {
    long j = 0;
    [[maybe_unused]] const kernel_path path = active_kernel_path();
#ifdef CV_AVX_PATHS
    if (path == kernel_path::avx) j = add_turn_avx(prof, src, n);
#endif
#ifdef __SSE2__
    if (path != kernel_path::scalar) j = add_turn_sse2(prof, src, j, n);
#endif
    add_turn_from(prof, src, j, n);
}

void add_turn_plain(float* prof, const float* src, long n) { add_turn_from(prof, src, 0, n); }

// ---- high-pass gain -----------------------------------------------------
// No AVX body: the avx path runs the SSE2 one.

namespace {

void apply_gain_from(float* __restrict x, const float* __restrict g, int i, int n) {
    for (; i < n; ++i) {
        x[2 * i] *= g[i];
        x[2 * i + 1] *= g[i];
    }
}

#ifdef __SSE2__
int apply_gain_sse2(float* __restrict x, const float* __restrict g, int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 h = _mm_loadu_ps(g + i);
        const __m128 lo = _mm_unpacklo_ps(h, h);  // h0 h0 h1 h1
        const __m128 hi = _mm_unpackhi_ps(h, h);  // h2 h2 h3 h3
        _mm_storeu_ps(x + 2 * i, _mm_mul_ps(_mm_loadu_ps(x + 2 * i), lo));
        _mm_storeu_ps(x + 2 * i + 4, _mm_mul_ps(_mm_loadu_ps(x + 2 * i + 4), hi));
    }
    return i;
}
#endif

}  // namespace

void apply_gain(float* __restrict x, const float* __restrict gain, int n) {
    int i = 0;
#ifdef __SSE2__
    if (active_kernel_path() != kernel_path::scalar) i = apply_gain_sse2(x, gain, n);
#endif
    apply_gain_from(x, gain, i, n);
}

void apply_gain_plain(float* x, const float* gain, int n) { apply_gain_from(x, gain, 0, n); }
