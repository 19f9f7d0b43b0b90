// Detection thresholds and the fast folding search over one fold buffer.
#include "cv_fold.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cv_client.h"
#include "cv_exit.h"
#include "cv_kernels.h"
#include "cv_options.h"
#include "cv_platform.h"
#include "cv_progress.h"
#include "cv_pulse.h"
#include "cv_signals.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define CV_FOLD_AVX 1
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The step from one base frequency to the next.
inline float next_base_freq(float f, float step) {
    const float next = f * (1.0f + step);
    // A buffer too long for a float step would never leave the octave.
    return next > f ? next : std::nextafter(f, INFINITY);
}

int trunc_to_int(double v) {
    if (v != v) return 0;
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int>(v);
}

}  // namespace

std::string lcgf_file_name(int dm_chunk) { return "max_thresh_x_for_dm_chunk_" + std::to_string(dm_chunk); }

void build_lcgf_bounds(std::vector<int>& bounds, float min_freq, int size) {
    bounds.clear();
    const double E = static_cast<double>(size) * size;
    const double mf = min_freq;
    const double g = std::trunc(E / mf / 240);
    double sum = 0;
    for (int i = trunc_to_int(mf); i <= size - 1; i++) {
        const float h = static_cast<float>(i);
        const long l = static_cast<long>(h / mf);
        const int c = l >= 2 ? floor_log2(l) : 0;
        const double m = std::trunc((c + 1) * E / (static_cast<double>(h) * h));
        sum += m;
        if (sum >= g) {
            bounds.push_back(i);
            sum = 0;
        }
    }
    bounds.push_back(size - 1);
}

void fold_profile_plain(const float* buf, long base, long end, float p, int nbins, int nturns, float* prof) {
    for (int j = 0; j < nbins; j++) prof[j] = 0.0f;
    for (int j = 0; j < nbins; j++)
        for (int t = 0; t < nturns; t++) {
            const long idx = static_cast<long>(t * static_cast<double>(p) + 0.5 + j) + base;
            if (idx < end) prof[j] = prof[j] + buf[idx];
        }
}

// ---- folding ------------------------------------------------------------
// t * p + 0.5 + j is exact in double (p has 24 significant bits), so the
// index of bin j in turn t is the turn's start plus j. The folds of a group
// of up to four jobs run block by block of bins: a block's sums stay in
// registers over a run of turns, and the jobs' loads of one turn (nearly
// the same samples, neighbouring frequencies) share their cache lines. Per
// bin the turns are still added one by one in turn order, so every path
// gives the bits of the plain fold.

