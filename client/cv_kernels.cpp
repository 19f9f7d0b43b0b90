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
// AVX-512F brings fused multiply-adds of its own, which the compiler would
// form from a product and a sum: its bodies keep every product rounded.
#define CV_AVX512 __attribute__((target("avx512f"), optimize("fp-contract=off")))
#endif

kernel_path kernel_path_cap = kernel_path::avx512;

namespace {

kernel_path processor_path() {
#ifdef CV_AVX_PATHS
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    if (avx512) return kernel_path::avx512;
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
#define CV_CHIRP_STEP(V, P)                                                             \
    do {                                                                                \
        const V xv = P##_loadu_ps(x + 2 * i), cv = P##_loadu_ps(c + 2 * i);             \
        const V a = P##_mul_ps(P##_shuffle_ps(xv, xv, _MM_SHUFFLE(2, 2, 0, 0)), cv);    \
        const V b = P##_mul_ps(P##_shuffle_ps(xv, xv, _MM_SHUFFLE(3, 3, 1, 1)),         \
                               P##_shuffle_ps(cv, cv, _MM_SHUFFLE(2, 3, 0, 1)));        \
        if (plus) P##_storeu_ps(plus + 2 * i, P##_add_ps(a, P##_xor_ps(b, neg_even)));  \
        if (minus) P##_storeu_ps(minus + 2 * i, P##_add_ps(P##_xor_ps(a, neg_odd), b)); \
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
// The chirp row is read once per data chunk, and 4 KiB ahead of its use it
// is fetched with the non-temporal hint: the row passes through the
// first-level cache without pushing the spectrum, the products and the
// transform's tables out of the second, where the transform that follows
// finds them. A prefetch past the row's end is harmless.
inline void prefetch_chirp(const float* c) {
    _mm_prefetch(reinterpret_cast<const char*>(c + 1024), _MM_HINT_NTA);
}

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
    for (; i + 4 <= n; i += 4) {
        if (i % 8 == 0) prefetch_chirp(c + 2 * i);
        CV_CHIRP_STEP(__m256, _mm256);
    }
    return i;
}

// The sign flips of the AVX step as integer masks: AVX-512F has no float xor.
CV_AVX512 inline __m512 flip_signs(__m512 v, __m512i mask) {
    return _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(v), mask));
}

CV_AVX512 int chirp_multiply_avx512(const float* __restrict x, const float* __restrict c,
                                    float* __restrict plus, float* __restrict minus, int n) {
    const __m512i neg_even = _mm512_set4_epi32(0, INT32_MIN, 0, INT32_MIN);
    const __m512i neg_odd = _mm512_set4_epi32(INT32_MIN, 0, INT32_MIN, 0);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        prefetch_chirp(c + 2 * i);
        const __m512 xv = _mm512_loadu_ps(x + 2 * i), cv = _mm512_loadu_ps(c + 2 * i);
        const __m512 a = _mm512_mul_ps(_mm512_shuffle_ps(xv, xv, _MM_SHUFFLE(2, 2, 0, 0)), cv);
        const __m512 b = _mm512_mul_ps(_mm512_shuffle_ps(xv, xv, _MM_SHUFFLE(3, 3, 1, 1)),
                                       _mm512_shuffle_ps(cv, cv, _MM_SHUFFLE(2, 3, 0, 1)));
        if (plus) _mm512_storeu_ps(plus + 2 * i, _mm512_add_ps(a, flip_signs(b, neg_even)));
        if (minus) _mm512_storeu_ps(minus + 2 * i, _mm512_add_ps(flip_signs(a, neg_odd), b));
    }
    return i;
}

