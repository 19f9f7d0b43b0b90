// Noise statistics of the de-dispersed power series, shared by the tools
// that judge a signal's strength: the incomplete gamma function (a sum of n
// unit-mean exponential powers is a Gamma(n, 1) variate) and the
// Gaussian-equivalent significance of a single pulse.
#ifndef CV_STATS_H
#define CV_STATS_H

namespace stats {

// ln of the regularised upper incomplete gamma function Q(a, x) =
// P(Gamma(a, 1) > x), a >= 1; finite in tails far below the smallest double.
double log_gamma_q(double a, double x);

// Q(a, x) itself, a > 0 (0 where the tail is below the smallest double).
double gamma_q(double a, double x);

// ln of the standard normal upper tail at z.
double log_normal_tail(double z);

// Significance of a single pulse of coadd level `scale` (0 .. the last
// level; others are clamped) with that power: the Gamma(2^scale) upper tail
// probability at `power`, as the number of standard deviations with the
// same one-sided tail of a normal variate (negative below the median).
// Comparable across levels, unlike power over threshold; finite for any
// finite power; 0 for NaN.
double single_pulse_sigma(double power, int scale);

}  // namespace stats

#endif
