// The last step of a DM trial's inverse transform, split as 16 x m: FFTW
// transforms the 16 rows (each row holds every 16th bin of the product and
// fits the first-level cache), and this step twiddles the rows' outputs,
// combines them with a 16-point transform and gives straight away the
// power of the kept half, the only part the search reads. The whole
// 32768-point transform goes out to the second-level cache at every pass;
// split so, the product makes one trip there and back.
//
// One text for every path: GCC's vector types of 16, 8 and 4 lanes (and a
// plain float for the scalar path and the tails) run the same operations
// per lane in the same order, and this file is compiled without contracted
// multiply-adds, so every path gives the scalar path's bits.
#include <cmath>
#include <cstring>

#include "cv_kernels.h"

// The vector helpers are always inlined into the paths' own functions: no
// vector crosses a call, so no calling convention is at stake.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

#define CV_INLINE static inline __attribute__((always_inline))

typedef float v4 __attribute__((vector_size(16)));
typedef float v8 __attribute__((vector_size(32)));
typedef float v16 __attribute__((vector_size(64)));

template <class V>
struct cpx {
    V r, i;
};

template <class V>
CV_INLINE V load(const float* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
CV_INLINE void store(float* p, V v) {
    std::memcpy(p, &v, sizeof v);
}

// Complex values at z (re, im pairs), one per lane: real parts and
// imaginary parts apart.
CV_INLINE cpx<float> split(const float* z, float) { return {z[0], z[1]}; }
CV_INLINE cpx<v4> split(const float* z, v4) {
    const v4 a = load<v4>(z), b = load<v4>(z + 4);
    return {__builtin_shufflevector(a, b, 0, 2, 4, 6), __builtin_shufflevector(a, b, 1, 3, 5, 7)};
}
CV_INLINE cpx<v8> split(const float* z, v8) {
    const v8 a = load<v8>(z), b = load<v8>(z + 8);
    return {__builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14),
            __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15)};
}
CV_INLINE cpx<v16> split(const float* z, v16) {
    const v16 a = load<v16>(z), b = load<v16>(z + 16);
    return {__builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30),
            __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31)};
}

template <class V>
CV_INLINE cpx<V> add(cpx<V> a, cpx<V> b) {
    return {a.r + b.r, a.i + b.i};
}
template <class V>
CV_INLINE cpx<V> sub(cpx<V> a, cpx<V> b) {
    return {a.r - b.r, a.i - b.i};
}
// a * w for w per lane.
template <class V>
CV_INLINE cpx<V> mul(cpx<V> a, V wr, V wi) {
    return {a.r * wr - a.i * wi, a.r * wi + a.i * wr};
}
// a * (wr + i wi) for one constant.
template <class V>
CV_INLINE cpx<V> mulc(cpx<V> a, float wr, float wi) {
    return {a.r * wr - a.i * wi, a.r * wi + a.i * wr};
}
template <class V>
CV_INLINE cpx<V> times_i(cpx<V> a) {
    return {-a.i, a.r};
}

constexpr float HALF_SQRT2 = 0.70710678118654752f;

// In place, b[m] = sum_j b[j] e^{2 pi i m j / 4}.
template <class V>
CV_INLINE void dft4(cpx<V>& b0, cpx<V>& b1, cpx<V>& b2, cpx<V>& b3) {
    const cpx<V> s02 = add(b0, b2), d02 = sub(b0, b2), s13 = add(b1, b3), d13 = times_i(sub(b1, b3));
    b0 = add(s02, s13);
    b2 = sub(s02, s13);
    b1 = add(d02, d13);
    b3 = sub(d02, d13);
}

// In place, b[m] = sum_j b[j] e^{2 pi i m j / 8}: two 4-point transforms
// and their combination; e^{i pi / 4} and e^{3 i pi / 4} as one product
// with 1/sqrt(2) each.
template <class V>
CV_INLINE void dft8(cpx<V>* b) {
    cpx<V> e0 = b[0], e1 = b[2], e2 = b[4], e3 = b[6];
    cpx<V> o0 = b[1], o1 = b[3], o2 = b[5], o3 = b[7];
    dft4(e0, e1, e2, e3);
    dft4(o0, o1, o2, o3);
    o1 = {(o1.r - o1.i) * HALF_SQRT2, (o1.r + o1.i) * HALF_SQRT2};
    o2 = times_i(o2);
    o3 = {(o3.r + o3.i) * -HALF_SQRT2, (o3.r - o3.i) * HALF_SQRT2};
    b[0] = add(e0, o0);
    b[4] = sub(e0, o0);
    b[1] = add(e1, o1);
    b[5] = sub(e1, o1);
    b[2] = add(e2, o2);
    b[6] = sub(e2, o2);
    b[3] = add(e3, o3);
    b[7] = sub(e3, o3);
}

// e^{2 pi i n / 16} for n < 8, rounded once from double precision.
struct sixteenth_roots {
    float r[8], i[8];
    sixteenth_roots() {
        for (int n = 0; n < 8; ++n) {
            r[n] = static_cast<float>(std::cos(2.0 * M_PI * n / 16.0));
            i[n] = static_cast<float>(std::sin(2.0 * M_PI * n / 16.0));
        }
    }
};
const sixteenth_roots roots;