namespace {

constexpr int kGroup = 4;    // jobs folded side by side
constexpr int kRegs = 3;     // vectors per job in a block
constexpr int kTurns = 128;  // turns whose starts are held at a time
constexpr int kMaxRegs = 6;  // the most vectors per job in a block, any path

// One group's run of turns.
struct fold_group {
    const float* buf;         // the sub-buffer's first sample
    long size;                // samples of buf that belong to the fold
    int off[kGroup][kTurns];  // start in buf of each turn of the run
    int nt[kGroup];           // turns of each job in the run
    float* prof[kGroup];
    // Every job's turn starts at most 16 samples after the last job's
    // (lower frequencies, longer periods), over the whole run.
    bool close;
};

// Block [j0, j0 + width) of every job of the group, turns [0, turns) of
// the run, each turn's loads inside the buffer; valid[k] bins of job k's
// block are its own (the rest of the lanes are summed and dropped).
using block_fn = void (*)(const fold_group& g, int turns, long j0, const int* valid);

template <int K, int W>
void fold_block_scalar(const fold_group& g, int turns, long j0, const int* valid) {
    float a[K][W];
    for (int k = 0; k < K; k++)
        for (int l = 0; l < W; l++) a[k][l] = l < valid[k] ? g.prof[k][j0 + l] : 0.0f;
    for (int i = 0; i < turns; i++)
        for (int k = 0; k < K; k++) {
            const float* s = g.buf + g.off[k][i] + j0;
            for (int l = 0; l < W; l++) a[k][l] = a[k][l] + s[l];
        }
    for (int k = 0; k < K; k++)
        for (int l = 0; l < valid[k] && l < W; l++) g.prof[k][j0 + l] = a[k][l];
}

// The same text for both vector widths: V the vector type, P its
// intrinsics' prefix, N its lanes.
#define CV_FOLD_BLOCK(V, P, N)                                                                        \
    V a[K][kRegs];                                                                                    \
    for (int k = 0; k < K; k++)                                                                       \
        for (int r = 0; r < kRegs; r++) {                                                             \
            const int n = valid[k] - r * (N);                                                         \
            float* const q = g.prof[k] + j0 + r * (N);                                                \
            if (n >= (N)) {                                                                           \
                a[k][r] = P##_loadu_ps(q);                                                            \
            } else {                                                                                  \
                float t[N] = {};                                                                      \
                for (int l = 0; l < n; l++) t[l] = q[l];                                              \
                a[k][r] = P##_loadu_ps(t);                                                            \
            }                                                                                         \
        }                                                                                             \
    for (int i = 0; i < turns; i++)                                                                   \
        for (int k = 0; k < K; k++) {                                                                 \
            const float* s = g.buf + g.off[k][i] + j0;                                                \
            for (int r = 0; r < kRegs; r++) a[k][r] = P##_add_ps(a[k][r], P##_loadu_ps(s + r * (N))); \
        }                                                                                             \
    for (int k = 0; k < K; k++)                                                                       \
        for (int r = 0; r < kRegs; r++) {                                                             \
            const int n = valid[k] - r * (N);                                                         \
            float* const q = g.prof[k] + j0 + r * (N);                                                \
            if (n >= (N)) {                                                                           \
                P##_storeu_ps(q, a[k][r]);                                                            \
            } else if (n > 0) {                                                                       \
                float t[N];                                                                           \
                P##_storeu_ps(t, a[k][r]);                                                            \
                for (int l = 0; l < n; l++) q[l] = t[l];                                              \
            }                                                                                         \
        }

#ifdef __SSE2__
template <int K>
void fold_block_sse2(const fold_group& g, int turns, long j0, const int* valid) {
    CV_FOLD_BLOCK(__m128, _mm, 4)
}
#endif

#ifdef CV_FOLD_AVX
template <int K>
__attribute__((target("avx"))) void fold_block_avx(const fold_group& g, int turns, long j0,
                                                   const int* valid) {
    CV_FOLD_BLOCK(__m256, _mm256, 8)
}
#endif

#undef CV_FOLD_BLOCK

#ifdef CV_FOLD_AVX
// Sixteen lanes and 32 registers: blocks of up to 6 vectors per job (as
// many as the profiles' last bins need), partial vectors by mask.
constexpr int kMaxRegs512 = 6;
// Turns between a prefetch and the loads it serves.
constexpr int kAhead = 3;

template <int K, int R>
__attribute__((target("avx512f"))) void fold_block_avx512(const fold_group& g, int turns, long j0,
                                                          const int* valid) {
    __m512 a[K][R];
    __mmask16 m[K][R];
    for (int k = 0; k < K; k++)
        for (int r = 0; r < R; r++) {
            const int n = std::clamp(valid[k] - r * 16, 0, 16);
            m[k][r] = static_cast<__mmask16>((1u << n) - 1u);
            a[k][r] = _mm512_maskz_loadu_ps(m[k][r], g.prof[k] + j0 + r * 16);
        }
    int i = 0;
    if (K > 1 && g.close) {
        // The jobs' samples of a turn lie in the last job's R + 1 vectors
        // from its start: loaded once, each job's taken out by a two-source
        // permute, where the last vector stays inside the fold.
        const __m512i iota = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
        for (; i < turns && g.off[K - 1][i] + j0 + 16 * (R + 1) <= g.size; i++) {
            const int o = g.off[K - 1][i];
            const float* s = g.buf + o + j0;
            // The turns lie a period apart, too far for the processor's own
            // prefetch: a later turn's lines are asked for now.
            const float* ahead = g.buf + g.off[K - 1][std::min(i + kAhead, turns - 1)] + j0;
            for (int r = 0; r <= R; r++)
                _mm_prefetch(reinterpret_cast<const char*>(ahead + r * 16), _MM_HINT_T0);
            __m512 v[R + 1];
            for (int r = 0; r <= R; r++) v[r] = _mm512_loadu_ps(s + r * 16);
            for (int r = 0; r < R; r++) a[K - 1][r] = _mm512_add_ps(a[K - 1][r], v[r]);
            for (int k = 0; k < K - 1; k++) {
                const __m512i idx = _mm512_add_epi32(iota, _mm512_set1_epi32(g.off[k][i] - o));
                for (int r = 0; r < R; r++)
                    a[k][r] = _mm512_add_ps(a[k][r], _mm512_permutex2var_ps(v[r], idx, v[r + 1]));
            }
        }
    }
    for (; i < turns; i++)
        for (int k = 0; k < K; k++) {
            const float* s = g.buf + g.off[k][i] + j0;
            for (int r = 0; r < R; r++) a[k][r] = _mm512_add_ps(a[k][r], _mm512_loadu_ps(s + r * 16));
        }
    for (int k = 0; k < K; k++)
        for (int r = 0; r < R; r++) _mm512_mask_storeu_ps(g.prof[k] + j0 + r * 16, m[k][r], a[k][r]);
}

bool has_avx512() {
    static const bool yes = __builtin_cpu_supports("avx512f");
    return yes;
}
#endif

// The block kernels of this path for K jobs: kernel[r] folds blocks of
// width[r] bins, r = 1 .. regs, the narrower ones for a profile's last bins.
struct block_kernels {
    int regs = 1;
    block_fn kernel[kMaxRegs + 1] = {};
    int width[kMaxRegs + 1] = {};
    // The one kernel for every r.
    void only(block_fn f, int w, int r) {
        regs = r;
        for (int i = 1; i <= r; i++) {
            kernel[i] = f;
            width[i] = w;
        }
    }
};

template <int K>
block_kernels kernels_for(kernel_path path) {
    block_kernels b;
#ifdef CV_FOLD_AVX
    // The kernels' path says how wide the folds may go (its cap narrows both).
    if (path == kernel_path::avx512 && has_avx512()) {
        b.regs = kMaxRegs512;
        b.kernel[1] = fold_block_avx512<K, 1>;
        b.kernel[2] = fold_block_avx512<K, 2>;
        b.kernel[3] = fold_block_avx512<K, 3>;
        b.kernel[4] = fold_block_avx512<K, 4>;
        b.kernel[5] = fold_block_avx512<K, 5>;
        b.kernel[6] = fold_block_avx512<K, 6>;
        for (int r = 1; r <= kMaxRegs512; r++) b.width[r] = 16 * r;
        return b;
    }
    if (path == kernel_path::avx || path == kernel_path::avx512) {
        b.only(fold_block_avx<K>, 8 * kRegs, kRegs);
        return b;
    }
#endif
#ifdef __SSE2__
    if (path != kernel_path::scalar) {
        b.only(fold_block_sse2<K>, 4 * kRegs, kRegs);
        return b;
    }
#endif
    (void)path;
    b.only(fold_block_scalar<K, 8>, 8, 1);
    return b;
}

// The kernels for count jobs (1 .. kGroup) on path, made once per pair.
const block_kernels& kernels_for(int count, kernel_path path) {
    static const auto table = [] {
        constexpr int kPaths = static_cast<int>(kernel_path::avx512) + 1;
        std::array<std::array<block_kernels, kGroup>, kPaths> t{};
        for (int p = 0; p < kPaths; p++) {
            const auto kp = static_cast<kernel_path>(p);
            t[p][0] = kernels_for<1>(kp);
            t[p][1] = kernels_for<2>(kp);
            t[p][2] = kernels_for<3>(kp);
            t[p][3] = kernels_for<4>(kp);
        }
        return t;
    }();
    return table[static_cast<int>(path)][std::clamp(count, 1, kGroup) - 1];
}

// off[i] = trunc((t0 + i) * p + 0.5) for i < n, in double as the plain
// fold computes it (every step exact or rounded the same way in a lane).
void turn_starts_from(int* off, int t0, int i, int n, double p) {
    for (; i < n; i++) off[i] = static_cast<int>((t0 + i) * p + 0.5);
}

#ifdef CV_FOLD_AVX
__attribute__((target("avx512f"))) int turn_starts_avx512(int* off, int t0, int n, double p) {
    const __m512d vp = _mm512_set1_pd(p), half = _mm512_set1_pd(0.5);
    const __m256i step = _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i t = _mm256_add_epi32(_mm256_set1_epi32(t0 + i), step);
        // The zero-masked forms: GCC 12 warns about the plain ones' undefined source.
        const __m512d x = _mm512_add_pd(_mm512_mul_pd(_mm512_maskz_cvtepi32_pd(0xff, t), vp), half);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(off + i), _mm512_maskz_cvttpd_epi32(0xff, x));
    }
    return i;
}

