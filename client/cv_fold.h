// The fast folding search over one fold buffer, and the pieces of it that
// tests drive directly.
#ifndef CV_FOLD_H
#define CV_FOLD_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cv_constants.h"  // the threshold formula's constants
#include "cv_kernels.h"
#include "cv_state.h"
#include "cv_timer.h"
#include "records.h"

// floor(log2(n)) for n >= 1, 0 below.
inline int floor_log2(long n) {
    int l = 0;
    while (n > 1) {
        n >>= 1;
        ++l;
    }
    return l;
}

void build_lcgf_bounds(std::vector<int>& bounds, float min_freq, int size);
// Name of the calibration file for a DM-chunk width.
std::string lcgf_file_name(int dm_chunk);

// Folds nturns turns of period p into prof[0 .. nbins-1] (zeroed first):
// prof[j] sums buf[base + trunc(t*p + 0.5 + j)] over t in turn order,
// skipping indices at or past end. Both give identical sums.
void fold_profile(const float* buf, long base, long end, float p, int nbins, int nturns, float* prof);
void fold_profile_plain(const float* buf, long base, long end, float p, int nbins, int nturns, float* prof);

// One fold of fold_profile's kind per job, four jobs at a time: the folds
// of neighbouring frequencies read nearly the same samples, so each block
// of bins sums the four jobs' turns together, in registers. Each profile
// gets the sums fold_profile gives it alone.
struct fold_job {
    float p;
    int nbins;
    int nturns;
    float* prof;
};
void fold_profiles(const float* buf, long base, long end, fold_job* jobs, int count);

// The octaves' passes, each returning the largest value it wrote (-inf for
// none; NaN never wins): dst[i] = src[2i] + src[2i+1] for i < n/2 (dst may
// be src), and the fold in half p[i] = p[i + h] + p[i] for i < m_bins
// (m_bins <= h + 1).
float pairs_max(const float* src, float* dst, int n);
float fold_half_max(float* p, int h, int m_bins);

// What one search is asked to do.
struct fold_params {
    bool is_long = false;  // the long buffer (else the short one)
    bool lcgf = false;     // calibration statistics instead of detections
    bool verbose = false;  // -debug_msg: progress and counters
    int limit_single = 0;  // pulse limits (0: none)
    int limit_rep = 0;
    double mult = 1.0;  // threshold multiplier
    int nsub = 1;       // sub-buffers the buffer is searched in
};

// The search of one kind of fold buffer (long or short): its threshold
// table, scratch profiles, batch of folds and calibration buckets, kept for
// the process so that only the first search allocates. A search runs as
// begin, then per sub-buffer and base frequency fold_frequency and
// search_levels, then report. It touches nothing but the state record and
// the signal list it is given, so tests run it on their own.
class fold_search {
public:
    // The whole search of buf; before_frequency runs before each base
    // frequency is folded (the caller's checkpoint and progress). True when
    // both pulse limits have been reached (the search stops at once).
    template <class Hook>
    bool run(state_t& st, const float* buf, std::vector<cv_signal>& signals, const fold_params& p,
             Hook&& before_frequency);

    // Entry: geometry, threshold table (or calibration set-up), the phase
    // switch; false when there is nothing to search (the state's search
    // position is then rewound).
    bool begin(state_t& st, const fold_params& p);
    // Start of sub-buffer st.sub_buffer: from its first base frequency
    // unless a resumed state holds one.
    void begin_sub_buffer(state_t& st);
    // Folds base frequency st.freq of sub-buffer st.sub_buffer of buf.
    void fold_frequency(state_t& st, const float* buf);
    // Tests every octave and coadd level of the folded profile; detections
    // go to signals. True when both pulse limits have been reached.
    bool search_levels(state_t& st, std::vector<cv_signal>& signals);
    // The next base frequency after f.
    float next_frequency(float f) const;
    // After the last sub-buffer: the calibration block, the verbose report.
    void report();

    // The threshold table for the state's buffer (entries from trunc(min_freq)
    // to the buffer's size), built anew at each begin.
    const std::vector<int>& build_threshold_table(state_t& st, bool is_long, double mult, bool verbose);

    // Calibration buckets, built at the first calibrating search and then
    // accumulated over all of them.
    const std::vector<int>& lcgf_bounds() const { return lcgf_bounds_; }

private:
    struct batch_t;
    float* batched_profile(const float* buf, float f);
    void allocate(const state_t& st);
    void open_calibration(const state_t& st);
    void record(state_t& st, std::vector<cv_signal>& signals, const float* W, int r, int n, int c, int64_t S,
                float pp);
    bool search_octave(state_t& st, std::vector<cv_signal>& signals, int nbins, float top, int64_t S,
                       int64_t key, float pp);
    bool test_bins(state_t& st, std::vector<cv_signal>& signals, const float* V, int n, float top, int c,
                   int64_t S, int64_t key, float pp);

    fold_params p_;
    kernel_path path_ = kernel_path::scalar;  // the kernels' path, taken at begin
    // Geometry of the running search.
    int size_ = 0, D_ = 0, scale_ = 0, L_ = 0, first_n_ = 0;
    float Lf_ = 0, half_ = 0, step_ = 0, min_freq_ = 0;
    float a1_ = 0, b1_ = 0;  // num_std_devs' constants in single precision
    long base_ = 0, end_ = 0;

    std::vector<int> table_;
    std::vector<float> prof_, work_;
    // The profile of the base frequency being searched, with its bins and turns.
    float* profile_ = nullptr;
    int nbins_ = 0, nturns_ = 0;
    cv_signal sig_;

    // Profiles of the next base frequencies, folded together.
    static constexpr int FOLD_BATCH = 4;
    std::vector<float> batch_store_;  // FOLD_BATCH profiles of batch_stride_ bins
    long batch_stride_ = 0;
    long batch_base_ = -1;
    int batch_count_ = 0;
    int batch_next_ = 0;
    float batch_freq_[FOLD_BATCH] = {};
    fold_job batch_jobs_[FOLD_BATCH] = {};

    std::vector<int> lcgf_bounds_;
    std::vector<float> lcgf_max_z_;
    std::vector<int> lcgf_count_;
    bool lcgf_ready_ = false;
    FILE* lcgf_file_ = nullptr;

    Timer thresh_timer_, bins_timer_;
    long freq_count_ = 0, subfreq_count_ = 0, coadd_count_ = 0, bin_count_ = 0, pulse_count_ = 0;
    int sb_count_ = 0;
    int last_report_ = 0;
};

template <class Hook>
bool fold_search::run(state_t& st, const float* buf, std::vector<cv_signal>& signals, const fold_params& p,
                      Hook&& before_frequency) {
    if (!begin(st, p)) return false;
    while (st.sub_buffer < st.num_sub_buffers) {
        begin_sub_buffer(st);
        while (st.freq < 2 * st.min_freq) {
            before_frequency();
            fold_frequency(st, buf);
            if (search_levels(st, signals)) return true;
            st.freq = next_frequency(st.freq);
        }
        st.sub_buffer = st.sub_buffer + 1;
        st.freq = 0;
    }
    st.sub_buffer = 0;
    report();
    return false;
}

#endif