// The outputs of columns c .. c + lanes - 1 (one lane each): column c of
// row k twiddled by e^{2 pi i c k / (16 m)}, the 16-point transform over k,
// and the power of its first eight outputs, which are values c + j m of the
// whole transform.
// The twiddle of column c and row k, e^{2 pi i c k / (16 m)}, as the
// product of two rounded roots: that of the column's group of sixteen,
// c - c % 16 (a pair per group and row, 15 KiB at m 2048), and that of its
// place in the group (a vector per row). The table of every column and row
// would be 240 KiB, pushed out of the second-level cache by the products
// and read back at every trial.
template <class V>
CV_INLINE cpx<V> twiddle(const float* tw, int m, int k, int c) {
    const float* group = tw + 2L * ((c / 16) * (ROWS - 1) + (k - 1));
    const float* place = tw + 2L * (ROWS - 1) * (m / 16) + 2L * 16 * (k - 1) + (c % 16);
    const cpx<V> p = {load<V>(place), load<V>(place + 16)};
    return mulc(p, group[0], group[1]);
}

// The outputs of columns c .. c + lanes - 1 (one lane each): column c of
// row k twiddled by e^{2 pi i c k / (16 m)}, the 16-point transform over k,
// and the power of its first eight outputs, which are values c + j m of the
// whole transform.
template <class V, bool by_inverse>
CV_INLINE void column_block(const float* z, long stride, int m, const float* tw, float norm, float* p, int c) {
    const float scale = 1.0f / norm;
    const V none = V{} + 0.0f;
    cpx<V> e[8], o[8];
    for (int j = 0; j < 8; ++j) {
        const int k = 2 * j;
        const cpx<V> a = split(z + 2 * (k * stride + c), none);
        if (k == 0) {
            e[j] = a;
            continue;
        }
        const cpx<V> w = twiddle<V>(tw, m, k, c);
        e[j] = mul(a, w.r, w.i);
    }
    dft8(e);
    for (int j = 0; j < 8; ++j) {
        const int k = 2 * j + 1;
        const cpx<V> w = twiddle<V>(tw, m, k, c);
        o[j] = mul(split(z + 2 * (k * stride + c), none), w.r, w.i);
    }
    dft8(o);
    for (int j = 0; j < 8; ++j) {
        cpx<V> t = o[j];
        if (j == 4)
            t = times_i(t);
        else if (j != 0)
            t = mulc(t, roots.r[j], roots.i[j]);
        const cpx<V> x = add(e[j], t);
        const V sum = x.r * x.r + x.i * x.i;
        store(p + static_cast<long>(j) * m + c, by_inverse ? sum * scale : sum / norm);
    }
}

template <class V, bool by_inverse>
CV_INLINE int columns(const float* z, long stride, int m, const float* tw, float norm, float* p, int c) {
    constexpr int lanes = sizeof(V) / sizeof(float);
    for (; c + lanes <= m; c += lanes) column_block<V, by_inverse>(z, stride, m, tw, norm, p, c);
    return c;
}

template <bool by_inverse>
void columns_scalar(const float* z, long stride, int m, const float* tw, float norm, float* p, int c) {
    columns<float, by_inverse>(z, stride, m, tw, norm, p, c);
}

template <bool by_inverse>
int columns_sse2(const float* z, long stride, int m, const float* tw, float norm, float* p) {
    return columns<v4, by_inverse>(z, stride, m, tw, norm, p, 0);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define CV_ROWS_AVX 1
template <bool by_inverse>
__attribute__((target("avx"))) int columns_avx(const float* z, long stride, int m, const float* tw, float norm,
                                               float* p) {
    return columns<v8, by_inverse>(z, stride, m, tw, norm, p, 0);
}

template <bool by_inverse>
__attribute__((target("avx512f"))) int columns_avx512(const float* z, long stride, int m, const float* tw,
                                                      float norm, float* p) {
    return columns<v16, by_inverse>(z, stride, m, tw, norm, p, 0);
}
#endif

template <bool by_inverse>
void rows_power_on(kernel_path path, const float* z, long stride, int m, const float* tw, float norm, float* p) {
    int c = 0;
#ifdef CV_ROWS_AVX
    if (path == kernel_path::avx512) c = columns_avx512<by_inverse>(z, stride, m, tw, norm, p);
    if (path == kernel_path::avx) c = columns_avx<by_inverse>(z, stride, m, tw, norm, p);
#endif
    if (path == kernel_path::sse2) c = columns_sse2<by_inverse>(z, stride, m, tw, norm, p);
    columns_scalar<by_inverse>(z, stride, m, tw, norm, p, c);
}

bool exact_inverse(float norm) {
    int e;
    return std::frexp(norm, &e) == 0.5f;
}

}  // namespace

void rows_twiddles(int m, float* tw) {
    const double n = 16.0 * m;
    const auto root = [n](long turns, float* at) {
        const double a = 2.0 * M_PI * static_cast<double>(turns) / n;
        at[0] = static_cast<float>(std::cos(a));
        at[1] = static_cast<float>(std::sin(a));
    };
    for (int g = 0; g < m / 16; ++g)
        for (int k = 1; k < ROWS; ++k) root(16L * g * k, tw + 2L * (g * (ROWS - 1) + (k - 1)));
    float* place = tw + 2L * (ROWS - 1) * (m / 16);
    for (int k = 1; k < ROWS; ++k)
        for (int b = 0; b < 16; ++b) {
            float v[2];
            root(static_cast<long>(b) * k, v);
            place[2L * 16 * (k - 1) + b] = v[0];
            place[2L * 16 * (k - 1) + 16 + b] = v[1];
        }
}

void rows_power(const float* z, long stride, int m, const float* tw, float norm, float* p) {
    const kernel_path path = active_kernel_path();
    if (exact_inverse(norm))
        rows_power_on<true>(path, z, stride, m, tw, norm, p);
    else
        rows_power_on<false>(path, z, stride, m, tw, norm, p);
}

void rows_power_plain(const float* z, long stride, int m, const float* tw, float norm, float* p) {
    if (exact_inverse(norm))
        columns_scalar<true>(z, stride, m, tw, norm, p, 0);
    else
        columns_scalar<false>(z, stride, m, tw, norm, p, 0);
}