// True when every a[i] - b[i], i < n, lies in 0 .. 16.
__attribute__((target("avx512f"))) bool within_16_avx512(const int* a, const int* b, int n) {
    const __m512i limit = _mm512_set1_epi32(16);
    __mmask16 bad = 0;
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512i d = _mm512_sub_epi32(_mm512_loadu_si512(a + i), _mm512_loadu_si512(b + i));
        bad |= _mm512_cmpgt_epu32_mask(d, limit);
    }
    if (i < n) {
        const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1u);
        const __m512i d =
            _mm512_sub_epi32(_mm512_maskz_loadu_epi32(m, a + i), _mm512_maskz_loadu_epi32(m, b + i));
        bad |= _mm512_mask_cmpgt_epu32_mask(m, d, limit);
    }
    return bad == 0;
}
#endif

void turn_starts(int* off, int t0, int n, double p, kernel_path path) {
    int i = 0;
#ifdef CV_FOLD_AVX
    if (path == kernel_path::avx512 && has_avx512()) i = turn_starts_avx512(off, t0, n, p);
#endif
    (void)path;
    turn_starts_from(off, t0, i, n, p);
}

bool within_16(const int* a, const int* b, int n, kernel_path path) {
#ifdef CV_FOLD_AVX
    if (path == kernel_path::avx512 && has_avx512()) return within_16_avx512(a, b, n);
#endif
    (void)path;
    for (int i = 0; i < n; i++) {
        const int d = a[i] - b[i];
        if (d < 0 || d > 16) return false;
    }
    return true;
}

// Folds jobs[0 .. count-1], count <= kGroup.
void fold_jobs(const float* buf, long base, long end, const fold_job* jobs, int count, kernel_path path) {
    fold_group g;
    g.buf = buf + base;
    g.size = end - base;
    int turns = 0, bins = 0;
    for (int k = 0; k < count; k++) {
        g.prof[k] = jobs[k].prof;
        for (int j = 0; j < jobs[k].nbins; j++) jobs[k].prof[j] = 0.0f;
        turns = std::max(turns, jobs[k].nturns);
        bins = std::max(bins, jobs[k].nbins);
    }
    const block_kernels& kernels = kernels_for(count, path);
    const int lanes = kernels.width[1];
    for (int t0 = 0; t0 < turns; t0 += kTurns) {
        int common = kTurns;
        for (int k = 0; k < count; k++) {
            g.nt[k] = std::clamp(jobs[k].nturns - t0, 0, kTurns);
            common = std::min(common, g.nt[k]);
            turn_starts(g.off[k], t0, g.nt[k], jobs[k].p, path);
        }
        g.close = true;
        for (int k = 0; k + 1 < count && g.close; k++)
            g.close = within_16(g.off[k], g.off[count - 1], common, path);
        for (long j0 = 0, width = 0; j0 < bins; j0 += width) {
            const int r = static_cast<int>(std::min<long>(kernels.regs, (bins - j0 + lanes - 1) / lanes));
            width = kernels.width[r];
            int valid[kGroup];
            // Turns every job takes at the block's full width inside the
            // buffer: a prefix, as later turns start further on.
            int full = common;
            for (int k = 0; k < count; k++) {
                valid[k] = static_cast<int>(std::clamp<long>(jobs[k].nbins - j0, 0, width));
                while (full > 0 && base + g.off[k][full - 1] + j0 + width > end) full--;
            }
            kernels.kernel[r](g, full, j0, valid);
            // The rest of each job's turns, each cut at the buffer's end.
            for (int k = 0; k < count; k++) {
                for (int i = full; i < g.nt[k]; i++) {
                    const long o = base + g.off[k][i] + j0;
                    const long cnt = std::min<long>(valid[k], end - o);
                    if (cnt > 0) add_turn(g.prof[k] + j0, buf + o, cnt);
                }
            }
        }
    }
}

}  // namespace

