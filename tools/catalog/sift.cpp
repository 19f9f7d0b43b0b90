/*
 * Groups one result's signals by their index into the input vector and returns the groups
 * strongest first. Signals with a zero period go through a union-find over time and DM, the others
 * through a greedy pass that starts each train at the strongest fold left. Both kinds land in one
 * list, where finish picks the best member and DM, and trains also get a fundamental period. That
 * list is then sorted by strength, and only afterwards are echoes looked up, because they are
 * recorded as positions in the sorted list. The last step folds each echo's members into its
 * event.
 */
#include "sift.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>

#include "cv_stats.h"

namespace catalog {

namespace {

// A scale outside 0..14 counts as the nearer end, so the shifts and powers of two built from it
// stay between 1 and 16384.
int clamp_scale(int s) { return std::clamp(s, 0, 14); }

// The signs are ignored: -100 and 103 are 3 apart. Widening to 64 bits first keeps the absolute
// value of the lowest int from overflowing.
bool abs_dm_near(int a, int b, int limit) { return std::llabs(std::llabs(int64_t(a)) - std::llabs(int64_t(b))) <= limit; }

struct disjoint_sets {
    // A root is its own parent; two elements are in one set when find gives the same root.
    std::vector<size_t> parent;
    explicit disjoint_sets(size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), size_t(0)); }
    // Each step also points x at its grandparent, which shortens the path for later calls.
    size_t find(size_t x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    }
    void join(size_t a, size_t b) { parent[find(a)] = find(b); }
};

// Needs at least one member, and for a train best already set to the seed.
void finish(sift_candidate& c, const std::vector<sift_input>& in, double dm_spread) {
    std::sort(c.members.begin(), c.members.end());
    // A train's best is its seed, set before; a single event's is found here.
    if (!c.train) c.best = c.members.front();
    c.dm_min = c.dm_max = in[c.best].dm;
    for (size_t m : c.members) {
        const sift_input& s = in[m];
        if (!c.train && s.sigma > in[c.best].sigma) c.best = m;
        c.dm_min = std::min(c.dm_min, s.dm);
        c.dm_max = std::max(c.dm_max, s.dm);
        // A DM of zero counts as positive. A side without members keeps its 0.
        double& side = s.dm < 0 ? c.sigma_neg : c.sigma_pos;
        side = std::max(side, s.sigma);
    }
    c.dm = in[c.best].dm;
    if (c.train) return;
    // Singles at DM -10, -12 and -20 with sigma 9, 8 and 6 and a spread of 2 have a cut at 7, so
    // the first two average to 11 and the DM becomes -11. With a spread of zero or more the best
    // passes its own cut, so n is at least 1.
    double sum = 0;
    int n = 0;
    for (size_t m : c.members)
        if (in[m].sigma >= in[c.best].sigma - dm_spread) {
            sum += static_cast<double>(std::llabs(int64_t(in[m].dm)));
            n++;
        }
    c.dm = static_cast<int>(std::lround(sum / n)) * (in[c.best].dm < 0 ? -1 : 1);
}

}  // namespace

double period_samples(const sift_input& s) { return std::ldexp(s.period, clamp_scale(s.scale)); }

int64_t width_samples(int scale) { return int64_t(1) << clamp_scale(scale); }

double single_pulse_sigma(double power, int scale) { return stats::single_pulse_sigma(power, scale); }

// Tries n/1, then 1/m, then the small fractions, and leaves n and m untouched when nothing fits. A
// ratio of 1.5 fails against 2/1 and 1/1 and is found as 3/2. With small at 8, 11/3 is refused.
bool harmonic_ratio(double p, double f, double tol, int max_n, int max_m, int small, int* n, int* m) {
    if (!(p > 0) || !(f > 0) || !std::isfinite(p) || !std::isfinite(f)) return false;
    const double x = p / f;
    auto found = [&](double nn, double mm) {
        if (n) *n = static_cast<int>(nn);
        if (m) *m = static_cast<int>(mm);
        return true;
    };
    const double k = std::round(x);
    if (k >= 1 && k <= max_n && std::fabs(x / k - 1) <= tol) return found(k, 1);
    const double j = std::round(1 / x);
    if (j >= 1 && j <= max_m && std::fabs(x * j - 1) <= tol) return found(1, j);
    // Going up from the smallest denominator finds a ratio such as 6/4 as 3/2.
    for (int mm = 2; mm <= small; mm++) {
        const double nn = std::round(x * mm);
        if (nn >= 2 && nn <= small && std::fabs(x * mm / nn - 1) <= tol) return found(nn, mm);
    }
    return false;
}

