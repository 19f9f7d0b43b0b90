// The hot kernels of the search, each over (pointer, count) and each with
// its plain version beside it: the same single-precision operations one
// value at a time, in the order every path keeps, so that every path gives
// the plain version's bits.
//
// Each kernel runs on sixteen floats at a time where the processor has
// AVX-512 (for the kernels of every DM trial), on eight with AVX, on four
// with SSE2 (the x86-64 baseline) and one at a time in the scalar tail;
// kernel_path_cap narrows that choice (tests check every path on one
// processor).
#ifndef CV_KERNELS_H
#define CV_KERNELS_H

enum class kernel_path { scalar, sse2, avx, avx512 };

// The widest path the kernels may take; the processor's own is used when
// it is narrower. Starts at avx512.
extern kernel_path kernel_path_cap;
// The path the kernels take now.
kernel_path active_kernel_path();

// plus = x * c and/or minus = x * conj(c) for n complex values on
// interleaved pairs; a null output is skipped.
void chirp_multiply(const float* __restrict x, const float* __restrict c, float* __restrict plus,
                    float* __restrict minus, int n);
void chirp_multiply_plain(const float* x, const float* c, float* plus, float* minus, int n);

// p[i] = (re^2 + im^2) / norm for n complex values y (as a multiply by
// 1 / norm when norm is a power of two, which gives the same bits).
void power_spectrum(const float* __restrict y, float* __restrict p, int n, float norm);
void power_spectrum_plain(const float* y, float* p, int n, float norm);

// The single-pulse search's series of one DM trial at every coadd level:
// level s holds n[s] values and the maxima of its runs of SCAN_BLOCK values
// (the last run shorter when n[s] is no multiple of it).
constexpr int SCAN_BLOCK = 256;
constexpr int SERIES_LEVELS_MAX = 15;
struct series_levels {
    int count = 0;
    float* values[SERIES_LEVELS_MAX] = {};
    int n[SERIES_LEVELS_MAX] = {};
    float* maxima[SERIES_LEVELS_MAX] = {};

    // Floats that levels 1 .. count - 1 and every level's maxima take, for
    // n0 values at level 0 (level s has n0 >> s).
    static long storage_floats(int n0, int count);
    // Lays the levels out: level 0's values at level0, all else in rest
    // (storage_floats of them). count is clipped to SERIES_LEVELS_MAX.
    void place(float* level0, float* rest, int n0, int count);
};

// Level 0 the powers of n[0] complex values y (as power_spectrum), every
// further level the pair sums of the one before (as coadd_pairs), and every
// level's maxima (as max_value), in one pass over tiles that stay in the
// first-level cache.
void power_levels(const float* __restrict y, float norm, const series_levels& levels);
void power_levels_plain(const float* y, float norm, const series_levels& levels);

// A DM trial's inverse transform in 16 rows of m columns (rows_power's
// data): row k, column c holds bin k + 16 c of the product, and after FFTW's
// m-point transform of every row, rows_power makes the whole 16 m-point
// transform's first 8 m values and their power (as power_spectrum) into
// p. z's rows are stride complex values apart, m is a multiple of 16 and
// tw holds rows_twiddles(m).
constexpr int ROWS = 16;
// Floats of the twiddle table for m columns.
constexpr long rows_twiddle_floats(int m) { return 2L * (ROWS - 1) * (m / 16 + 16); }
void rows_twiddles(int m, float* tw);
void rows_power(const float* z, long stride, int m, const float* tw, float norm, float* p);
void rows_power_plain(const float* z, long stride, int m, const float* tw, float norm, float* p);

// As power_levels, with level 0 already in place: its maxima, the further
// levels and their maxima.
void levels_of_power(const series_levels& levels);

// series[k] = series[2k] + series[2k+1] for k < n/2, in place.
void coadd_pairs(float* series, int n);
void coadd_pairs_plain(float* series, int n);

// Largest of n values; -inf for none, and NaN values never win.
float max_value(const float* p, int n);
float max_value_plain(const float* p, int n);

// prof[j] += src[j] for j < n: one turn of a fold.
void add_turn(float* __restrict prof, const float* __restrict src, long n);
void add_turn_plain(float* prof, const float* src, long n);

// x[i] *= gain[i] on both parts of n complex values: the high-pass filter.
void apply_gain(float* __restrict x, const float* __restrict gain, int n);
void apply_gain_plain(float* x, const float* gain, int n);

#endif
