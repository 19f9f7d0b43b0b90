// FFT plans, raw-sample unpacking and coherent de-dispersion.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "boinc_api.h"
#include "filesys.h"

#include "cv_client.h"
#include "cv_exit.h"
#include "cv_platform.h"
#include "cv_simd.h"

bool simd_wide_paths = true;

namespace {

constexpr const char* WISDOM_FILE = "wisdom.dat";
// The import buffer; one byte stays zero so the text is always terminated.
constexpr std::size_t WISDOM_BUF = 65536;
constexpr double PI = 3.141592653589793;
// Sampled bandwidth over sky frequency.
constexpr double BW_RATIO = 0.00176;
// Complex samples per second.
constexpr double SAMPLE_RATE = 2.5e6;

// sample_table[b][j] is bit j of b as +1/-1: four complex samples per byte.
struct sample_table_t {
    float v[256][8];
    sample_table_t() {
        for (int b = 0; b < 256; ++b)
            for (int j = 0; j < 8; ++j) v[b][j] = (b >> j) & 1 ? 1.0f : -1.0f;
    }
};

const sample_table_t& sample_table() {
    static const sample_table_t table;
    return table;
}

}  // namespace

int unpack_samples(const unsigned char* bytes, fftwf_complex* out, int n) {
    if (n % 8 != 0) return -1;
    const sample_table_t& t = sample_table();
    float* o = &out[0][0];
    const int nbytes = n / 4;
    for (int k = 0; k < nbytes; ++k) std::memcpy(o + 8 * k, t.v[bytes[k]], sizeof t.v[0]);
    return 0;
}

#ifdef CV_AVX_PATHS
namespace {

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

// out[k] = in[2k] + in[2k + 1] for k below the largest multiple of 8 up to
// half; returns that multiple.
__attribute__((target("avx"))) int pair_sums_avx(const float* in, float* out, int half) {
    int k = 0;
    for (; k + 8 <= half; k += 8)
        _mm256_storeu_ps(out + k, adjacent_sums(_mm256_loadu_ps(in + 2 * k), _mm256_loadu_ps(in + 2 * k + 8)));
    return k;
}

}  // namespace
#endif

void coadd_pairs(float* series, int n) {
    const int half = n / 2;
    int k = 0;
#ifdef CV_AVX_PATHS
    // Each store lands below every input a later step reads.
    if (cpu_has_avx()) k = pair_sums_avx(series, series, half);
#endif
#ifdef __SSE2__
    // Four sums from eight inputs: the even and odd lanes, added. Each store
    // lands below every input a later step reads, so in place is safe.
    for (; k + 4 <= half; k += 4) {
        const __m128 a = _mm_loadu_ps(series + 2 * k);
        const __m128 b = _mm_loadu_ps(series + 2 * k + 4);
        const __m128 even = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 odd = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        _mm_storeu_ps(series + k, _mm_add_ps(even, odd));
    }
#endif
    for (; k < half; ++k) series[k] = series[2 * k] + series[2 * k + 1];
}

void Science::init() {
    const state_t& st = cv_state();
    const std::size_t n = static_cast<std::size_t>(st.fft_len);
    const std::size_t rows = static_cast<std::size_t>(st.dm_chunk_large);
    fwd_buf = static_cast<fftwf_complex*>(fftwf_malloc(n * sizeof(fftwf_complex)));
    inv_buf = static_cast<fftwf_complex*>(fftwf_malloc(n * sizeof(fftwf_complex)));
    chirp_table = static_cast<fftwf_complex*>(fftwf_malloc(n * rows * sizeof(fftwf_complex)));
    conj_buf = static_cast<fftwf_complex*>(fftwf_malloc(n * sizeof(fftwf_complex)));
    conj_row = -1;
    if (!fwd_buf || !inv_buf || !chirp_table || !conj_buf) {
        cv_fatal(exit_status::bad_header, "Error allocating FFT buffers: fft_len=%d, dm_chunk_large=%d\n",
                 st.fft_len, st.dm_chunk_large);
    }
    // Measuring overwrites the buffers, so they start defined only after planning.
    load_wisdom();
    fwd_plan = fftwf_plan_dft_1d(st.fft_len, fwd_buf, fwd_buf, FFTW_FORWARD, 0);
    inv_plan = fftwf_plan_dft_1d(st.fft_len, inv_buf, inv_buf, FFTW_BACKWARD, 0);
    save_wisdom();
    std::memset(fwd_buf, 0, n * sizeof(fftwf_complex));
    std::memset(inv_buf, 0, n * sizeof(fftwf_complex));
    std::memset(conj_buf, 0, n * sizeof(fftwf_complex));
    // The plan's codelets depend on the alignment of its array; on an array
    // of the same alignment it computes the same bits.
    conj_reuse = inv_plan && fftwf_alignment_of(&conj_buf[0][0]) == fftwf_alignment_of(&inv_buf[0][0]);
}

