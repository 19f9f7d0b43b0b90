// Single-pulse detection over one coadd level of a de-dispersed series.
//
// The scan runs on every sample of every DM trial at every level, so the
// common case (nothing above the graph peak, the threshold or the level's
// best pulse) must cost no more than a max-reduction. Blocks whose maximum
// triggers nothing are skipped; any other block goes through the per-sample
// rules in order, so results equal those of the plain sequential loop.
#include "cv_pulse.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "boinc_api.h"
#include "filesys.h"

#include "cv_client.h"
#include "cv_exit.h"
#include "cv_kernels.h"
#include "cv_options.h"
#include "cv_platform.h"
#include "cv_signals.h"

namespace {

// Truncation toward zero that stays defined for any float.
int trunc_to_int(float v) {
    if (v != v) return 0;
    if (v >= 2147483647.0f) return 2147483647;
    if (v <= -2147483648.0f) return -2147483647 - 1;
    return static_cast<int>(v);
}

unsigned char window_byte(float x, float d) {
    if (d == 0.0f) {
        // The peak sits on the baseline: keep the baseline at 63 and send
        // everything above or below it to the ends of the scale.
        return x > 0.0f ? 255 : (x < 0.0f ? 0 : 63);
    }
    double v = x * 192.0 / d + 63.0;
    if (v >= 255.0) return 255;
    if (v > 0.0) return static_cast<unsigned char>(static_cast<int>(v));
    return 0;  // also NaN
}

// Complex-sample index of sample i of level s in the data chunk starting at
// byte chunk (four samples per byte). The fields are 32-bit; data past 2 Gi
// samples wrap instead of overflowing.
int sample_index(int chunk, int i, int s) {
    const int64_t v = 4 * static_cast<int64_t>(chunk) + (static_cast<int64_t>(i) << s);
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}

// Time, RA and declination of a pulse in the current data chunk.
void pulse_position(const state_t& st, double& T, double& ra, double& decl) {
    T = st.jd0 + (static_cast<double>(st.data_chunk_now) / st.datasize) * (st.jd1 - st.jd0);
    double span = st.jd1 - st.jd0;
    double f = span != 0.0 ? (T - st.jd0) / span : 0.0;
    ra = ra_at(st, T);
    decl = st.dec0 + f * (st.dec1 - st.dec0);
}

// The fields a single pulse and a best pulse share, set alike for both.
template <class Pulse>
void describe_pulse(state_t& st, Pulse& r, const float* P, int i, int s, int window_count) {
    double T, ra, decl;
    pulse_position(st, T, ra, decl);
    st.pulse_jd = T;
    r.fft_num = sample_index(st.data_chunk_now, 0, 0);
    r.peak_bin = sample_index(st.data_chunk_now, i, s);
    r.peak_power = P[i];
    r.scale = s;
    r.dm = (st.dm_chunk_small_now + st.dm_chunk_large_now + st.dm_now) * st.dm_sign;
    r.period = 0.0;
    r.ffa_scale = 0;
    r.num_std_devs = -100.0;
    r.ra = ra;
    r.decl = decl;
    r.time = T;
    r.time_series_len = window_count;
}

void record_pulse(state_t& st, const float* P, int i, int n, int s, float b) {
    time_series_window_t w;
    time_series_window(P, i, n, b, w);
    cv_signal sig;
    describe_pulse(st, sig, P, i, s, w.count);
    sig.time_series.data.assign(w.bytes, w.bytes + w.count);
    if (add_signal(client.signal_vector, sig)) st.result_count_single += 1;
}

void record_best(state_t& st, const float* P, int i, int n, int s, float b) {
    time_series_window_t w;
    time_series_window(P, i, n, b, w);
    best_pulse_t& bp = st.best_pulses[s];
    describe_pulse(st, bp, P, i, s, w.count);
    memcpy(bp.time_series, w.bytes, static_cast<size_t>(w.count));
}

}  // namespace

