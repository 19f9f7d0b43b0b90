// Measures, by injection, what the search's fixed chirp costs a recording of
// another bandwidth/frequency ratio: a one-sample pulse dispersed with the
// recording's own chirp, de-dispersed by the search's engine at the same DM
// index, against the same pulse at the search's ratio. The pulse's peak
// power is the most power in `window` consecutive samples of the de-dispersed
// power series: 1 puts every sub-sample shift of the residual curvature on
// the sample grid, 4 (the sensitivity measurement's pulse width) the
// spreading that a pulse of a few samples feels.
#ifndef CV_CHIRP_MEASURE_H
#define CV_CHIRP_MEASURE_H

// The peak power of the de-dispersed pulse as a fraction of its peak power
// at the search's own ratio (1 = nothing lost). fft_len: transform length
// (the search's default 32768).
double chirp_peak_fraction(double ratio, int dm_index, int window = 4, int fft_len = 32768);

// The highest DM index (up to cap) at which the fraction stays at least keep.
int chirp_dm_limit_measured(double ratio, int window = 4, double keep = 0.9, int cap = 4000000,
                            int fft_len = 32768);

#endif