// a0+a1, a2+a3, ..., b14+b15: the sums of adjacent pairs of thirty-two
// values, the even members picked by one permute and the odd by another.
CV_AVX512 inline __m512 adjacent_sums512(__m512 a, __m512 b) {
    const __m512i even = _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
    const __m512i odd = _mm512_set_epi32(31, 29, 27, 25, 23, 21, 19, 17, 15, 13, 11, 9, 7, 5, 3, 1);
    return _mm512_add_ps(_mm512_permutex2var_ps(a, even, b), _mm512_permutex2var_ps(a, odd, b));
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
    if (path == kernel_path::avx512) i = chirp_multiply_avx512(x, c, plus, minus, n);
    if (path >= kernel_path::avx)
        i += chirp_multiply_avx(x + 2 * i, c + 2 * i, plus ? plus + 2 * i : nullptr,
                                minus ? minus + 2 * i : nullptr, n - i);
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

template <bool scale_by_inverse>
CV_AVX512 int power_avx512(const float* __restrict y, float* __restrict p, int n, float norm) {
    const __m512 sv = _mm512_set1_ps(1.0f / norm), nv = _mm512_set1_ps(norm);
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 a = _mm512_loadu_ps(y + 2 * i);
        const __m512 b = _mm512_loadu_ps(y + 2 * i + 16);
        const __m512 sum = adjacent_sums512(_mm512_mul_ps(a, a), _mm512_mul_ps(b, b));
        _mm512_storeu_ps(p + i, scale_by_inverse ? _mm512_mul_ps(sum, sv) : _mm512_div_ps(sum, nv));
    }
    return i;
}
#endif

template <bool scale_by_inverse>
void power_paths([[maybe_unused]] kernel_path path, const float* __restrict y, float* __restrict p, int n,
                 float norm) {
    int i = 0;
#ifdef CV_AVX_PATHS
    if (path == kernel_path::avx512) i = power_avx512<scale_by_inverse>(y, p, n, norm);
    if (path >= kernel_path::avx) i += power_avx<scale_by_inverse>(y + 2 * i, p + i, n - i, norm);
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

void power_on(kernel_path path, bool by_inverse, const float* __restrict y, float* __restrict p, int n,
              float norm) {
    if (by_inverse)
        power_paths<true>(path, y, p, n, norm);
    else
        power_paths<false>(path, y, p, n, norm);
}

}  // namespace

void power_spectrum(const float* __restrict y, float* __restrict p, int n, float norm) {
    power_on(active_kernel_path(), is_power_of_two(norm), y, p, n, norm);
}

void power_spectrum_plain(const float* y, float* p, int n, float norm) {
    if (is_power_of_two(norm))
        power_from<true>(y, p, 0, n, norm);
    else
        power_from<false>(y, p, 0, n, norm);
}

// ---- pair sums ----------------------------------------------------------
// out[k] = in[2k] + in[2k+1]. Each store lands below every input a later
// step reads, so in place (out == in) is safe on every path.

namespace {

void pair_sums_from(const float* in, float* out, int k, int half) {
    for (; k < half; ++k) out[k] = in[2 * k] + in[2 * k + 1];
}

#ifdef __SSE2__
// Four sums from eight inputs: the even and odd lanes, added.
int pair_sums_sse2(const float* in, float* out, int k, int half) {
    for (; k + 4 <= half; k += 4) {
        const __m128 a = _mm_loadu_ps(in + 2 * k);
        const __m128 b = _mm_loadu_ps(in + 2 * k + 4);
        const __m128 even = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 odd = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        _mm_storeu_ps(out + k, _mm_add_ps(even, odd));
    }
    return k;
}
#endif

#ifdef CV_AVX_PATHS
__attribute__((target("avx"))) int pair_sums_avx(const float* in, float* out, int k, int half) {
    for (; k + 8 <= half; k += 8)
        _mm256_storeu_ps(out + k,
                         adjacent_sums(_mm256_loadu_ps(in + 2 * k), _mm256_loadu_ps(in + 2 * k + 8)));
    return k;
}

CV_AVX512 int pair_sums_avx512(const float* in, float* out, int half) {
    int k = 0;
    for (; k + 16 <= half; k += 16)
        _mm512_storeu_ps(out + k,
                         adjacent_sums512(_mm512_loadu_ps(in + 2 * k), _mm512_loadu_ps(in + 2 * k + 16)));
    return k;
}
#endif

void pair_sums([[maybe_unused]] kernel_path path, const float* in, float* out, int half) {
    int k = 0;
#ifdef CV_AVX_PATHS
    if (path == kernel_path::avx512) k = pair_sums_avx512(in, out, half);
    if (path >= kernel_path::avx) k = pair_sums_avx(in, out, k, half);
#endif
#ifdef __SSE2__
    if (path != kernel_path::scalar) k = pair_sums_sse2(in, out, k, half);
#endif
    pair_sums_from(in, out, k, half);
}

}  // namespace

