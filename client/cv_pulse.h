// Single-pulse detection over one coadd level of a de-dispersed series.
#ifndef CV_PULSE_H
#define CV_PULSE_H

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

// Strongest sample shown to the viewer in the current data chunk.
extern double graph_peak;

// Start of a main loop run: clear the histograms, open the best file.
void pulse_search_begin();
void single_pulse_scan(const float* P, int n, int s);
// The same rules one sample at a time, without block skipping.
void single_pulse_scan_plain(const float* P, int n, int s);
void write_best_power_lines();
void write_histogram_files();

#endif