void Science::load_wisdom() {
    FILE* f = platform.open_file(WISDOM_FILE, "r");
    if (!f) return;
    char* buf = static_cast<char*>(calloc(WISDOM_BUF, 1));
    if (!buf) {
        fclose(f);
        return;
    }
    std::size_t got = 0;
    while (got < WISDOM_BUF - 1) {
        std::size_t want = WISDOM_BUF - 1 - got;
        if (want > 80) want = 80;
        std::size_t r = fread(buf + got, 1, want, f);
        got += r;
        if (r < want) break;
    }
    // A text cut at the buffer's end is not wisdom; planning then measures
    // afresh and save_wisdom replaces the file.
    const bool complete = got < WISDOM_BUF - 1 || fgetc(f) == EOF;
    if (complete) fftwf_import_wisdom_from_string(buf);
    free(buf);
    fclose(f);
}

void Science::save_wisdom() {
    FILE* f = platform.open_file(WISDOM_FILE, "w");
    if (!f) return;
    char* text = fftwf_export_wisdom_to_string();
    if (text) {
        fwrite(text, 1, strlen(text), f);
        free(text);
    }
    fclose(f);
}

void Science::build_chirp_table(int dm_base) {
    const state_t& st = cv_state();
    const int n = st.fft_len;
    const int half = n / 2;
    const int rows = st.dm_chunk_large;
    conj_row = -1;
    for (int r = 0; r < rows; ++r) {
        const double dm = static_cast<double>(dm_base) + r;
        fftwf_complex* row = chirp_table + static_cast<std::size_t>(r) * n;
        for (int j = 0; j < n; ++j) {
            double f = static_cast<double>(j) / n;
            if (j >= half) f -= 1.0;
            const double phase = PI * dm * (f * f) / (1.0 + BW_RATIO * f);
            row[j][0] = static_cast<float>(cos(phase));
            row[j][1] = static_cast<float>(sin(phase));
        }
    }
}

void Science::convert_raw_data() {
    const state_t& st = cv_state();
    const std::size_t size = client.raw_data.size();
    const std::size_t need = static_cast<std::size_t>(st.fft_len) / 4;
    const long start = st.data_chunk_now;
    conj_row = -1;
    if (start >= 0 && static_cast<std::size_t>(start) + need <= size) {
        if (unpack_samples(client.raw_data.data() + start, fwd_buf, st.fft_len) != 0) cv_exit(exit_status::raw_conversion);
        return;
    }
    // The last chunk of data whose size is not a multiple of fft_len/8
    // reaches past the end: the missing samples are zero, adding no power.
    if (st.fft_len % 8 != 0) cv_exit(exit_status::raw_conversion);
    std::memset(fwd_buf, 0, static_cast<std::size_t>(st.fft_len) * sizeof(fftwf_complex));
    if (start < 0 || static_cast<std::size_t>(start) >= size) return;
    const std::size_t avail = size - static_cast<std::size_t>(start);
    const std::size_t whole = avail - avail % 2;  // unpack_samples needs n % 8 == 0
    if (whole) unpack_samples(client.raw_data.data() + start, fwd_buf, static_cast<int>(whole * 4));
    if (avail % 2) {
        // One odd byte left: its four samples alone.
        const float* t = sample_table().v[client.raw_data[size - 1]];
        std::memcpy(&fwd_buf[whole * 4][0], t, sizeof(float) * 8);
    }
}

void Science::forward_fft() {
    conj_row = -1;
    fftwf_execute(fwd_plan);
}