// ---- the octaves' passes -------------------------------------------------
// Each pass over a profile also returns the largest value it wrote (-inf
// for none; NaN never wins, as max_value), so the bins' threshold tests
// need no pass of their own. The sums are the plain single additions of
// coadd_pairs and of the fold in half.

namespace {

float pairs_max_from(const float* src, float* dst, int i, int half, float m) {
    for (; i < half; i++) {
        const float v = src[2 * i] + src[2 * i + 1];
        dst[i] = v;
        if (v > m) m = v;
    }
    return m;
}

float half_max_from(float* p, int h, int i, int m_bins, float m) {
    for (; i < m_bins; i++) {
        const float v = p[i + h] + p[i];
        p[i] = v;
        if (v > m) m = v;
    }
    return m;
}

#ifdef __SSE2__
float lanes_max(__m128 v, float m) {
    float l[4];
    _mm_storeu_ps(l, v);
    for (float x : l)
        if (x > m) m = x;
    return m;
}

int pairs_max_sse2(const float* src, float* dst, int half, float& m) {
    __m128 top = _mm_set1_ps(-INFINITY);
    int i = 0;
    for (; i + 4 <= half; i += 4) {
        const __m128 a = _mm_loadu_ps(src + 2 * i), b = _mm_loadu_ps(src + 2 * i + 4);
        const __m128 v = _mm_add_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)),
                                    _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
        _mm_storeu_ps(dst + i, v);
        top = _mm_max_ps(v, top);
    }
    m = lanes_max(top, m);
    return i;
}

int half_max_sse2(float* p, int h, int m_bins, float& m) {
    __m128 top = _mm_set1_ps(-INFINITY);
    int i = 0;
    for (; i + 4 <= m_bins; i += 4) {
        const __m128 v = _mm_add_ps(_mm_loadu_ps(p + i + h), _mm_loadu_ps(p + i));
        _mm_storeu_ps(p + i, v);
        top = _mm_max_ps(v, top);
    }
    m = lanes_max(top, m);
    return i;
}
#endif

#ifdef CV_FOLD_AVX
__attribute__((target("avx"))) float lanes_max_avx(__m256 v, float m) {
    float l[8];
    _mm256_storeu_ps(l, v);
    for (float x : l)
        if (x > m) m = x;
    return m;
}

__attribute__((target("avx"))) int pairs_max_avx(const float* src, float* dst, int half, float& m) {
    __m256 top = _mm256_set1_ps(-INFINITY);
    int i = 0;
    for (; i + 8 <= half; i += 8) {
        const __m256 a = _mm256_loadu_ps(src + 2 * i), b = _mm256_loadu_ps(src + 2 * i + 8);
        const __m256 lo = _mm256_permute2f128_ps(a, b, 0x20);  // a0..a3 b0..b3
        const __m256 hi = _mm256_permute2f128_ps(a, b, 0x31);  // a4..a7 b4..b7
        const __m256 v = _mm256_add_ps(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)),
                                       _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
        _mm256_storeu_ps(dst + i, v);
        top = _mm256_max_ps(v, top);
    }
    m = lanes_max_avx(top, m);
    return i;
}

__attribute__((target("avx"))) int half_max_avx(float* p, int h, int m_bins, float& m) {
    __m256 top = _mm256_set1_ps(-INFINITY);
    int i = 0;
    for (; i + 8 <= m_bins; i += 8) {
        const __m256 v = _mm256_add_ps(_mm256_loadu_ps(p + i + h), _mm256_loadu_ps(p + i));
        _mm256_storeu_ps(p + i, v);
        top = _mm256_max_ps(v, top);
    }
    m = lanes_max_avx(top, m);
    return i;
}
#endif

#ifdef CV_FOLD_AVX
// Sixteen sums a step and the last, shorter step by mask, so a profile's
// few bins need no scalar loop; the lanes' maxima are reduced without a
// branch. max(v, top) keeps top where v is NaN, so NaN never wins.
inline __mmask16 first_lanes(int n) {
    if (n <= 0) return 0;
    return n >= 16 ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1u << n) - 1u);
}

