// Single-pulse detection (placeholder, being filled in).
#include "cv_pulse.h"

double graph_peak = 0;

int int_pow(int base, int exponent) {
    int r = 1;
    for (int k = 0; k < exponent; k++) r *= base;
    return r;
}
void time_series_window(const float*, int, int, float, time_series_window_t& w) { w.count = 0; }
double ra_at(const state_t&, double) { return 0; }
void pulse_snapshot_copy(const float*, int, int) {}
void pulse_search_begin() {}
void single_pulse_scan(const float*, int, int) {}
void write_best_power_lines() {}
void write_histogram_files() {}
