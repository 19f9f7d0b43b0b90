/*
 * Predicts how often an ideal detector finds injected pulses and trains, and checks whether the
 * search's own list holds them. The closed forms divide a threshold by 1 + S and take the gamma
 * tail above it, while the simulated model draws its random samples once, at construction, and
 * only rescales them for each strength. The two match functions at the end read the search's
 * signal records and share no state with the models.
 */
#include "detect_model.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "cv_fold.h"
#include "cv_stats.h"

namespace sensitivity {

namespace {

constexpr double kTwoOverPi = 0.6366197723675814;

struct rng {
    uint64_t s;
    uint64_t next() {
        const uint64_t z = splitmix64(s);
        s += 0x9E3779B97F4A7C15ULL;
        return z;
    }
    // The top 53 bits plus one half keep the argument above 0, so the logarithm stays finite; the
    // largest draw is 54 ln 2, about 37.4.
    double exponential() { return -std::log((static_cast<double>(next() >> 11) + 0.5) * (1.0 / 9007199254740992.0)); }
};

}  // namespace

uint64_t splitmix64(uint64_t z) {
    z += 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

double gamma_q(double a, double x) { return stats::gamma_q(a, x); }

double one_bit_strength(double amp, double width, double spread) {
    const double a2 = amp * amp;
    return kTwoOverPi * a2 / (1.0 + a2 * width / spread);
}

double amp_for_strength(double s, double width, double spread) {
    // Solving the strength formula for amp squared gives s / den. With width equal to spread and s
    // = 0.3, den is 0.3366 and the amp about 0.944.
    const double den = kTwoOverPi - s * width / spread;
    if (s < 0 || den <= 0) return -1;
    return std::sqrt(s / den);
}

double pulse_matched_level(double s, int k, double thresh) {
    return gamma_q(std::ldexp(1.0, k), thresh / (1.0 + s));
}

pulse_union_model::pulse_union_model(int k, const std::vector<double>& thresholds, int trials, uint64_t seed)
    : width_(1 << k), thresholds_(thresholds) {
    const int levels = static_cast<int>(thresholds.size());
    const int big = 1 << std::max(levels - 1, k);  // largest block
    rng r{seed};
    std::vector<double> noise(static_cast<size_t>(big));
    trials_.resize(static_cast<size_t>(trials));
    for (trial& t : trials_) {
        // The start is a multiple of the width, so each wider block holds the pulse whole. With k
        // = 2 and 5 levels, big is 16 and the start is 0, 4, 8 or 12.
        const int start = static_cast<int>(r.next() % static_cast<uint64_t>(big / width_)) * width_;
        t.pulse.resize(static_cast<size_t>(width_));
        for (double& e : t.pulse) e = r.exponential();
        // Pulse slots hold 0 and use up no draw, so the sums below count only the noise around the
        // pulse.
        for (int i = 0; i < big; i++) noise[static_cast<size_t>(i)] = (i >= start && i < start + width_) ? 0 : r.exponential();
        // Noise in each wider level's block around the pulse.
        t.noise.assign(static_cast<size_t>(levels), 0.0);
        for (int lv = k + 1; lv < levels; lv++) {
            const int b = 1 << lv, first = start / b * b;
            double sum = 0;
            for (int i = first; i < first + b; i++) sum += noise[static_cast<size_t>(i)];
            t.noise[static_cast<size_t>(lv)] = sum;
        }
    }
}

double pulse_union_model::detect_probability(double s) const {
    const double g = 1.0 + s;
    const int levels = static_cast<int>(thresholds_.size());
    long found = 0;
    for (const trial& t : trials_) {
        bool hit = false;
        for (int lv = 0; lv < levels && !hit; lv++) {
            const int b = 1 << lv;
            // Blocks no wider than the pulse tile it exactly and hold no noise, so g scales their
            // whole sum; in wider blocks it scales only the pulse's share.
            if (b <= width_) {
                for (int first = 0; first < width_ && !hit; first += b) {
                    double sum = 0;
                    for (int i = first; i < first + b; i++) sum += t.pulse[static_cast<size_t>(i)];
                    hit = g * sum > thresholds_[static_cast<size_t>(lv)];
                }
            } else {
                double sum = 0;
                for (double e : t.pulse) sum += e;
                hit = g * sum + t.noise[static_cast<size_t>(lv)] > thresholds_[static_cast<size_t>(lv)];
            }
        }
        found += hit;
    }
    return trials_.empty() ? 0.0 : static_cast<double>(found) / static_cast<double>(trials_.size());
}

int train_threshold(int n, int d, bool is_long, double mult) {
    const double a = mult * (is_long ? FFA_A_LONG : FFA_A_SHORT);
    const double b = mult * (is_long ? FFA_B_LONG : FFA_B_SHORT);
    const int k = d * n;
    // The sum is rounded to float before it is cut to a whole number, so both casts matter close
    // to an integer.
    return static_cast<int>(static_cast<float>(k + std::sqrt(2.0 * k) * (n * b + a)));
}

double train_matched_bin(double s, int nturns, int d, bool is_long) {
    const int shape = d * nturns;
    // A bin must pass both the pre-test (above its expected sum plus one) and the table.
    const double need = std::max(static_cast<double>(train_threshold(nturns, d, is_long)), shape + 1.0);
    return gamma_q(shape, need / (1.0 + s));
}

double half_point(const std::vector<double>& strengths, const std::vector<double>& fractions) {
    const size_t n = std::min(strengths.size(), fractions.size());
    for (size_t i = 1; i < n; i++) {
        // The lower point must lie strictly below 0.5, which also keeps the divisor positive.
        // Strengths 1 and 4 with fractions 0.25 and 0.75 give t = 0.5 and the result 2.
        if (fractions[i - 1] < 0.5 && fractions[i] >= 0.5) {
            const double l0 = std::log(strengths[i - 1]), l1 = std::log(strengths[i]);
            const double t = (0.5 - fractions[i - 1]) / (fractions[i] - fractions[i - 1]);
            return std::exp(l0 + t * (l1 - l0));
        }
    }
    return -1;
}

bool pulse_recovered(const std::vector<cv_signal>& list, const pulse_injection& inj, int dm_tolerance) {
    for (const cv_signal& s : list) {
        if (s.period != 0 || s.dm == 0 || (s.dm > 0) != (inj.sign > 0)) continue;
        if (std::abs(std::abs(s.dm) - inj.dm) > dm_tolerance) continue;
        if (s.scale < 0 || s.scale > 30) continue;
        const long first = s.peak_bin, end = first + (1L << s.scale);
        // Both ranges are half open: for a pulse at 100, a block at 96 misses with scale 2 (it
        // ends at 100) and overlaps with scale 3.
        if (first < inj.pos + inj.width && inj.pos < end) return true;
    }
    return false;
}

bool train_recovered(const std::vector<cv_signal>& list, const train_injection& inj) {
    for (const cv_signal& s : list) {
        if (s.period <= 0 || s.dm != inj.dm || s.scale != inj.fold_level) continue;
        const double found = s.period * std::ldexp(1.0, inj.fold_level);
        for (int m = 0; m < 16; m++) {
            // An injected period of 8192 at fold level 3 is matched by a listed period of 512:
            // that is 4096 samples, the m = 1 harmonic.
            if (std::fabs(found / std::ldexp(inj.period, -m) - 1.0) < 0.01) return true;
        }
    }
    return false;
}

}  // namespace sensitivity