// The largest lane, by halving (no lane is NaN). The masked forms: the
// plain ones trip a false uninitialised warning under this target.
__attribute__((target("avx512f"))) inline float lanes_max_avx512(__m512 v) {
    constexpr __mmask16 all = 0xffff;
    v = _mm512_mask_max_ps(v, all, v, _mm512_mask_shuffle_f32x4(v, all, v, v, 0x4e));
    v = _mm512_mask_max_ps(v, all, v, _mm512_mask_shuffle_f32x4(v, all, v, v, 0xb1));
    v = _mm512_mask_max_ps(v, all, v, _mm512_mask_permute_ps(v, all, v, 0x4e));
    v = _mm512_mask_max_ps(v, all, v, _mm512_mask_permute_ps(v, all, v, 0xb1));
    return _mm512_cvtss_f32(v);
}

__attribute__((target("avx512f"))) float pairs_max_avx512(const float* src, float* dst, int half) {
    const __m512i even = _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
    const __m512i odd = _mm512_set_epi32(31, 29, 27, 25, 23, 21, 19, 17, 15, 13, 11, 9, 7, 5, 3, 1);
    __m512 top = _mm512_set1_ps(-INFINITY);
    for (int i = 0; i < half; i += 16) {
        const int n = half - i;
        const __m512 a = _mm512_maskz_loadu_ps(first_lanes(2 * n), src + 2 * i);
        const __m512 b = _mm512_maskz_loadu_ps(first_lanes(2 * n - 16), src + 2 * i + 16);
        const __m512 v = _mm512_add_ps(_mm512_permutex2var_ps(a, even, b), _mm512_permutex2var_ps(a, odd, b));
        const __mmask16 m = first_lanes(n);
        _mm512_mask_storeu_ps(dst + i, m, v);
        top = _mm512_mask_max_ps(top, m, v, top);
    }
    return lanes_max_avx512(top);
}

__attribute__((target("avx512f"))) float half_max_avx512(float* p, int h, int m_bins) {
    __m512 top = _mm512_set1_ps(-INFINITY);
    for (int i = 0; i < m_bins; i += 16) {
        const __mmask16 m = first_lanes(m_bins - i);
        const __m512 v = _mm512_add_ps(_mm512_maskz_loadu_ps(m, p + i + h), _mm512_maskz_loadu_ps(m, p + i));
        _mm512_mask_storeu_ps(p + i, m, v);
        top = _mm512_mask_max_ps(top, m, v, top);
    }
    return lanes_max_avx512(top);
}
#endif

// dst[i] = src[2i] + src[2i+1] for i < n/2, in place when dst is src: each
// store lands below every input a later step reads.
float pairs_max_on(kernel_path path, const float* src, float* dst, int n) {
    const int half = n / 2;
    float m = -INFINITY;
    int i = 0;
#ifdef CV_FOLD_AVX
    if (path == kernel_path::avx512 && has_avx512()) return half > 0 ? pairs_max_avx512(src, dst, half) : m;
    if (path == kernel_path::avx || path == kernel_path::avx512) i = pairs_max_avx(src, dst, half, m);
#endif
#ifdef __SSE2__
    if (path == kernel_path::sse2) i = pairs_max_sse2(src, dst, half, m);
#endif
    (void)path;
    return pairs_max_from(src, dst, i, half, m);
}

// p[i] = p[i + h] + p[i] for i < m_bins, where m_bins <= h + 1: a step reads
// only what no earlier step wrote.
float fold_half_max_on(kernel_path path, float* p, int h, int m_bins) {
    float m = -INFINITY;
    int i = 0;
#ifdef CV_FOLD_AVX
    if (path == kernel_path::avx512 && has_avx512()) return m_bins > 0 ? half_max_avx512(p, h, m_bins) : m;
    if (path == kernel_path::avx || path == kernel_path::avx512) i = half_max_avx(p, h, m_bins, m);
#endif
#ifdef __SSE2__
    if (path == kernel_path::sse2) i = half_max_sse2(p, h, m_bins, m);
#endif
    (void)path;
    return half_max_from(p, h, i, m_bins, m);
}

}  // namespace

float pairs_max(const float* src, float* dst, int n) {
    return pairs_max_on(active_kernel_path(), src, dst, n);
}

float fold_half_max(float* p, int h, int m_bins) {
    return fold_half_max_on(active_kernel_path(), p, h, m_bins);
}

void fold_profiles(const float* buf, long base, long end, fold_job* jobs, int count) {
    const kernel_path path = active_kernel_path();
    for (int k = 0; k < count; k += kGroup)
        fold_jobs(buf, base, end, jobs + k, std::min(kGroup, count - k), path);
}

void fold_profile(const float* buf, long base, long end, float p, int nbins, int nturns, float* prof) {
    fold_job job{p, nbins, nturns, prof};
    fold_profiles(buf, base, end, &job, 1);
}