void Science::high_pass_filter() {
    const state_t& st = cv_state();
    if (!(st.high_pass > 0)) return;
    conj_row = -1;
    const int n = st.fft_len;
    const float w = static_cast<float>(static_cast<double>(n) * st.high_pass / SAMPLE_RATE);
    // Fixed at first use: the Gaussian notch removes about sqrt(2 pi) w bins
    // of power, and g0 restores the mean.
    static const float g0 = static_cast<float>(1.0 / sqrt(1.0 - sqrt(6.2831852) * w / n));
    if (n <= 0) return;
    // The gains depend on n and high_pass alone: computed once, with the
    // same single-precision steps per bin, then one multiply per value.
    if (hp_gain_len != n || hp_gain_cut != st.high_pass ||
        hp_gain.size() != static_cast<std::size_t>(n)) {
        const float two_w2 = 2.0f * w * w;
        hp_gain.assign(static_cast<std::size_t>(n), 0.0f);
        const int half = n / 2;
        for (int i = 0; i < n; ++i) {
            const int d = i < half ? i : n - i;
            const float dd = static_cast<float>(d) * static_cast<float>(d);
            const float e = expf(-dd / two_w2);
            hp_gain[i] = g0 * sqrtf(1.0f - e);
        }
        hp_gain_len = n;
        hp_gain_cut = st.high_pass;
    }
    float* x = &fwd_buf[0][0];
    const float* g = hp_gain.data();
    int i = 0;
#ifdef __SSE2__
    for (; i + 4 <= n; i += 4) {
        const __m128 h = _mm_loadu_ps(g + i);
        const __m128 lo = _mm_unpacklo_ps(h, h);  // h0 h0 h1 h1
        const __m128 hi = _mm_unpackhi_ps(h, h);  // h2 h2 h3 h3
        _mm_storeu_ps(x + 2 * i, _mm_mul_ps(_mm_loadu_ps(x + 2 * i), lo));
        _mm_storeu_ps(x + 2 * i + 4, _mm_mul_ps(_mm_loadu_ps(x + 2 * i + 4), hi));
    }
#endif
    for (; i < n; ++i) {
        x[2 * i] *= g[i];
        x[2 * i + 1] *= g[i];
    }
}

namespace {

// plus = x * c and/or minus = x * conj(c), on interleaved pairs (a null
// output is skipped), in one pass over x and c:
//   plus:  re = xr cr - xi ci, im = xi cr + xr ci
//   minus: re = xr cr + xi ci, im = xi cr - xr ci
// Products and sums are the same single-precision operations either way.
#ifdef CV_AVX_PATHS
// The same lane operations on eight floats; AVX alone has no fused
// multiply-add, so every product is rounded before its sum as above.
__attribute__((target("avx"))) int chirp_multiply_avx(const float* __restrict x,
                                                      const float* __restrict c,
                                                      float* __restrict plus,
                                                      float* __restrict minus, int n) {
    const __m256 neg_even = _mm256_castsi256_ps(
        _mm256_set_epi32(0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN));
    const __m256 neg_odd = _mm256_castsi256_ps(
        _mm256_set_epi32(INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0));
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256 xv = _mm256_loadu_ps(x + 2 * i);
        const __m256 cv = _mm256_loadu_ps(c + 2 * i);
        const __m256 xr = _mm256_shuffle_ps(xv, xv, _MM_SHUFFLE(2, 2, 0, 0));
        const __m256 xi = _mm256_shuffle_ps(xv, xv, _MM_SHUFFLE(3, 3, 1, 1));
        const __m256 cs = _mm256_shuffle_ps(cv, cv, _MM_SHUFFLE(2, 3, 0, 1));
        const __m256 a = _mm256_mul_ps(xr, cv);
        const __m256 b = _mm256_mul_ps(xi, cs);
        if (plus) _mm256_storeu_ps(plus + 2 * i, _mm256_add_ps(a, _mm256_xor_ps(b, neg_even)));
        if (minus) _mm256_storeu_ps(minus + 2 * i, _mm256_add_ps(_mm256_xor_ps(a, neg_odd), b));
    }
    return i;
}

#endif