void coadd_pairs(float* series, int n) { pair_sums(active_kernel_path(), series, series, n / 2); }

void coadd_pairs_plain(float* series, int n) { pair_sums_from(series, series, 0, n / 2); }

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

float max_on([[maybe_unused]] kernel_path path, const float* p, int n) {
    float m = -INFINITY;
    int k = 0;
#ifdef CV_AVX_PATHS
    if (path >= kernel_path::avx && n >= 16) k = max_avx(p, n, m);
#endif
#ifdef __SSE2__
    if (path == kernel_path::sse2 && n >= 16) k = max_sse2(p, n, m);
#endif
    return max_from(p, k, n, m);
}

}  // namespace

float max_value(const float* p, int n) { return max_on(active_kernel_path(), p, n); }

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
    if (path >= kernel_path::avx) j = add_turn_avx(prof, src, n);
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

// ---- the levels of one DM trial ------------------------------------------
// Tiles of LEVEL_TILE level-0 values: a tile's powers (8 KiB of input) and
// all its levels stay in the first-level cache from the power to the last
// pair sum, where level by level each pass would go out to the second.
// Every value gets the operations of its own kernel, so the bits are those
// of power_spectrum, coadd_pairs and max_value one after the other.

namespace {

constexpr int LEVEL_TILE = 1024;

int run_count(int n) { return (n + SCAN_BLOCK - 1) / SCAN_BLOCK; }

// Maxima of level s's runs first .. of its n values.
void run_maxima(kernel_path path, const float* v, float* maxima, int first, int n) {
    for (int r = first; r * SCAN_BLOCK < n; ++r) {
        const int len = n - r * SCAN_BLOCK < SCAN_BLOCK ? n - r * SCAN_BLOCK : SCAN_BLOCK;
        maxima[r] = max_on(path, v + r * SCAN_BLOCK, len);
    }
}

}  // namespace

#ifdef CV_AVX_PATHS
// The values of one run (or a shorter stretch) of a level, sixteen at a
// time, with their maximum taken from the registers on the way: the power
// of y's complex values (in null) or the pair sums of in.
template <bool by_inverse>
CV_AVX512 __m512 level_values_avx512(const float* y, const float* in, float* out, int len, float norm) {
    const __m512 sv = _mm512_set1_ps(1.0f / norm), nv = _mm512_set1_ps(norm);
    __m512 m = _mm512_set1_ps(-INFINITY);
    for (int k = 0; k + 16 <= len; k += 16) {
        __m512 v;
        if (in) {
            v = adjacent_sums512(_mm512_loadu_ps(in + 2 * k), _mm512_loadu_ps(in + 2 * k + 16));
        } else {
            const __m512 a = _mm512_loadu_ps(y + 2 * k), b = _mm512_loadu_ps(y + 2 * k + 16);
            const __m512 sum = adjacent_sums512(_mm512_mul_ps(a, a), _mm512_mul_ps(b, b));
            v = by_inverse ? _mm512_mul_ps(sum, sv) : _mm512_div_ps(sum, nv);
        }
        _mm512_storeu_ps(out + k, v);
        // A NaN value leaves m as it is. (The masked form: the plain one
        // trips a false uninitialised warning under this target.)
        m = _mm512_mask_max_ps(m, 0xffff, v, m);
    }
    return m;
}

// One tile on the AVX-512 path: level 0 and every level of at least
// sixteen values in the tile, with the maxima of the runs that lie in it;
// returns the first level left to the generic rest.
template <bool by_inverse>
CV_AVX512 int tile_avx512(const float* y, float norm, const series_levels& L, int a, int tile, int s) {
    for (; s < L.count && (tile >> s) >= 16; ++s) {
        const int len = tile >> s, at = a >> s;
        const float* in = s > 0 ? L.values[s - 1] + 2 * at : nullptr;
        float* out = L.values[s] + at;
        if (len % SCAN_BLOCK != 0) {
            level_values_avx512<by_inverse>(y, in, out, len, norm);
            continue;
        }
        for (int r = 0; r < len; r += SCAN_BLOCK) {
            const __m512 m = level_values_avx512<by_inverse>(y + 2 * r, in ? in + 2 * r : nullptr, out + r,
                                                             SCAN_BLOCK, norm);
            float lanes[16];
            _mm512_storeu_ps(lanes, m);
            L.maxima[s][(at + r) / SCAN_BLOCK] = max_from(lanes, 0, 16, -INFINITY);
        }
    }
    return s;
}
#endif