const std::vector<int>& fold_search::build_threshold_table(state_t& st, bool is_long, double mult,
                                                           bool verbose) {
    if (verbose) {
        debug_print("In cv_fold: at Science::build_threshold_table()\n");
        fflush(stdout);
    }
    const double a = mult * (is_long ? FFA_A_LONG : FFA_A_SHORT);
    const double b = mult * (is_long ? FFA_B_LONG : FFA_B_SHORT);
    const int size = is_long ? st.fold_buf_size_long : st.fold_buf_size_short;
    const int D = is_long ? st.dm_chunk_large : st.dm_chunk_small;

    // Entries below trunc(min_freq) are never read; zero them anyway so the
    // table holds no stale values. The storage stays for the next search.
    if (size < 0 || size >= 0x7fffffff) {
        cv_fatal(exit_status::bad_header, "Error allocating the threshold table: %d entries\n", size);
    }
    try {
        table_.assign(static_cast<size_t>(size) + 1, 0);
    } catch (const std::bad_alloc&) {
        cv_fatal(exit_status::bad_header, "Error allocating the threshold table: %d entries\n", size);
    }

    st.nfb = trunc_to_int(st.min_freq);
    if (st.nfb < 0) st.nfb = 0;
    while (st.nfb <= size) {
        const int32_t K = static_cast<int32_t>(static_cast<uint32_t>(D) * static_cast<uint32_t>(st.nfb));
        progress_update(st, 0.0);
        const double v = K + std::sqrt(2.0 * K) * (st.nfb * b + a);
        table_[st.nfb] = trunc_to_int(static_cast<float>(v));
        st.nfb = st.nfb + 1;
    }
    return table_;
}

bool fold_search::begin(state_t& st, const fold_params& p) {
    p_ = p;
    path_ = active_kernel_path();
    const bool is_long = p.is_long;
    const int nsub = p.nsub;
    size_ = is_long ? st.fold_buf_size_long : st.fold_buf_size_short;
    D_ = is_long ? st.dm_chunk_large : st.dm_chunk_small;
    scale_ = is_long ? st.fold_level_large : st.fold_level_small;
    L_ = nsub > 0 ? size_ / nsub : 0;
    Lf_ = static_cast<float>(L_);
    half_ = Lf_ * 0.5f;
    step_ = nsub > 0 && size_ > 0 ? static_cast<float>(static_cast<double>(nsub) / size_) : 0.0f;
    st.num_sub_buffers = nsub;

    thresh_timer_ = Timer();
    bins_timer_ = Timer();
    sig_ = cv_signal();
    freq_count_ = subfreq_count_ = coadd_count_ = bin_count_ = pulse_count_ = 0;
    sb_count_ = 0;
    last_report_ = 0;

    thresh_timer_.start();
    if (!p.lcgf) {
        build_threshold_table(st, is_long, p.mult, p.verbose);
    } else if (p.verbose) {
        debug_print("In cv_fold: not building threshold table, writing ffa_thresh_mult file instead.\n");
        fflush(stdout);
    }
    thresh_timer_.stop();

    if (st.code_segment == SEG_SHORT_TABLE) {
        st.code_segment = SEG_SHORT_FOLD;
    } else if (st.code_segment == SEG_LONG_TABLE) {
        st.code_segment = SEG_LONG_FOLD;
    } else {
        cv_fatal(exit_status::quiet, "Error: state.code_segment is inconsistent\n");
    }

    min_freq_ = st.min_freq;
    first_n_ = trunc_to_int(st.min_freq);
    if (!(st.min_freq >= 1.0f) || first_n_ > size_ || L_ <= 0 || D_ <= 0) {
        fprintf(stderr,
                "In cv_fold: min_freq %f does not fit a fold buffer of %d samples; "
                "nothing to search.\n",
                static_cast<double>(st.min_freq), size_);
        st.sub_buffer = 0;
        st.freq = 0;
        return false;
    }
    if (p.lcgf) open_calibration(st);
    allocate(st);
    a1_ = static_cast<float>(p.mult * (is_long ? FFA_A_LONG : FFA_A_SHORT));
    b1_ = static_cast<float>(p.mult * (is_long ? FFA_B_LONG : FFA_B_SHORT));
    if (st.sub_buffer < 0) st.sub_buffer = 0;
    return true;
}

void fold_search::open_calibration(const state_t& st) {
    const std::string name = lcgf_file_name(D_);
    lcgf_file_ = platform.open_file(name.c_str(), "a");
    if (!lcgf_file_)
        fprintf(stderr, "In cv_fold: cannot open %s (%s); its statistics are not written.\n", name.c_str(),
                strerror(errno));
    if (!lcgf_ready_) {
        build_lcgf_bounds(lcgf_bounds_, st.min_freq, size_);
        lcgf_max_z_.assign(lcgf_bounds_.size(), 0.0f);
        lcgf_count_.assign(lcgf_bounds_.size(), 0);
        lcgf_ready_ = true;
    }
}

// The scratch profiles and the batch, grown only when the geometry grows.
void fold_search::allocate(const state_t& st) {
    try {
        if (prof_.size() < static_cast<size_t>(L_)) {
            prof_.assign(static_cast<size_t>(L_), 0.0f);
            work_.assign(static_cast<size_t>(L_), 0.0f);
        }
        // A profile has at most ceil(L / min_freq) bins, and never more than L.
        long stride = L_;
        if (st.min_freq > 1.0f) stride = std::min<long>(L_, static_cast<long>(std::ceil(Lf_ / st.min_freq)));
        if (stride > batch_stride_) {
            batch_store_.assign(static_cast<size_t>(FOLD_BATCH * stride), 0.0f);
            batch_stride_ = stride;
        }
    } catch (const std::bad_alloc&) {
        cv_fatal(exit_status::bad_header, "Error allocating the fast folding search's buffers: %d samples\n",
                 L_);
    }
    batch_count_ = batch_next_ = 0;
}

