// What an ideal detector would find at the search's own thresholds, from the
// noise statistics of the de-dispersed power series, and whether the search
// recovered an injected signal. The sensitivity run compares the two.
//
// Noise: one de-dispersed power sample is exponential with mean 1; a sum of
// n of them (a coadd block, a fold-buffer sample, a profile bin) is
// Gamma(n, 1). A noise-like pulse of per-sample strength S (expected excess
// power over the noise mean) makes each of its samples exponential with mean
// 1 + S, so a block of its w samples is (1 + S) Gamma(w, 1).
#ifndef CV_DETECT_MODEL_H
#define CV_DETECT_MODEL_H

#include <cstdint>
#include <vector>

#include "records.h"

namespace sensitivity {

// splitmix64's output for state z (the state before its increment): a fixed
// stream for a seed on every platform.
uint64_t splitmix64(uint64_t z);

// Regularised upper incomplete gamma function Q(a, x) = P(Gamma(a, 1) > x),
// a > 0, x >= 0.
double gamma_q(double a, double x);

// One-bit quantisation keeps a fraction 2/pi of a weak Gaussian signal's
// power relative to the noise (the arcsine law). A pulse of width w samples
// and rms amp per component (noise rms 1) whose dispersed power is spread
// over `spread` samples (its DM sweep, about dm samples, or a train's period
// when its sweeps overlap) raises the total rms there, which the quantiser
// normalises away. The per-sample strength in the de-dispersed series is
//   S = (2/pi) amp^2 / (1 + amp^2 w / spread).
double one_bit_strength(double amp, double width, double spread);
// The amp that gives strength S (the inverse of the above); -1 when S is out
// of reach (S >= (2/pi) spread / w).
double amp_for_strength(double s, double width, double spread);

// Single pulse of width w = 2^k samples whose first sample is a multiple of
// w: the chance that its one block at coadd level k exceeds thresh.
double pulse_matched_level(double s, int k, double thresh);

// The chance that some coadd level 0 .. levels-1 of the search sees a block
// that overlaps the pulse above its threshold (strict comparison, as the
// search makes it). The pulse has width 2^k and starts at a random multiple
// of 2^k; estimated with `trials` draws from a fixed seed, the same draws for
// every S, so the estimate rises monotonically with S.
class pulse_union_model {
public:
    pulse_union_model(int k, const std::vector<double>& thresholds, int trials, uint64_t seed);
    double detect_probability(double s) const;

private:
    struct trial {
        std::vector<double> pulse;    // unit-mean exponentials of the pulse samples
        std::vector<double> noise;    // noise sums of each level's block beyond the pulse
    };
    int width_;
    std::vector<double> thresholds_;
    std::vector<trial> trials_;
};

// The repeating-pulse threshold of a profile bin that sums n fold-buffer
// samples of a search with chunk width D (the short search's constants
// 4.829341 and -5.36972e-05 with is_long false, the long one's otherwise).
int train_threshold(int n, int d, bool is_long, double mult = 1.0);
// A train folded at its own period: its bin sums nturns fold samples, each
// of D de-dispersed samples of which all w belong to the pulse (w = D); the
// chance that the bin reaches the threshold.
double train_matched_bin(double s, int nturns, int d, bool is_long);

// Strength at which a fraction rises through 0.5, interpolated linearly in
// log strength between the neighbouring points; -1 if it never does.
// Strengths ascend.
double half_point(const std::vector<double>& strengths, const std::vector<double>& fractions);

struct pulse_injection {
    int dm = 0;      // DM index, unsigned
    int sign = 1;
    long pos = 0;    // first sample
    int width = 1;
};

// The search recovered the pulse when the list holds a single pulse of the
// injected sign, within dm_tolerance of its DM index, whose block
// [peak_bin, peak_bin + 2^scale) overlaps the pulse. The list keeps one
// entry per sample position and coadd level, the strongest over all DMs, so
// a neighbouring DM that brings the pulse as well into focus may hold it.
bool pulse_recovered(const std::vector<cv_signal>& list, const pulse_injection& inj, int dm_tolerance);

struct train_injection {
    int dm = 0;          // the DM index the fold buffer carries
    double period = 0;   // in complex samples
    int fold_level = 0;  // fold samples are 2^fold_level complex samples
};

// Recovered when the list holds a repeating pulse of that DM at the fold
// level whose period in complex samples is within 1% of the injected period
// or of one of its octave harmonics (period / 2^m; the octave search folds
// the fundamental's profile into them).
bool train_recovered(const std::vector<cv_signal>& list, const train_injection& inj);

}  // namespace sensitivity

#endif
