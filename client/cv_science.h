// The search engine: the transforms and their buffers, the chirp table,
// the filters, the main loop and the searches it runs.
#ifndef CV_SCIENCE_H
#define CV_SCIENCE_H

#include <cstdint>
#include <vector>

#include <fftw3.h>

#include "cv_fft.h"
#include "cv_fold.h"
#include "cv_graph.h"
#include "cv_kernels.h"
#include "cv_mainloop.h"
#include "cv_pulse.h"
#include "cv_timer.h"

// The search engine: the transforms and their buffers (owned here, released
// by release_fft or with the engine), the chirp table, the filters, the
// main loop and the fast folding search.
class Science {
public:
    // Allocates the buffers and plans them: measured, with "wisdom.dat" read
    // and written, for the search; estimated, touching no file, for tools
    // that only borrow the engine.
    void init(bool measured = true);
    // Chirp rows from now on are those of DM dm_base + row; each small DM
    // chunk's rows are computed at its first use.
    void build_chirp_table(int dm_base);
    // Unpacks the data chunk at state.data_chunk_now of raw into the
    // forward buffer.
    void convert_raw_data(const std::vector<unsigned char>& raw);
    void forward_fft();
    void high_pass_filter();
    // The power series of chirp row `row` and sign into series (sized to
    // fft_len / 2 when shorter), and with it its coadd levels (levels()).
    // A sign -1 call right after the sign +1 call of its row gets the series
    // that call made by swapping buffers with series (of the same size).
    void dedisperse(int row, int sign, std::vector<float>& series);
    // The max_coadd levels of the last dedisperse, with their maxima: level
    // 0 is its series, level s the pair sums of level s - 1. Valid until the
    // series or the next dedisperse changes them.
    const series_levels& levels() const { return levels_; }
    void release_fft();

    // The whole search (cv_mainloop.cpp).
    void mainloop();
    // The fast folding search of one fold buffer with checkpoints and
    // progress (cv_fold.cpp); p as fold_params_for gives it from the options.
    void fast_fold(const float* buf, const fold_params& p);
    static fold_params fold_params_for(bool is_long);
    fold_search& fold_searcher(bool is_long) { return is_long ? fold_long_ : fold_short_; }
    pulse_search& pulses() { return pulses_; }
    viewer_graph& graph() { return graph_; }

    // The buffers, for tests and benchmarks to fill and read (null before
    // init and after release_fft).
    fftwf_complex* fwd_buf() const { return fwd_buf_.get(); }
    fftwf_complex* inv_buf() const { return inv_buf_.get(); }
    // The chirp of DM dm_base + row, with the rows of its small DM chunk
    // built on first use (writable for tests; a rebuild replaces it); null
    // for a negative row and when not allocated. Bin j of it is at
    // spectrum_slot(j).
    fftwf_complex* chirp_row(int row);
    // Where bin j of a spectrum is in a chirp row and in the products: bin
    // k + 16 c at row k, column c, when the trials run in rows (fft_len a
    // multiple of 256), else at j.
    long spectrum_slot(int j) const { return rows_ ? (j % ROWS) * rows_stride_ + j / ROWS : j; }
    // Complex values of a chirp row and of a product.
    std::size_t spectrum_slots() const { return slots_; }
    // The products' layout: the DM trials' inverse transform runs in rows.
    bool in_rows() const { return rows_; }
    // FFTW's transform of the rows in place (null unless in_rows()), and the
    // last step's twiddles (rows_twiddles).
    fftwf_plan rows_plan() const { return rows_plan_.get(); }
    long rows_stride() const { return rows_stride_; }
    const float* rows_twiddle_table() const { return rows_tw_.data(); }
    fftwf_plan forward_plan() const { return fwd_plan_.get(); }
    // FFTW's whole inverse transform: in place on inv_buf in rows, else from
    // inv_buf to trial_out, where a trial leaves its complex series.
    fftwf_plan inverse_plan() const { return inv_plan_.get(); }
    fftwf_complex* trial_out() const { return trial_out_.get(); }
    bool planned() const { return fwd_plan_ && inv_plan_; }

private:
    void load_wisdom();
    void save_wisdom();
    void fill_chirp_rows(int first);
    // fwd_buf in the rows layout, made at the first trial after a change.
    const float* spectrum();
    void transform_to_levels(fftwf_complex* y, float* level0, std::vector<float>& store,
                             series_levels& levels, int count);