// Periods 50 and 33.33 with weights 5 and 4: the trials 33.33, 50 and 66.67 explain 4, 5 and 4,
// while 100 explains 9. At a share of 0.6 the bar is 5.4, so 100 is the shortest that passes. The
// weights must be as many as the periods; without a positive period the result is 0.
double fundamental_period(const std::vector<double>& periods, const std::vector<double>& weights, double tol,
                          double share) {
    auto harmonic_of = [&](double pi, double f) {
        const double n = std::round(f / pi);
        return n >= 1 && n <= 64 && std::fabs(pi * n / f - 1) <= tol ? n : 0.0;
    };
    std::vector<std::pair<double, double>> trials;  // (F, weight explained)
    double best = 0;
    for (double pj : periods) {
        if (!(pj > 0)) continue;
        for (int k = 1; k <= 16; k++) {
            const double f = pj * k;
            double w = 0;
            for (size_t i = 0; i < periods.size(); i++)
                if (periods[i] > 0 && harmonic_of(periods[i], f) > 0) w += std::max(weights[i], 1e-9);
            trials.emplace_back(f, w);
            best = std::max(best, w);
        }
    }
    if (trials.empty()) return 0;
    std::sort(trials.begin(), trials.end());
    // The longest trial stands when none reaches the bar, as with a share above 1.
    double f = trials.back().first;
    for (const auto& t : trials)
        if (t.second >= share * best) {
            f = t.first;
            break;
        }
    double sum = 0, wsum = 0;
    for (size_t i = 0; i < periods.size(); i++) {
        const double n = periods[i] > 0 ? harmonic_of(periods[i], f) : 0;
        if (n == 0) continue;
        const double w = std::max(weights[i], 1e-9);
        // Multiplying by n turns each member's period into its own estimate of the fundamental: 50
        // * 2 and 33.33 * 3 both give about 100.
        sum += w * periods[i] * n;
        wsum += w;
    }
    return wsum > 0 ? sum / wsum : f;
}

namespace {

// Marks wrap echoes among the single-pulse events (see sift.h).
void find_echoes(std::vector<sift_candidate>& out, const std::vector<sift_input>& in, const sift_params& p) {
    if (p.fft_len <= 0) return;
    const int64_t n = p.fft_len, half = n / 2;
    for (size_t a = 0; a < out.size(); a++) {
        sift_candidate& ca = out[a];
        if (ca.train || ca.echo_of >= 0) continue;
        const sift_input& x = in[ca.best];
        const int64_t wx = width_samples(x.scale);
        const int64_t after = x.peak_bin % half;
        // With a transform of 1024, a peak at 1030 lies 6 samples past a multiple of 512, and its
        // partner is expected near 6. A peak inside the first transform has no earlier place to
        // wrap to.
        if (x.peak_bin < n || after > std::llabs(int64_t(x.dm)) + wx + 64) continue;
        for (size_t b = 0; b < out.size(); b++) {
            sift_candidate& cb = out[b];
            // An event that has echoes can't become one, and an echo takes none (see above). This
            // keeps the links one level deep, which the merge in sift relies on: members of an
            // echo's echo would be lost.
            if (b == a || cb.train || cb.echo_of >= 0 || !cb.echoes.empty()) continue;
            const sift_input& y = in[cb.best];
            // The echo may come out stronger than the event (measured: 8.9 against
            // 8.7 sigma in one polarisation); its place, one transform earlier, tells.
            if (!abs_dm_near(x.dm, y.dm, std::max(1, p.dm_chunk_large))) continue;
            if (std::llabs(y.peak_bin - (x.peak_bin - n)) > wx + width_samples(y.scale) + 64) continue;
            cb.echo_of = static_cast<long>(a);
            ca.echoes.push_back(b);
        }
    }
}

}  // namespace