void chirp_multiply(const float* __restrict x, const float* __restrict c, float* __restrict plus,
                    float* __restrict minus, int n) {
    int i = 0;
#ifdef CV_AVX_PATHS
    if (cpu_has_avx()) i = chirp_multiply_avx(x, c, plus, minus, n);
#endif
#ifdef __SSE2__
    const __m128 neg_even = _mm_castsi128_ps(_mm_set_epi32(0, INT32_MIN, 0, INT32_MIN));
    const __m128 neg_odd = _mm_castsi128_ps(_mm_set_epi32(INT32_MIN, 0, INT32_MIN, 0));
    for (; i + 2 <= n; i += 2) {
        const __m128 xv = _mm_loadu_ps(x + 2 * i);
        const __m128 cv = _mm_loadu_ps(c + 2 * i);
        const __m128 xr = _mm_shuffle_ps(xv, xv, _MM_SHUFFLE(2, 2, 0, 0));
        const __m128 xi = _mm_shuffle_ps(xv, xv, _MM_SHUFFLE(3, 3, 1, 1));
        const __m128 cs = _mm_shuffle_ps(cv, cv, _MM_SHUFFLE(2, 3, 0, 1));
        const __m128 a = _mm_mul_ps(xr, cv);  // xr cr, xr ci
        const __m128 b = _mm_mul_ps(xi, cs);  // xi ci, xi cr
        // a + (-b) is a - b exactly.
        if (plus) _mm_storeu_ps(plus + 2 * i, _mm_add_ps(a, _mm_xor_ps(b, neg_even)));
        if (minus) _mm_storeu_ps(minus + 2 * i, _mm_add_ps(_mm_xor_ps(a, neg_odd), b));
    }
#endif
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

// p[i] = (re^2 + im^2) op norm; op is * (1 / norm) when norm is an exact
// power of two, which gives the same bits as the division, else /.
#ifdef CV_AVX_PATHS
template <bool scale_by_inverse>
__attribute__((target("avx"))) int power_kernel_avx(const float* __restrict y,
                                                    float* __restrict p, int n, float norm) {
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
void power_kernel(const float* __restrict y, float* __restrict p, int n, float norm) {
    const float scale = 1.0f / norm;
    int i = 0;
#ifdef CV_AVX_PATHS
    if (cpu_has_avx()) i = power_kernel_avx<scale_by_inverse>(y, p, n, norm);
#endif
#ifdef __SSE2__
    const __m128 sv = _mm_set1_ps(scale), nv = _mm_set1_ps(norm);
    for (; i + 4 <= n; i += 4) {
        const __m128 a = _mm_loadu_ps(y + 2 * i);
        const __m128 b = _mm_loadu_ps(y + 2 * i + 4);
        const __m128 aa = _mm_mul_ps(a, a), bb = _mm_mul_ps(b, b);
        const __m128 re2 = _mm_shuffle_ps(aa, bb, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 im2 = _mm_shuffle_ps(aa, bb, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 sum = _mm_add_ps(re2, im2);
        _mm_storeu_ps(p + i, scale_by_inverse ? _mm_mul_ps(sum, sv) : _mm_div_ps(sum, nv));
    }
#endif
    for (; i < n; ++i) {
        const float re = y[2 * i], im = y[2 * i + 1];
        const float sum = re * re + im * im;
        p[i] = scale_by_inverse ? sum * scale : sum / norm;
    }
}

void power_pass(const float* y, float* p, int n, float norm) {
    int e;
    if (std::frexp(norm, &e) == 0.5f)
        power_kernel<true>(y, p, n, norm);
    else
        power_kernel<false>(y, p, n, norm);
}

}  // namespace

void Science::dedisperse(int row, int sign) {
    const state_t& st = cv_state();
    const int n = st.fft_len;
    // Both unnormalised transforms scale the power of +-1 samples (2 each)
    // by n^2; fixed at the first call.
    static const float norm = static_cast<float>(2.0 * n * n);
    if (row < 0 || row >= st.dm_chunk_large) {
        cv_fatal(exit_status::bad_header, "Error in dedisperse: chirp row %d outside 0..%d\n", row,
                 st.dm_chunk_large - 1);
    }
    // Sized by Client::init; only a caller that skipped it pays this once.
    if (client.power_series.size() < static_cast<std::size_t>(n / 2))
        client.power_series.resize(n / 2);
    const float* x = &fwd_buf[0][0];
    const float* c = &chirp_table[static_cast<std::size_t>(row) * n][0];
    fftwf_complex* y = inv_buf;
    if (sign >= 0) {
        // The sign -1 trial of this row follows on the same spectrum: its
        // product costs one more store while x and c are at hand.
        float* minus = conj_reuse ? &conj_buf[0][0] : nullptr;
        chirp_multiply(x, c, &inv_buf[0][0], minus, n);
        conj_row = conj_reuse ? row : -1;
        fftwf_execute(inv_plan);
    } else if (conj_row == row) {
        conj_row = -1;  // transformed in place: no longer the product
        y = conj_buf;
        fftwf_execute_dft(inv_plan, conj_buf, conj_buf);
    } else {
        chirp_multiply(x, c, nullptr, &inv_buf[0][0], n);
        fftwf_execute(inv_plan);
    }
    power_pass(&y[0][0], client.power_series.data(), n / 2, norm);
}

void Science::release_fft() {
    if (fwd_plan) fftwf_destroy_plan(fwd_plan);
    if (inv_plan) fftwf_destroy_plan(inv_plan);
    fwd_plan = inv_plan = nullptr;
    fftwf_free(chirp_table);
    fftwf_free(inv_buf);
    fftwf_free(fwd_buf);
    fftwf_free(conj_buf);
    chirp_table = inv_buf = fwd_buf = conj_buf = nullptr;
    conj_row = -1;
    conj_reuse = false;
}