long series_levels::storage_floats(int n0, int count) {
    if (count > SERIES_LEVELS_MAX) count = SERIES_LEVELS_MAX;
    long floats = 0;
    for (int s = 0; s < count; ++s) {
        const int n = n0 > 0 ? n0 >> s : 0;
        floats += (s > 0 ? n : 0) + run_count(n);
    }
    return floats;
}

void series_levels::place(float* level0, float* rest, int n0, int cnt) {
    count = cnt < SERIES_LEVELS_MAX ? (cnt > 0 ? cnt : 0) : SERIES_LEVELS_MAX;
    for (int s = 0; s < count; ++s) {
        n[s] = n0 > 0 ? n0 >> s : 0;
        if (s == 0) {
            values[s] = level0;
        } else {
            values[s] = rest;
            rest += n[s];
        }
        maxima[s] = rest;
        rest += run_count(n[s]);
    }
}

namespace {

// power_levels, or with y null levels_of_power.
void levels_pass(const float* __restrict y, float norm, const series_levels& L) {
    if (L.count <= 0) return;
    const kernel_path path = active_kernel_path();
    const bool by_inverse = is_power_of_two(norm);
    const int tiles = L.n[0] / LEVEL_TILE;
    for (int t = 0; t < tiles; ++t) {
        const int a = t * LEVEL_TILE;
        int s = 0;
        if (!y) {
            run_maxima(path, L.values[0] + a, L.maxima[0] + a / SCAN_BLOCK, 0, LEVEL_TILE);
            s = 1;
        }
#ifdef CV_AVX_PATHS
        if (path == kernel_path::avx512) {
            const float* ya = y ? y + 2 * a : nullptr;
            s = by_inverse ? tile_avx512<true>(ya, norm, L, a, LEVEL_TILE, s)
                           : tile_avx512<false>(ya, norm, L, a, LEVEL_TILE, s);
        }
#endif
        if (s == 0) {
            s = 1;
            power_on(path, by_inverse, y + 2 * a, L.values[0] + a, LEVEL_TILE, norm);
            run_maxima(path, L.values[0] + a, L.maxima[0] + a / SCAN_BLOCK, 0, LEVEL_TILE);
        }
        for (; s < L.count && (LEVEL_TILE >> s) > 0; ++s) {
            const int len = LEVEL_TILE >> s, at = a >> s;
            pair_sums(path, L.values[s - 1] + 2 * at, L.values[s] + at, len);
            if (len % SCAN_BLOCK == 0)
                run_maxima(path, L.values[s] + at, L.maxima[s] + at / SCAN_BLOCK, 0, len);
        }
    }
    // What the tiles left: the rest of each level, and the maxima of the
    // levels whose runs span tiles.
    for (int s = 0; s < L.count; ++s) {
        const int per_tile = LEVEL_TILE >> s;
        const int done = tiles * per_tile;
        if (s == 0) {
            if (y) power_on(path, by_inverse, y + 2 * done, L.values[0] + done, L.n[0] - done, norm);
        } else if (L.n[s] > done) {
            pair_sums(path, L.values[s - 1] + 2 * done, L.values[s] + done, L.n[s] - done);
        }
        const int runs_done = per_tile > 0 && per_tile % SCAN_BLOCK == 0 ? done / SCAN_BLOCK : 0;
        run_maxima(path, L.values[s], L.maxima[s], runs_done, L.n[s]);
    }
}

}  // namespace

void power_levels(const float* __restrict y, float norm, const series_levels& L) { levels_pass(y, norm, L); }

void levels_of_power(const series_levels& L) { levels_pass(nullptr, 1.0f, L); }

void power_levels_plain(const float* y, float norm, const series_levels& L) {
    if (L.count <= 0) return;
    power_spectrum_plain(y, L.values[0], L.n[0], norm);
    for (int s = 1; s < L.count; ++s) pair_sums_from(L.values[s - 1], L.values[s], 0, L.n[s]);
    for (int s = 0; s < L.count; ++s) run_maxima(kernel_path::scalar, L.values[s], L.maxima[s], 0, L.n[s]);
}
