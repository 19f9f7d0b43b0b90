// Sifting one result's signals into candidates: the single pulses of one
// event (seen at many DMs and coadd levels) become one candidate, and so do
// the repeating pulses of one train (its harmonics and subharmonics at
// neighbouring DMs).
#ifndef CV_CATALOG_SIFT_H
#define CV_CATALOG_SIFT_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace catalog {

// What sifting needs of one signal.
struct sift_input {
    int dm = 0;             // signed DM index
    int scale = 0;          // coadd level (single) or fold level (repeating), 0..14
    int64_t peak_bin = 0;   // complex-sample index of the peak
    double period = 0;      // 0 for a single pulse; else in samples of its level
    double sigma = 0;       // strength; see single_pulse_sigma
};

struct sift_params {
    int dm_chunk_small = 8;    // the header's chunks, in DM indices (at least 1)
    int dm_chunk_large = 64;
    double period_tol = 0.001; // relative tolerance of a harmonic ratio
    int max_harmonic = 64;     // n of n/1
    int max_subharmonic = 32;  // m of 1/m
    int max_fraction = 8;      // n and m of any other n/m
    int fft_len = 0;           // the transform length; 0: no echo search
    double fundamental_share = 0.6;  // see fundamental_period
    double dm_spread = 2.0;    // sigma; see sift_candidate::dm
};

struct sift_candidate {
    bool train = false;
    std::vector<size_t> members;  // indices into the input, ascending
    size_t best = 0;              // the strongest member
    // Singles: the DM given, the mean |DM| (rounded, with the sign of the
    // best) of the members within dm_spread sigma of the best. A level sums a
    // pulse whole over a DM error of up to its width less the pulse's, and a
    // pulse that fills the 1-bit samples is nearly as strong over a run of
    // DMs at every such level: the noise picks the best member anywhere in
    // that run, and the run's mean is its centre. Trains: the best's DM.
    int dm = 0;
    double sigma_pos = 0;         // strongest member at a positive (or zero) DM, 0 if none
    double sigma_neg = 0;         // strongest member at a negative DM, 0 if none
    int dm_min = 0, dm_max = 0;   // signed DM range of the members
    double fundamental = 0;       // trains: the fundamental period in samples
    long echo_of = -1;            // singles: index (in the output) of the event this is the wrap echo of
    std::vector<size_t> echoes;   // singles: the strongest input member of each echo merged into this one
};

// The period of a signal in complex samples: period * 2^scale.
double period_samples(const sift_input& s);

// Width of a single pulse in complex samples: 2^scale.
int64_t width_samples(int scale);

// Gaussian-equivalent significance of a single pulse: the power of level s
// is the sum of 2^s unit-mean exponential powers of noise, a Gamma(2^s)
// variate; its upper tail probability at `power`, expressed as the number
// of standard deviations with the same one-sided tail of a normal variate.
// Comparable across levels (unlike power over threshold), finite for any
// finite power.
double single_pulse_sigma(double power, int scale);

// Whether ratio p/f is n/m within a relative tolerance: a multiple n/1 with
// n <= max_n, a fraction 1/m with m <= max_m, or n/m with both at most
// `small` (denser fractions would relate any two periods). n and m are set
// when given.
bool harmonic_ratio(double p, double f, double tol, int max_n, int max_m, int small, int* n = nullptr,
                    int* m = nullptr);

// The fundamental of harmonically related folds (periods in samples, each
// with its strength as weight): of the trial periods p_j * k (k = 1..16),
// the shortest one of which members at integer harmonics F/n (n <= 64, within
// tol) hold at least `share` of the weight the best trial holds, refined as
// the weighted mean of p_i * n_i over those members. Longer trials always
// explain at least as much (2F has every harmonic of F), hence the share.
double fundamental_period(const std::vector<double>& periods, const std::vector<double>& weights, double tol,
                          double share);

// Candidates, strongest first. Single pulses are grouped friends-of-friends:
// two are one event when their |DM| differ by at most max(dm_chunk_small,
// 2^max(scales)) and their extents [peak, peak + 2^scale) overlap once each
// is widened by the DM difference (a pulse de-dispersed at a wrong DM is
// smeared over about that many samples). Repeating pulses are grouped around
// the strongest one left: every other within one large DM chunk of its |DM|
// whose period is harmonically related to its period (or to one of the
// group's strongest) joins it; fundamental_period names the train's period.
// With fft_len set, a single-pulse event A near a transform boundary (its
// peak within |DM| + width + 64 samples after a multiple of fft_len/2) takes
// an event B at peak(A) - fft_len (within both widths + 64 samples) and
// within one large DM chunk as its echo: the circular wrap of the inverse
// transform's kept half. B's members join A, and A lists B's strongest member.
std::vector<sift_candidate> sift(const std::vector<sift_input>& in, const sift_params& p);

}  // namespace catalog

#endif
