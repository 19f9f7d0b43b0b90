// The one process-wide Client and the Science engine it owns.
#ifndef CV_CLIENT_H
#define CV_CLIENT_H

#include <vector>

#include <fftw3.h>

#include "records.h"
#include "cv_fileio.h"
#include "cv_kernels.h"
#include "cv_shmem.h"
#include "cv_state.h"

class Science {
public:
    fftwf_complex* fwd_buf = nullptr;
    fftwf_complex* inv_buf = nullptr;
    fftwf_complex* chirp_table = nullptr;
    fftwf_plan fwd_plan = nullptr;
    fftwf_plan inv_plan = nullptr;
    // High-pass gain per bin for hp_gain_len and hp_gain_cut, built at the
    // first filtered chunk; a chunk then costs one multiply per value.
    std::vector<float> hp_gain;
    int hp_gain_len = 0;
    float hp_gain_cut = 0;
    // fwd_buf times the conjugate of chirp row conj_row, made by a sign +1
    // call in the same pass for the sign -1 call of that row (-1: nothing
    // stored). Every change of fwd_buf or chirp_table through these methods
    // drops it; a sign -1 call served from it leaves its series here, not in
    // inv_buf.
    fftwf_complex* conj_buf = nullptr;
    int conj_row = -1;
    bool conj_reuse = false;  // the plan runs on conj_buf as on inv_buf

    void init();
    void load_wisdom();
    void save_wisdom();
    void build_chirp_table(int dm_base);
    void convert_raw_data();
    void forward_fft();
    void high_pass_filter();
    void dedisperse(int row, int sign);
    void release_fft();

    void mainloop();
    int fast_fold(float* buf, int nsub, bool is_long, bool lcgf, bool verbose,
                  int limit_single, int limit_rep, double mult);
    void build_threshold_table(int** out, bool verbose, bool is_long, double mult);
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

// Sets frac_done from the state for the current phase.
void progress_update(double x);

// Unpacks n one-bit complex samples (n/4 bytes); -1 when n % 8 != 0.
int unpack_samples(const unsigned char* bytes, fftwf_complex* out, int n);

#endif
