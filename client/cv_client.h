// The one process-wide Client and the Science engine it owns.
#ifndef CV_CLIENT_H
#define CV_CLIENT_H

#include <vector>

#include <fftw3.h>

#include "cv_fft.h"
#include "cv_fileio.h"
#include "cv_kernels.h"
#include "cv_shmem.h"
#include "cv_state.h"
#include "records.h"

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
    // fft_len / 2 when shorter).
    void dedisperse(int row, int sign, std::vector<float>& series);
    void release_fft();

    void mainloop();
    int fast_fold(float* buf, int nsub, bool is_long, bool lcgf, bool verbose,
                  int limit_single, int limit_rep, double mult);
    void build_threshold_table(int** out, bool verbose, bool is_long, double mult);

    // The buffers, for tests and benchmarks to fill and read (null before
    // init and after release_fft).
    fftwf_complex* fwd_buf() const { return fwd_buf_.get(); }
    fftwf_complex* inv_buf() const { return inv_buf_.get(); }
    // The chirp of DM dm_base + row, with the rows of its small DM chunk
    // built on first use (writable for tests; a rebuild replaces it); null
    // for a negative row and when not allocated.
    fftwf_complex* chirp_row(int row);
    fftwf_plan forward_plan() const { return fwd_plan_.get(); }
    fftwf_plan inverse_plan() const { return inv_plan_.get(); }
    bool planned() const { return fwd_plan_ && inv_plan_; }

private:
    void load_wisdom();
    void save_wisdom();
    void fill_chirp_rows(int first);

    fft_array fwd_buf_;
    fft_array inv_buf_;
    // One small DM chunk's chirp rows, chirp_first_ .. chirp_first_ +
    // chirp_rows_ - 1 (DM chirp_base_ + row; -1: none built): 2 MiB at the
    // default sizes, which stay in cache over the chunk's data chunks.
    fft_array chirp_table_;
    int chirp_rows_ = 0;
    int chirp_base_ = 0;
    int chirp_first_ = -1;
    fft_plan fwd_plan_;
    fft_plan inv_plan_;
    // High-pass gain per bin for hp_gain_len and hp_gain_cut, built at the
    // first filtered chunk; a chunk then costs one multiply per value.
    std::vector<float> hp_gain_;
    int hp_gain_len_ = 0;
    float hp_gain_cut_ = 0;
    // fwd_buf times the conjugate of chirp row conj_row, made by a sign +1
    // call in the same pass for the sign -1 call of that row (-1: nothing
    // stored). Every change of fwd_buf or chirp_table through these methods
    // drops it; a sign -1 call served from it leaves its series here, not in
    // inv_buf.
    fft_array conj_buf_;
    int conj_row_ = -1;
    bool conj_reuse_ = false;  // the plan runs on conj_buf as on inv_buf
};

class Client {
public:
    workunit_header header;
    Outfile outfile;
    Wufile wufile;
    Foldfile foldfile;
    Statefile statefile;
    cv_shmem* shmem = nullptr;
    Science science;
    std::vector<cv_signal> signal_vector;
    std::vector<unsigned char> raw_data;
    std::vector<float> power_series;
    std::vector<float> fold_buf_long;
    std::vector<float> fold_buf_short;

    state_t& state() { return shmem->state; }

    void init();
    void finish();
    // Result file, fold file, state file, in this order.
    void write_checkpoint();
    // Completes the result file and ends the run through boinc_finish(0)
    // (both pulse limits reached).
    [[noreturn]] void finish_early();
};

extern Client client;

// Both pulse limits reached: the message on both streams, the result file
// completed, the end through boinc_finish(0).
[[noreturn]] void pulse_limit_exit(const state_t& st);

inline state_t& cv_state() { return client.shmem->state; }

// Integer base-2 logarithm; exits -4 for 0.
int fold_level(int n);

// floor(log2(n)) for n >= 1, 0 below.
inline int floor_log2(long n) {
    int l = 0;
    while (n > 1) {
        n >>= 1;
        ++l;
    }
    return l;
}

// Sets frac_done from the state for the current phase.
void progress_update(double x);

// Unpacks n one-bit complex samples (n/4 bytes); -1 when n % 8 != 0.
int unpack_samples(const unsigned char* bytes, fftwf_complex* out, int n);

#endif
