// Single-pulse detection over one coadd level of a de-dispersed series.
#ifndef CV_PULSE_H
#define CV_PULSE_H

#include <cstdio>

#include "cv_state.h"

struct time_series_window_t {
    unsigned char bytes[TIME_SERIES_BYTES];
    int count;
};

int int_pow(int base, int exponent);
// Start of the len samples of a series of n >= len centred on sample i,
// moved inside the series where the centre is too near an end.
int window_start(int i, int n, int len);
void time_series_window(const float* P, int i, int n, float b, time_series_window_t& w);
// Right ascension at Julian date T, interpolated across the data (wraps at 0 h).
double ra_at(const state_t& st, double T);
void pulse_snapshot_copy(const float* P, int i, int n);

constexpr int POWER_BINS = 1000;
constexpr int DM_BINS = 16000;

// The single-pulse search over the main loop's series: the per-sample
// rules, the viewer's peak of the current data chunk and the debug outputs
// (-pulsegraphs histograms, -print_best file), for one run of the main loop.
class pulse_search {
public:
    // Start of a main loop run: clear the histograms, open the best file.
    void begin();
    // A new data chunk: the viewer's peak starts afresh.
    void new_data_chunk() { graph_peak_ = 0.0; }
    void scan(const float* P, int n, int s);
    // The same with the maxima of P's runs of SCAN_BLOCK samples (the last
    // run shorter when n is no multiple of it), as power_levels gives them.
    void scan(const float* P, int n, int s, const float* maxima);
    // The same rules one sample at a time, without block skipping.
    void scan_plain(const float* P, int n, int s);
    void write_best_power_lines();
    void write_histogram_files();

    // Strongest sample shown to the viewer in the current data chunk.
    double graph_peak() const { return graph_peak_; }
    void set_graph_peak(double v) { graph_peak_ = v; }

private:
    void scan_sample(state_t& st, const float* P, int n, int s, int i, float b);
    // The run of samples first .. end - 1 whose maximum is m.
    void scan_run(state_t& st, const float* P, int n, int s, int first, int end, float m);
    // The least bound a sample of level s must exceed to change anything.
    double skip_bound(const state_t& st, int s) const;
    void histogram_sample(const state_t& st, float p, int s);

    int power_hist_[MAX_COADD_LEVELS][POWER_BINS] = {};
    int dm_hist_[DM_BINS] = {};
    FILE* best_file_ = nullptr;
    double graph_peak_ = 0.0;
};

#endif