    fft_array fwd_buf_;
    // The forward transform's output; it and fwd_buf_ change roles at every
    // transform.
    fft_array fwd_out_;
    fft_array inv_buf_;
    // One small DM chunk's chirp rows, chirp_first_ .. chirp_first_ +
    // chirp_rows_ - 1 (DM chirp_base_ + row; -1: none built): 2 MiB at the
    // default sizes, which stay in cache over the chunk's data chunks.
    fft_array chirp_table_;
    int chirp_rows_ = 0;
    int chirp_base_ = 0;
    int chirp_first_ = -1;
    fft_plan fwd_plan_;
    // FFTW's whole inverse transform: the trials' own when fft_len is no
    // multiple of 256, else the bare transform of the search's FFT-only
    // figure (CORVANE_FFT_PROBE) and benchmarks.
    fft_plan inv_plan_;
    // The trials in rows (spectrum_slot): 16 rows of fft_len / 16 columns,
    // rows_stride_ apart (one cache line more than a row, so that the
    // sixteen values of a column do not share a cache set), FFTW's plan of
    // the rows and the last step's twiddles.
    bool rows_ = false;
    std::size_t slots_ = 0;
    int rows_m_ = 0;
    long rows_stride_ = 0;
    fft_plan rows_plan_;
    // The trials' transform out of place: the rows' one, or else the whole
    // series (trial_out()).
    fft_array trial_out_;
    std::vector<float> rows_tw_;
    fft_array spec_rows_;
    bool spec_rows_ready_ = false;
    // High-pass gain per bin for hp_gain_len and hp_gain_cut, built at the
    // first filtered chunk; a chunk then costs one multiply per value.
    std::vector<float> hp_gain_;
    int hp_gain_len_ = 0;
    float hp_gain_cut_ = 0;
    // fwd_buf times the conjugate of chirp row conj_row, made by a sign +1
    // call in the same pass, then transformed for the sign -1 call of that
    // row (-1: nothing stored). Every change of fwd_buf or chirp_table
    // through these methods drops it; a sign -1 call served from it leaves
    // its transform here, not in inv_buf.
    fft_array conj_buf_;
    int conj_row_ = -1;
    // Levels 1 and up of the last series and every level's maxima, sized at
    // init for the deepest level a work unit may ask for.
    std::vector<float> level_store_;
    series_levels levels_;
    // The series and levels of fwd_buf times the conjugate of chirp row
    // conj_row_, made by the sign +1 call of that row for the sign -1 call
    // (which swaps them in).
    std::vector<float> minus_series_;
    std::vector<float> minus_store_;
    series_levels minus_levels_;
    bool conj_reuse_ = false;  // the plan runs on conj_buf as on inv_buf

    // The levels of the main loop's nest (cv_mainloop.cpp).
    void search_large_chunk();
    void search_small_chunk();
    void search_data_chunk();
    void search_dm();
    void search_sign();
    void run_fast_fold(bool is_long);
    void fold_and_rewind(bool is_long, int level, int number, int32_t& position);

    fold_search fold_long_;
    fold_search fold_short_;
    pulse_search pulses_;
    viewer_graph graph_;
    // Timers of one run of the main loop: the standalone checkpoints' and
    // the fast folding searches' time.
    Timer standalone_timer_;
    Timer ffa_timer_;
    loop_tracer trace_;
};

// The bare transforms the search times after its DM trials while
// CORVANE_FFT_PROBE is set (its own FFT-only figure): their count, their
// processor time and the cost of one clock read, in ns. A benchmark turns
// them on and off to pair every trial with a transform of its own buffer.
struct fft_probe_totals {
    long long count;
    long long ns;
    long long read_ns;
};
fft_probe_totals fft_probe_read();
void fft_probe_enable(bool on);

// The parts of a run besides its DM trials, which the probe times as well:
// each in thread processor time with its clock reads counted, as
// "NAME_ns" and "NAME_reads" in fft_probe.txt (NAME as below). The fold
// buffers' feed is not one: a clock read costs more than a data chunk's
// feed.
enum class run_part { fast_fold_long, fast_fold_short, graph_row, checkpoint };
constexpr int RUN_PARTS = 4;

class run_parts {
public:
    // f() as part: timed while the probe is on, else behind one branch.
    template <class F>
    static void timed(run_part part, F&& f) {
        if (!on_) {
            f();
            return;
        }
        const long long t0 = start();
        f();
        stop(part, t0);
    }
    // Turned on once, by the search's first init while CORVANE_FFT_PROBE
    // is set, and never off.
    static void start_timing() { on_ = true; }

private:
    static long long start();
    static void stop(run_part part, long long t0);
    static bool on_;
};

// Unpacks n one-bit complex samples (n/4 bytes); -1 when n % 8 != 0.
int unpack_samples(const unsigned char* bytes, fftwf_complex* out, int n);

#endif