void pulse_search::histogram_sample(const state_t& st, float p, int s) {
    int v = trunc_to_int(p);
    if (v >= POWER_BINS || v < 0 || s >= MAX_COADD_LEVELS || s < 0) {
        cv_fatal(exit_status::quiet, "Error: power %d, coadd %d is overflow\n", v, s);
    }
    power_hist_[s][v] += 1;
    if (s == 0 && st.dm_sign == 1 && p > 10.0) {
        int d = st.dm_chunk_small_now + st.dm_chunk_large_now + st.dm_now;
        if (d >= DM_BINS || d < 0) {
            cv_fatal(exit_status::quiet, "Error: dm %d is overflow\n", d);
        }
        dm_hist_[d] += 1;
    }
}

// The per-sample rules, in their order.
void pulse_search::scan_sample(state_t& st, const float* P, int n, int s, int i, float b) {
    float p = P[i];
    if (p > graph_peak_) {
        pulse_snapshot_copy(P, i, n);
        graph_peak_ = p;
    }
    if (opt.pulsegraphs) histogram_sample(st, p, s);
    if (p > st.thresh[s]) {
        int lim_s = opt.pulse_limit_single;
        if (lim_s != 0 && st.result_count_single >= lim_s) return;
        record_pulse(st, P, i, n, s, b);
        int lim_r = opt.pulse_limit_rep;
        if (lim_s != 0 && st.result_count_single >= lim_s && lim_r != 0 && st.result_count_rep >= lim_r)
            pulse_limit_exit(st);
    }
    if (p > st.best_pulses[s].peak_power) record_best(st, P, i, n, s, b);
}

int int_pow(int base, int exponent) {
    unsigned r = 1;
    for (int k = 0; k < exponent; k++) r *= static_cast<unsigned>(base);
    return static_cast<int>(r);
}

int window_start(int i, int n, int len) {
    const int start = i - len / 2;
    if (start < 0) return 0;
    return start + len > n ? n - len : start;
}

void time_series_window(const float* P, int i, int n, float b, time_series_window_t& w) {
    memset(w.bytes, 0, sizeof w.bytes);
    w.count = 0;
    if (n <= 0 || i < 0 || i >= n) return;
    float d = P[i] - b;
    if (n >= TIME_SERIES_BYTES) {
        const int start = window_start(i, n, TIME_SERIES_BYTES);
        for (int k = 0; k < TIME_SERIES_BYTES; k++) w.bytes[k] = window_byte(P[start + k] - b, d);
        w.count = TIME_SERIES_BYTES;
    } else {
        for (int k = 0; k < n; k++) w.bytes[k] = window_byte(P[k] - b, d);
        w.count = n;
    }
}

double ra_at(const state_t& st, double T) {
    double span = st.jd1 - st.jd0;
    double f = span != 0.0 ? (T - st.jd0) / span : 0.0;
    if (std::fabs(st.ra0 - st.ra1) < 12) return st.ra0 + f * (st.ra1 - st.ra0);
    double a0 = st.ra0, a1 = st.ra1;
    if (a1 < a0)
        a0 -= 24;
    else
        a1 -= 24;
    double X = a0 + f * (a1 - a0);
    return X > 0 ? X : X + 24;
}

void pulse_snapshot_copy(const float* P, int i, int n) {
    pulse_snapshot_t& snap = client.shmem->pulse_snapshot;
    memset(snap.samples, 0, sizeof snap.samples);
    if (n >= PULSE_SNAPSHOT_LEN) {
        const int start = window_start(i, n, PULSE_SNAPSHOT_LEN);
        memcpy(snap.samples, P + start, sizeof snap.samples);
        snap.count = PULSE_SNAPSHOT_LEN;
    } else {
        int count = n > 0 ? n : 0;
        if (count) memcpy(snap.samples, P, sizeof(float) * static_cast<size_t>(count));
        snap.count = count;
    }
}

void pulse_search::begin() {
    memset(power_hist_, 0, sizeof power_hist_);
    memset(dm_hist_, 0, sizeof dm_hist_);
    graph_peak_ = 0.0;
    if (opt.print_best && !best_file_) {
        best_file_ = platform.open_file("best_file.txt", "w");
        if (!best_file_)
            fprintf(stderr, "Warning: cannot open best_file.txt (%s); carrying on without it.\n",
                    strerror(errno));
    }
}