void fold_search::begin_sub_buffer(state_t& st) {
    sb_count_++;
    // 0 means the sub-buffer starts; a value below min_freq (or NaN) can
    // only come from a damaged state and would never leave the octave.
    if (!(st.freq >= st.min_freq)) st.freq = st.min_freq;
    base_ = static_cast<long>(st.sub_buffer) * L_;
    // Nothing past the end of this sub-buffer belongs to it.
    end_ = base_ + L_;
}

float fold_search::next_frequency(float f) const { return next_base_freq(f, step_); }

// The profile of base frequency f: taken from the batch when it holds f,
// else a new batch is folded from f on. Returns null when a profile would
// not fit the batch's stride (the caller folds it alone).
float* fold_search::batched_profile(const float* buf, float f) {
    if (batch_next_ < batch_count_ && batch_base_ == base_ && batch_freq_[batch_next_] == f)
        return batch_jobs_[batch_next_++].prof;
    batch_count_ = 0;
    batch_next_ = 0;
    batch_base_ = base_;
    const float fmax = 2 * min_freq_;
    for (float g = f; batch_count_ < FOLD_BATCH && g < fmax; g = next_base_freq(g, step_)) {
        const float p = Lf_ / g;
        int nbins = static_cast<int>(std::ceil(p));
        if (nbins > L_) nbins = L_;
        if (nbins > batch_stride_) break;
        batch_freq_[batch_count_] = g;
        batch_jobs_[batch_count_] =
            fold_job{p, nbins, static_cast<int>(g), batch_store_.data() + batch_count_ * batch_stride_};
        batch_count_++;
    }
    if (batch_count_ == 0) return nullptr;
    fold_profiles(buf, base_, end_, batch_jobs_, batch_count_);
    batch_next_ = 1;
    return batch_jobs_[0].prof;
}

void fold_search::fold_frequency(state_t& st, const float* buf) {
    freq_count_++;
    if (p_.verbose && floor_log2(freq_count_) > last_report_) {
        last_report_ = floor_log2(freq_count_);
        debug_print("In cv_fold: freq = %f\n", static_cast<double>(st.freq));
        fflush(stdout);
    }
    const float f = st.freq;
    const float p = Lf_ / f;
    nbins_ = static_cast<int>(std::ceil(p));
    if (nbins_ > L_) nbins_ = L_;
    nturns_ = static_cast<int>(f);
    profile_ = batched_profile(buf, f);
    if (!profile_) {
        profile_ = prof_.data();
        fold_profile(buf, base_, end_, p, nbins_, nturns_, profile_);
    }
}

bool fold_search::search_levels(state_t& st, std::vector<cv_signal>& signals) {
    float* const P = profile_;
    int nbins = nbins_;
    float pf = st.freq;
    int64_t nturnsD = static_cast<int64_t>(nturns_) * D_;
    // nturnsD / D_, kept alongside: the threshold table's index.
    int64_t key = nturns_;
    if (!(pf < half_)) return false;
    float top = max_value(P, nbins);
    while (pf < half_) {
        subfreq_count_++;
        if (search_octave(st, signals, nbins, top, nturnsD, key, Lf_ / pf)) return true;
        // Folded in half, the profile is that of the doubled frequency.
        const int h = nbins / 2;
        const int nb2 = (nbins + 1) / 2;
        top = fold_half_max_on(path_, P, h, nb2);
        nbins = nb2;
        nturnsD = 2 * nturnsD;
        key = 2 * key;
        pf = pf * 2.0f;
    }
    return false;
}

// The coadd levels of the profile's nbins bins (largest top), each bin
// expected to sum S at level 0, of period pp. Level 0 is the profile
// itself; each further level is summed from the one before into the work
// buffer, with its largest bin.
bool fold_search::search_octave(state_t& st, std::vector<cv_signal>& signals, int nbins, float top, int64_t S,
                                int64_t key, float pp) {
    float* const W = work_.data();
    const int levels = floor_log2(nbins);
    const float* level = profile_;
    int n = nbins;
    for (int c = 0; c < levels; c++) {
        coadd_count_++;
        if (test_bins(st, signals, level, n, top, c, S, key, pp)) return true;
        if (c + 1 < levels) {
            top = pairs_max_on(path_, level, W, n);
            level = W;
        }
        n = n / 2;
        S = 2 * S;
        key = 2 * key;
    }
    return false;
}

