// FFT plans, raw-sample unpacking and coherent de-dispersion.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "boinc_api.h"
#include "filesys.h"

#include "cv_chirp.h"
#include "cv_client.h"
#include "cv_constants.h"
#include "cv_exit.h"
#include "cv_kernels.h"
#include "cv_platform.h"

namespace {

constexpr const char* WISDOM_FILE = "wisdom.dat";
// The import buffer; one byte stays zero so the text is always terminated.
constexpr std::size_t WISDOM_BUF = 65536;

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

// The benchmark of a real run (CORVANE_FFT_PROBE set, as `make bench` does):
// after each DM trial FFTW's whole inverse transform runs once on the
// trial's product, timed in processor time, so the run carries its own
// FFT-only figure taken under the same load as its work. At exit "fft_probe.txt"
// gets the count, the time inside them, the cost of one clock read and the
// process's processor time, all in ns, then each run_part's time and clock
// reads; the result is unchanged.
constexpr const char* PROBE_FILE = "fft_probe.txt";

struct fft_probe_t {
    bool on = false;
    long long count = 0;
    long long ns = 0;
    long long read_ns = 0;
    long long part_ns[RUN_PARTS] = {};
    long long part_reads[RUN_PARTS] = {};
};
fft_probe_t probe;

constexpr const char* PART_NAMES[RUN_PARTS] = {"fast_fold_long", "fast_fold_short", "graph_row",
                                               "checkpoint"};

long long clock_ns(clockid_t id) {
    timespec t;
    clock_gettime(id, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

void fft_probe_report() {
    FILE* f = fopen(PROBE_FILE, "w");
    if (!f) return;
    fprintf(f, "count %lld\nfft_ns %lld\nread_ns %lld\ncpu_ns %lld\n", probe.count, probe.ns, probe.read_ns,
            clock_ns(CLOCK_PROCESS_CPUTIME_ID));
    for (int p = 0; p < RUN_PARTS; ++p)
        fprintf(f, "%s_ns %lld\n%s_reads %lld\n", PART_NAMES[p], probe.part_ns[p], PART_NAMES[p],
                probe.part_reads[p]);
    fclose(f);
}

void fft_probe_measure_reads() {
    constexpr int reads = 10000;
    const long long t0 = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 1; i < reads; ++i) clock_ns(CLOCK_THREAD_CPUTIME_ID);
    probe.read_ns = (clock_ns(CLOCK_THREAD_CPUTIME_ID) - t0) / reads;
}

void fft_probe_start() {
    if (probe.on || !getenv("CORVANE_FFT_PROBE")) return;
    probe.on = true;
    run_parts::start_timing();
    fft_probe_measure_reads();
    atexit(fft_probe_report);
}

void fft_probe_transform(fftwf_plan plan, fftwf_complex* y, fftwf_complex* out) {
    const long long t0 = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    fftwf_execute_dft(plan, y, out);
    probe.ns += clock_ns(CLOCK_THREAD_CPUTIME_ID) - t0;
    probe.count += 1;
}

}  // namespace

fft_probe_totals fft_probe_read() { return {probe.count, probe.ns, probe.read_ns}; }

void fft_probe_enable(bool on) {
    if (on && !probe.read_ns) fft_probe_measure_reads();
    probe.on = on;
}

bool run_parts::on_ = false;

long long run_parts::start() { return clock_ns(CLOCK_THREAD_CPUTIME_ID); }

void run_parts::stop(run_part part, long long t0) {
    const int p = static_cast<int>(part);
    probe.part_ns[p] += clock_ns(CLOCK_THREAD_CPUTIME_ID) - t0;
    probe.part_reads[p] += 2;
}

int unpack_samples(const unsigned char* bytes, fftwf_complex* out, int n) {
    if (n % 8 != 0) return -1;
    const sample_table_t& t = sample_table();
    float* o = &out[0][0];
    const int nbytes = n / 4;
    for (int k = 0; k < nbytes; ++k) std::memcpy(o + 8 * k, t.v[bytes[k]], sizeof t.v[0]);
    return 0;
}

void Science::init(bool measured) {
    const state_t& st = cv_state();
    const std::size_t n = static_cast<std::size_t>(st.fft_len);
    // One small DM chunk's rows (2 MiB at the default sizes, where the large
    // chunk's would be 32 MiB): they stay in cache across its data chunks.
    chirp_rows_ = st.dm_chunk_small < st.dm_chunk_large ? st.dm_chunk_small : st.dm_chunk_large;
    if (chirp_rows_ < 1) chirp_rows_ = 1;
    rows_ = st.fft_len > 0 && st.fft_len % (ROWS * 16) == 0;
    rows_m_ = rows_ ? st.fft_len / ROWS : 0;
    rows_stride_ = rows_m_ + 8;
    slots_ = rows_ ? ROWS * static_cast<std::size_t>(rows_stride_) : n;
    const std::size_t slots = slots_;
    fwd_buf_ = fft_array(n);
    fwd_out_ = fft_array(n);
    inv_buf_ = fft_array(slots);
    chirp_table_ = fft_array(slots * static_cast<std::size_t>(chirp_rows_));
    chirp_first_ = -1;
    conj_buf_ = fft_array(slots);
    conj_row_ = -1;
    spec_rows_ = rows_ ? fft_array(slots) : fft_array();
    trial_out_ = fft_array(slots);
    spec_rows_ready_ = false;
    static_assert(MAX_COADD_LEVELS <= SERIES_LEVELS_MAX, "every coadd level needs a place");
    level_store_.assign(
        static_cast<std::size_t>(series_levels::storage_floats(st.fft_len / 2, MAX_COADD_LEVELS)), 0.0f);
    minus_store_ = level_store_;
    minus_series_.assign(n / 2, 0.0f);
    levels_ = series_levels();
    minus_levels_ = series_levels();
    if (!fwd_buf_.get() || !fwd_out_.get() || !inv_buf_.get() || !chirp_table_.get() || !conj_buf_.get() ||
        !trial_out_.get() || (rows_ && !spec_rows_.get())) {
        cv_fatal(exit_status::bad_header, "Error allocating FFT buffers: fft_len=%d, dm_chunk_large=%d\n",
                 st.fft_len, st.dm_chunk_large);
    }
    fft_probe_start();
    // Measuring overwrites the buffers, so they start defined only after planning.
    const unsigned flags = measured ? FFTW_MEASURE : FFTW_ESTIMATE;
    if (measured) load_wisdom();
    // The trials' transforms run out of place: FFTW's in-place plans here
    // take a buffer from the heap at every call.
    fwd_plan_ = fft_plan(fftwf_plan_dft_1d(st.fft_len, fwd_buf(), fwd_out_.get(), FFTW_FORWARD, flags));
    // In rows the whole transform only times the search (in place, as
    // ever); without them it is the trials' own, out of place.
    inv_plan_ = fft_plan(fftwf_plan_dft_1d(st.fft_len, inv_buf(), rows_ ? inv_buf() : trial_out_.get(), FFTW_BACKWARD,
                                           flags));
    if (rows_) {
        const int m = rows_m_;
        const int stride = static_cast<int>(rows_stride_);
        rows_plan_ = fft_plan(fftwf_plan_many_dft(1, &m, ROWS, inv_buf(), nullptr, 1, stride, trial_out_.get(),
                                                  nullptr, 1, stride, FFTW_BACKWARD, flags));
        rows_tw_.assign(static_cast<std::size_t>(rows_twiddle_floats(m)), 0.0f);
        rows_twiddles(m, rows_tw_.data());
    }
    if (measured) save_wisdom();
    // The rows' padding stays zero: products of zeros that no plan reads.
    std::memset(fwd_buf(), 0, n * sizeof(fftwf_complex));
    std::memset(fwd_out_.get(), 0, n * sizeof(fftwf_complex));
    std::memset(inv_buf(), 0, slots * sizeof(fftwf_complex));
    std::memset(conj_buf_.get(), 0, slots * sizeof(fftwf_complex));
    std::memset(trial_out_.get(), 0, slots * sizeof(fftwf_complex));
    if (rows_) std::memset(spec_rows_.get(), 0, slots * sizeof(fftwf_complex));
    // The plan's codelets depend on the alignment of its array; on an array
    // of the same alignment it computes the same bits.
    conj_reuse_ =
        inv_plan_ && fftwf_alignment_of(conj_buf_.floats()) == fftwf_alignment_of(inv_buf_.floats());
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
    chirp_base_ = dm_base;
    chirp_first_ = -1;
    conj_row_ = -1;
}

// Rows first .. first + chirp_rows - 1 (no further than dm_chunk_large), each
// value from the exact phase in double precision: the same bits whichever
// chunk of rows it is built in.
void Science::fill_chirp_rows(int first) {
    const state_t& st = cv_state();
    const int n = st.fft_len;
    const std::size_t slots = spectrum_slots();
    const int end = first + chirp_rows_ < st.dm_chunk_large ? first + chirp_rows_ : st.dm_chunk_large;
    conj_row_ = -1;
    for (int r = first; r < end; ++r) {
        const double dm = static_cast<double>(chirp_base_) + r;
        fftwf_complex* row = chirp_table_.get() + static_cast<std::size_t>(r - first) * slots;
        std::memset(row, 0, slots * sizeof(fftwf_complex));
        for (int j = 0; j < n; ++j) {
            const double phase = chirp_phase(dm, bin_frequency(j, n));
            fftwf_complex& v = row[spectrum_slot(j)];
            v[0] = static_cast<float>(cos(phase));
            v[1] = static_cast<float>(sin(phase));
        }
    }
    chirp_first_ = first;
}

const float* Science::spectrum() {
    if (!rows_) return fwd_buf_.floats();
    if (!spec_rows_ready_) {
        const fftwf_complex* x = fwd_buf();
        fftwf_complex* out = spec_rows_.get();
        for (int c = 0; c < rows_m_; ++c)
            for (int k = 0; k < ROWS; ++k) {
                out[k * rows_stride_ + c][0] = x[ROWS * c + k][0];
                out[k * rows_stride_ + c][1] = x[ROWS * c + k][1];
            }
        spec_rows_ready_ = true;
    }
    return spec_rows_.floats();
}

fftwf_complex* Science::chirp_row(int row) {
    if (!chirp_table_.get() || chirp_rows_ < 1 || row < 0) return nullptr;
    const int first = row - row % chirp_rows_;
    if (first != chirp_first_) fill_chirp_rows(first);
    return chirp_table_.get() + static_cast<std::size_t>(row - first) * spectrum_slots();
}

void Science::convert_raw_data(const std::vector<unsigned char>& raw) {
    const state_t& st = cv_state();
    const std::size_t size = raw.size();
    const std::size_t need = static_cast<std::size_t>(st.fft_len) / 4;
    const long start = st.data_chunk_now;
    conj_row_ = -1;
    spec_rows_ready_ = false;
    if (start >= 0 && static_cast<std::size_t>(start) + need <= size) {
        if (unpack_samples(raw.data() + start, fwd_buf(), st.fft_len) != 0)
            cv_exit(exit_status::raw_conversion);
        return;
    }
    // The last chunk of data whose size is not a multiple of fft_len/8
    // reaches past the end: the missing samples are zero, adding no power.
    if (st.fft_len % 8 != 0) cv_exit(exit_status::raw_conversion);
    std::memset(fwd_buf(), 0, static_cast<std::size_t>(st.fft_len) * sizeof(fftwf_complex));
    if (start < 0 || static_cast<std::size_t>(start) >= size) return;
    const std::size_t avail = size - static_cast<std::size_t>(start);
    const std::size_t whole = avail - avail % 2;  // unpack_samples needs n % 8 == 0
    if (whole) unpack_samples(raw.data() + start, fwd_buf(), static_cast<int>(whole * 4));
    if (avail % 2) {
        // One odd byte left: its four samples alone.
        const float* t = sample_table().v[raw[size - 1]];
        std::memcpy(&fwd_buf()[whole * 4][0], t, sizeof(float) * 8);
    }
}

void Science::forward_fft() {
    conj_row_ = -1;
    spec_rows_ready_ = false;
    // Out of place, then the two buffers change roles: the spectrum is in
    // fwd_buf as after an in-place transform. Both come from fftwf_malloc,
    // so each has the alignment the plan was made for.
    fftwf_execute_dft(fwd_plan_.get(), fwd_buf(), fwd_out_.get());
    std::swap(fwd_buf_, fwd_out_);
}

void Science::high_pass_filter() {
    const state_t& st = cv_state();
    if (!(st.high_pass > 0)) return;
    conj_row_ = -1;
    spec_rows_ready_ = false;
    const int n = st.fft_len;
    const float w = static_cast<float>(static_cast<double>(n) * st.high_pass / SAMPLE_RATE);
    // Fixed at first use: the Gaussian notch removes about sqrt(2 pi) w bins
    // of power, and g0 restores the mean.
    static const float g0 = static_cast<float>(1.0 / sqrt(1.0 - sqrt(TWO_PI_DESIGN) * w / n));
    if (n <= 0) return;
    // The gains depend on n and high_pass alone: computed once, with the
    // same single-precision steps per bin, then one multiply per value.
    if (hp_gain_len_ != n || hp_gain_cut_ != st.high_pass || hp_gain_.size() != static_cast<std::size_t>(n)) {
        const float two_w2 = 2.0f * w * w;
        hp_gain_.assign(static_cast<std::size_t>(n), 0.0f);
        const int half = n / 2;
        for (int i = 0; i < n; ++i) {
            const int d = i < half ? i : n - i;
            const float dd = static_cast<float>(d) * static_cast<float>(d);
            const float e = expf(-dd / two_w2);
            hp_gain_[i] = g0 * sqrtf(1.0f - e);
        }
        hp_gain_len_ = n;
        hp_gain_cut_ = st.high_pass;
    }
    apply_gain(fwd_buf_.floats(), hp_gain_.data(), n);
}

void Science::dedisperse(int row, int sign, std::vector<float>& series) {
    const state_t& st = cv_state();
    const int n = st.fft_len;
    if (row < 0 || row >= st.dm_chunk_large) {
        cv_fatal(exit_status::bad_header, "Error in dedisperse: chirp row %d outside 0..%d\n", row,
                 st.dm_chunk_large - 1);
    }
    // Sized by Client::init; only a caller that skipped it pays this once.
    if (series.size() < static_cast<std::size_t>(n / 2)) series.resize(n / 2);
    const int count = st.max_coadd < MAX_COADD_LEVELS ? st.max_coadd : MAX_COADD_LEVELS;
    // Level 0 always: the series is this call's result even without levels.
    const int levels = count > 1 ? count : 1;
    if (sign < 0 && conj_row_ == row) {
        // The sign +1 call of this row made this series too: it comes in
        // by a swap of buffers, and its levels with it.
        conj_row_ = -1;
        series.swap(minus_series_);
        std::swap(levels_, minus_levels_);
        if (probe.on) fft_probe_transform(inv_plan_.get(), conj_buf_.get(), rows_ ? conj_buf_.get() : trial_out_.get());
        return;
    }
    const float* c = &chirp_row(row)[0][0];
    const float* x = spectrum();
    const int slots = static_cast<int>(spectrum_slots());
    conj_row_ = -1;
    if (sign < 0) {
        chirp_multiply(x, c, nullptr, inv_buf_.floats(), slots);
        transform_to_levels(inv_buf(), series.data(), level_store_, levels_, levels);
        return;
    }
    // The sign -1 trial of this row follows on the same spectrum: its
    // product costs one more store while x and c are at hand, and its
    // transform and levels follow at once, while the product is still in
    // the second-level cache (later, this trial's scan would have pushed
    // it out).
    chirp_multiply(x, c, inv_buf_.floats(), conj_reuse_ ? conj_buf_.floats() : nullptr, slots);
    transform_to_levels(inv_buf(), series.data(), level_store_, levels_, levels);
    if (!conj_reuse_) return;
    if (minus_series_.size() != series.size()) minus_series_.resize(series.size());
    const bool probing = probe.on;
    probe.on = false;  // one probe per trial: the sign -1 call's probe comes with it
    transform_to_levels(conj_buf_.get(), minus_series_.data(), minus_store_, minus_levels_, levels);
    probe.on = probing;
    conj_row_ = row;
}

// The inverse transform of y in place, then its power and levels into
// level0 and store.
void Science::transform_to_levels(fftwf_complex* y, float* level0, std::vector<float>& store,
                                  series_levels& levels, int count) {
    const int n = cv_state().fft_len;
    // Both unnormalised transforms scale the power of +-1 samples (2 each)
    // by n^2; fixed at the first call.
    static const float norm = static_cast<float>(2.0 * n * n);
    const std::size_t need = static_cast<std::size_t>(series_levels::storage_floats(n / 2, count));
    if (store.size() < need) store.resize(need);  // sized by init for every level: never in a search
    levels.place(level0, store.data(), n / 2, count);
    if (rows_) {
        fftwf_execute_dft(rows_plan_.get(), y, trial_out_.get());
        rows_power(trial_out_.floats(), rows_stride_, rows_m_, rows_tw_.data(), norm, level0);
        levels_of_power(levels);
    } else {
        fftwf_execute_dft(inv_plan_.get(), y, trial_out_.get());
        power_levels(trial_out_.floats(), norm, levels);
    }
    if (probe.on) fft_probe_transform(inv_plan_.get(), y, rows_ ? y : trial_out_.get());
}

void Science::release_fft() {
    fwd_plan_ = fft_plan();
    inv_plan_ = fft_plan();
    rows_plan_ = fft_plan();
    spec_rows_ = fft_array();
    trial_out_ = fft_array();
    spec_rows_ready_ = false;
    chirp_table_ = fft_array();
    chirp_first_ = -1;
    inv_buf_ = fft_array();
    fwd_buf_ = fft_array();
    fwd_out_ = fft_array();
    conj_buf_ = fft_array();
    conj_row_ = -1;
    conj_reuse_ = false;
}