std::vector<sift_candidate> sift(const std::vector<sift_input>& in, const sift_params& p) {
    const int chunk_small = std::max(1, p.dm_chunk_small);
    const int chunk_large = std::max(1, p.dm_chunk_large);
    std::vector<sift_candidate> out;

    // Single pulses, swept in time order: a pair further apart than the
    // widest extent plus the largest DM link cannot touch.
    std::vector<size_t> singles;
    for (size_t i = 0; i < in.size(); i++)
        if (in[i].period == 0) singles.push_back(i);
    std::sort(singles.begin(), singles.end(), [&](size_t a, size_t b) { return in[a].peak_bin < in[b].peak_bin; });
    int64_t reach = 0;
    for (size_t i : singles) reach = std::max(reach, width_samples(in[i].scale));
    // No link is longer than the larger of chunk_small and the widest extent: a widest extent of 4
    // and a chunk of 8 give a reach of 12. The break below also needs the peaks in ascending
    // order.
    reach += std::max<int64_t>(chunk_small, reach);
    // Sized for the whole input so that input indices serve directly as elements.
    disjoint_sets sets(in.size());
    for (size_t a = 0; a < singles.size(); a++) {
        const sift_input& x = in[singles[a]];
        for (size_t b = a + 1; b < singles.size(); b++) {
            const sift_input& y = in[singles[b]];
            if (y.peak_bin - x.peak_bin > reach) break;
            const int64_t wx = width_samples(x.scale), wy = width_samples(y.scale);
            const int64_t link = std::max<int64_t>(chunk_small, std::max(wx, wy));
            const int64_t ddm = std::llabs(std::llabs(int64_t(x.dm)) - std::llabs(int64_t(y.dm)));
            if (ddm > link) continue;
            // Peaks 100 and 110, both 4 wide, join at a DM difference of 7, since 110 < 111, but
            // not at 5, since 110 is past 109.
            if (x.peak_bin < y.peak_bin + wy + ddm && y.peak_bin < x.peak_bin + wx + ddm)
                sets.join(singles[a], singles[b]);
        }
    }
    // Maps a set's root to its place in out; -1 until the first member of that set turns up.
    std::vector<long> slot(in.size(), -1);
    for (size_t i : singles) {
        const size_t root = sets.find(i);
        if (slot[root] < 0) {
            slot[root] = static_cast<long>(out.size());
            out.emplace_back();
        }
        out[static_cast<size_t>(slot[root])].members.push_back(i);
    }

    // Repeating pulses: strongest first, each seed takes its harmonics.
    std::vector<size_t> reps;
    for (size_t i = 0; i < in.size(); i++)
        if (in[i].period != 0) reps.push_back(i);
    // The order of strength makes the first untaken fold the strongest left; equal ones keep their
    // input order.
    std::stable_sort(reps.begin(), reps.end(), [&](size_t a, size_t b) { return in[a].sigma > in[b].sigma; });
    std::vector<bool> taken(in.size(), false);
    for (size_t a = 0; a < reps.size(); a++) {
        const size_t seed = reps[a];
        if (taken[seed]) continue;
        taken[seed] = true;
        sift_candidate c;
        c.train = true;
        c.best = seed;
        c.members.push_back(seed);
        // A fold joins when its period is related to the seed's or to a
        // member's (11/3 of the fundamental is 11 times its third harmonic,
        // when that was detected); a few passes let such links settle.
        // Members are bounded by the signal count a result may have.
        constexpr size_t kLinkMembers = 4096;
        for (int pass = 0; pass < 3; pass++) {
            bool grew = false;
            for (size_t b = a + 1; b < reps.size(); b++) {
                const size_t j = reps[b];
                // The DM is compared with the seed, not with the member that links the period, so
                // a train can't drift away in DM through a chain of members.
                if (taken[j] || !abs_dm_near(in[j].dm, in[seed].dm, chunk_large)) continue;
                const double pj = period_samples(in[j]);
                bool related = false;
                for (size_t k = 0; k < c.members.size() && k < kLinkMembers && !related; k++)
                    related = harmonic_ratio(pj, period_samples(in[c.members[k]]), p.period_tol, p.max_harmonic,
                                             p.max_subharmonic, p.max_fraction);
                if (!related) continue;
                taken[j] = true;
                c.members.push_back(j);
                grew = true;
            }
            if (!grew) break;
        }
        out.push_back(std::move(c));
    }

    // Has to run before the sort below, which reads each candidate's best.
    for (sift_candidate& c : out) {
        finish(c, in, p.dm_spread);
        if (!c.train) continue;
        std::vector<double> periods, weights;
        for (size_t m : c.members) {
            periods.push_back(period_samples(in[m]));
            weights.push_back(in[m].sigma);
        }
        c.fundamental = fundamental_period(periods, weights, p.period_tol, p.fundamental_share);
    }
    std::stable_sort(out.begin(), out.end(),
                     [&](const sift_candidate& x, const sift_candidate& y) { return in[x.best].sigma > in[y.best].sigma; });
    find_echoes(out, in, p);
    // An echo's members belong to its event; the echo leaves the list.
    std::vector<sift_candidate> kept;
    std::vector<long> new_index(out.size(), -1);
    for (size_t i = 0; i < out.size(); i++)
        if (out[i].echo_of < 0) {
            new_index[i] = static_cast<long>(kept.size());
            kept.push_back(out[i]);
        }
    for (sift_candidate& c : kept) {
        std::vector<size_t> echoes;
        for (size_t e : c.echoes) {
            const sift_candidate& ec = out[e];
            // Only the member list grows: best, dm, the sigmas and the DM range still describe the
            // event's own members. The echo positions refer to out, so they are replaced by input
            // indices before returning.
            c.members.insert(c.members.end(), ec.members.begin(), ec.members.end());
            echoes.push_back(ec.best);  // now: the input index of the echo's strongest member
        }
        c.echoes = echoes;
        std::sort(c.members.begin(), c.members.end());
    }
    return kept;
}

}  // namespace catalog