// The n bins V of coadd level c (largest top) against the threshold of
// their expected sum S, table index key = S / D (or into the calibration
// buckets).
bool fold_search::test_bins(state_t& st, std::vector<cv_signal>& signals, const float* V, int n, float top,
                            int c, int64_t S, int64_t key, float pp) {
    const bool lcgf = p_.lcgf;
    const int limit_rep = p_.limit_rep;
    size_t bucket = 0;
    if (lcgf) {
        bucket = static_cast<size_t>(std::upper_bound(lcgf_bounds_.begin(), lcgf_bounds_.end(), key) -
                                     lcgf_bounds_.begin());
        if (bucket >= lcgf_bounds_.size()) bucket = lcgf_bounds_.size() - 1;
        lcgf_count_[bucket] += n;
    }
    // The bins timer is only ever reported when verbose; its clock reads
    // are system calls, so it runs only then.
    if (p_.verbose) bins_timer_.start();
    const float above = static_cast<float>(S + 1);
    bin_count_ += n;
    // Bins outside the table's written range cannot be judged.
    const bool judged = !lcgf && key >= first_n_ && key <= size_;
    const float tk = judged ? static_cast<float>(table_[key]) : 0.0f;
    // Detections are rare: a level whose largest bin passes neither test
    // needs no per-bin look (about half of all bins pass the first test
    // alone, a poor branch).
    bool look = lcgf;
    if (judged && !(limit_rep != 0 && st.result_count_rep >= limit_rep)) look = top > above && top >= tk;
    for (int r = 0; look && r < n; r++) {
        const float v = V[r];
        if (!(v > above)) continue;
        if (lcgf) {
            const float z = static_cast<float>((v - S) / std::sqrt(2.0 * S));
            if (z > lcgf_max_z_[bucket]) lcgf_max_z_[bucket] = z;
            continue;
        }
        if (!(v >= tk)) continue;
        if (limit_rep != 0 && st.result_count_rep >= limit_rep) continue;
        pulse_count_++;
        record(st, signals, V, r, n, c, S, pp);
        if (p_.limit_single != 0 && st.result_count_single >= p_.limit_single && limit_rep != 0 &&
            st.result_count_rep >= limit_rep) {
            if (p_.verbose) bins_timer_.stop();
            return true;
        }
    }
    if (p_.verbose) bins_timer_.stop();
    return false;
}

// One detection: bin r of n at coadd level c, expected sum S, period pp.
void fold_search::record(state_t& st, std::vector<cv_signal>& signals, const float* W, int r, int n, int c,
                         int64_t S, float pp) {
    const float v = W[r];
    const int k = static_cast<int>(S / D_);
    cv_signal& sig = sig_;
    time_series_window_t w;
    time_series_window(W, r, n, static_cast<float>(S), w);
    sig.time_series.data.assign(w.bytes, w.bytes + w.count);
    const int q = st.datasize != 0 ? (st.dm_now / D_ + st.data_chunk_now) / st.datasize : 0;
    const double T = st.jd0 + q * (st.jd1 - st.jd0);
    st.pulse_jd = T;
    sig.time = T;
    sig.peak_bin =
        static_cast<int32_t>(static_cast<uint32_t>(r + 4 * static_cast<int64_t>(st.data_chunk_now)));
    sig.peak_power = v;
    sig.scale = scale_;
    sig.dm = (st.dm_chunk_small_now + st.dm_chunk_large_now) * st.dm_sign;
    sig.period = pp;
    sig.ffa_scale = c;
    const float g = 1.0f - k * b1_ / a1_;
    sig.num_std_devs = (v - static_cast<float>(S)) / (std::sqrt(static_cast<double>(S)) * g);
    if (add_signal(signals, sig)) st.result_count_rep += 1;
}

void fold_search::report() {
    if (p_.lcgf && lcgf_file_) {
        for (size_t k = 0; k < lcgf_bounds_.size(); k++)
            fprintf(lcgf_file_, "%d %f %d\n", lcgf_bounds_[k], static_cast<double>(lcgf_max_z_[k]),
                    lcgf_count_[k]);
        fclose(lcgf_file_);
        lcgf_file_ = nullptr;
    }
    if (p_.verbose) {
        debug_print("Time spent in building threshold table: %d seconds, %d ticks\n", thresh_timer_.seconds(),
                    thresh_timer_.ticks());
        debug_print("Time spent in bins: %d seconds, %d ticks\n", bins_timer_.seconds(), bins_timer_.ticks());
        debug_print(
            "sb_count: %d\nfreq_count: %ld\nsubfreq_count: %ld\ncoadd_count: %ld\n"
            "bin_count: %ld\npulse_count: %ld\n",
            sb_count_, freq_count_, subfreq_count_, coadd_count_, bin_count_, pulse_count_);
        fflush(stdout);
    }
}

fold_params Science::fold_params_for(bool is_long) {
    fold_params p;
    p.is_long = is_long;
    p.lcgf = is_long ? opt.write_lcgf_long : opt.write_lcgf_short;
    p.verbose = opt.debug_msg;
    p.limit_single = opt.pulse_limit_single;
    p.limit_rep = opt.pulse_limit_rep;
    p.mult = opt.ffa_thresh_mult;
    return p;
}

// The search with its checkpoints and its progress: before each base
// frequency, so that a restart resumes at the saved freq and sub_buffer.
void Science::fast_fold(const float* buf, const fold_params& p) {
    state_t& st = cv_state();
    Timer ckpt_timer;
    fold_search& fs = p.is_long ? fold_long_ : fold_short_;
    const bool limits = fs.run(st, buf, client.signal_vector, p, [&] {
        progress_update(st, 0.0);
        if (platform.time_to_checkpoint()) {
            client.write_checkpoint();
            platform.checkpoint_completed();
        }
        if (platform.is_standalone() && ckpt_timer.since_reset() > 300) {
            ckpt_timer.reset();
            client.write_checkpoint();
        }
        platform.fraction_done(st.frac_done);
        // No operation count goes to BOINC: this runtime declares
        // boinc_ops_cumulative but its library no longer provides it.
        // The viewer's CPU time, once per base frequency: reading it is a
        // system call, too dear for every coadd level of every octave.
        platform.wu_cpu_time(client.shmem->cpu_time);
    });
    if (limits) pulse_limit_exit(st);
}