void pulse_search::scan_plain(const float* P, int n, int s) {
    state_t& st = cv_state();
    if (s < 0 || s >= MAX_COADD_LEVELS) return;
    float b = static_cast<float>(int_pow(2, s));
    for (int i = 0; i < n; i++) scan_sample(st, P, n, s, i, b);
}

// Each rule fires only on a sample strictly above its bound, and a bound
// changes only when its rule fires, so a run whose maximum exceeds none of
// them at its start changes nothing and is skipped.
void pulse_search::scan_run(state_t& st, const float* P, int n, int s, int first, int end, float m) {
    if (!(m > graph_peak_) && !(m > st.thresh[s]) && !(m > st.best_pulses[s].peak_power)) return;
    const float b = static_cast<float>(int_pow(2, s));
    for (int k = first; k < end; k++) scan_sample(st, P, n, s, k, b);
}

void pulse_search::scan(const float* P, int n, int s) {
    state_t& st = cv_state();
    if (s < 0 || s >= MAX_COADD_LEVELS) return;
    if (opt.pulsegraphs) {
        // Every sample is counted anyway; no block can be skipped.
        scan_plain(P, n, s);
        return;
    }
    for (int i = 0; i < n; i += SCAN_BLOCK) {
        const int end = n - i < SCAN_BLOCK ? n : i + SCAN_BLOCK;
        scan_run(st, P, n, s, i, end, max_value(P + i, end - i));
    }
}

// A maximum above the least of the three bounds is above one of them (a
// NaN bound, which no sample exceeds, drops out of fmin), so one compare
// per run finds the runs to look into; the bounds move only there.
double pulse_search::skip_bound(const state_t& st, int s) const {
    return std::fmin(std::fmin(graph_peak_, st.thresh[s]), static_cast<double>(st.best_pulses[s].peak_power));
}

void pulse_search::scan(const float* P, int n, int s, const float* maxima) {
    state_t& st = cv_state();
    if (s < 0 || s >= MAX_COADD_LEVELS) return;
    if (opt.pulsegraphs) {
        scan_plain(P, n, s);
        return;
    }
    double bound = skip_bound(st, s);
    for (int i = 0, r = 0; i < n; i += SCAN_BLOCK, ++r) {
        if (!(maxima[r] > bound)) continue;
        scan_run(st, P, n, s, i, n - i < SCAN_BLOCK ? n : i + SCAN_BLOCK, maxima[r]);
        bound = skip_bound(st, s);
    }
}

void pulse_search::write_best_power_lines() {
    if (!best_file_) return;
    const state_t& st = cv_state();
    int levels = st.max_coadd < MAX_COADD_LEVELS ? st.max_coadd : MAX_COADD_LEVELS;
    for (int s = 0; s < levels; s++)
        fprintf(best_file_, "scale %d, peak_power %f\n", s, st.best_pulses[s].peak_power);
    fprintf(best_file_, "\n");
    fflush(best_file_);
}

void pulse_search::write_histogram_files() {
    FILE* pf = platform.open_file("pulses_per_fold_power_file.txt", "w");
    if (!pf)
        fprintf(stderr, "Warning: cannot open pulses_per_fold_power_file.txt (%s); skipping it.\n",
                strerror(errno));
    FILE* df = platform.open_file("pulses_per_dm_file.txt", "w");
    if (!df)
        fprintf(stderr, "Warning: cannot open pulses_per_dm_file.txt (%s); skipping it.\n", strerror(errno));
    if (pf) {
        for (int s = 0; s < MAX_COADD_LEVELS; s++)
            for (int v = 0; v < POWER_BINS; v++)
                fprintf(pf, "%d %d %ld\n", s, v, static_cast<long>(power_hist_[s][v]));
    }
    if (df) {
        for (int d = 0; d < DM_BINS; d++) fprintf(df, "%d %d\n", d, dm_hist_[d]);
    }
    if (pf) {
        fflush(pf);
        fclose(pf);
    }
    if (df) {
        fflush(df);
        fclose(df);
    }
}
