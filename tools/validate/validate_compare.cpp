// Equivalence of two results of one work unit. Hosts round the search's
// float sums differently (FFT plans, vector paths, compilers), so powers
// and significances agree only within tolerances, and a detection at its
// threshold may be present in one result only; everything else must match.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "cv_validate.h"

namespace validate {

namespace {

// The fast folding search's threshold formula (short and long fold buffer).
constexpr double kShortA = 4.829341, kShortB = -5.36972e-05;
constexpr double kLongA = 4.898856, kLongB = -5.65047e-06;

std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

std::string describe(const cv_signal& s) {
    if (s.period == 0)
        return "single pulse at peak_bin " + std::to_string(s.peak_bin) + " scale " +
               std::to_string(s.scale) + " (dm " + std::to_string(s.dm) + ", power " + num(s.peak_power) +
               ")";
    return "repeating pulse of period " + num(s.period) + " scale " + std::to_string(s.scale) +
           " ffa_scale " + std::to_string(s.ffa_scale) + " (dm " + std::to_string(s.dm) + ", " +
           num(s.num_std_devs) + " sigma)";
}

double rel_diff(double a, double b) {
    const double m = std::max(std::fabs(a), std::fabs(b));
    return m == 0 ? 0 : std::fabs(a - b) / m;
}

int log2_of(int n) {
    int k = 0;
    while (n > 1) {
        n >>= 1;
        k++;
    }
    return k;
}

class comparison {
  public:
    comparison(const result_file& a, const result_file& b, const limits& lim, const tolerances& tol,
               field_stats& st)
        : a_(a), b_(b), lim_(lim), tol_(tol), st_(st), thresh_(single_thresholds(a.header)) {}

    bool run(std::string& why);

  private:
    const result_file& a_;
    const result_file& b_;
    const limits& lim_;
    const tolerances& tol_;
    field_stats& st_;
    std::vector<double> thresh_;
    bool diverged_ = false;  // the lists parted under a reached pulse limit

    bool marginal(const cv_signal& s) const;
    bool rep_marginal(const cv_signal& s, int chunk, double a, double b) const;
    bool same_detection(const cv_signal& x, const cv_signal& y, const std::string& what, std::string& why);
    bool switched_detection(const cv_signal& x, const cv_signal& y, const std::string& what,
                            std::string& why);
    bool headers(std::string& why) const;
    // A repeating pulse's significance is (v - S) / (sqrt(S) g) for a bin
    // of power v and expected sum S close to v (g a little above 1), so the
    // power tolerance allows it to move by power_rel * sqrt(v).
    double nsd_tolerance(const cv_signal& x, const cv_signal& y) const {
        return tol_.power_rel * std::sqrt(std::max({x.peak_power, y.peak_power, 1.0}));
    }
    bool pulses(bool single, std::string& why);
    bool best_pulses(std::string& why);
};

// Within the power tolerance of the threshold it passed.
bool comparison::marginal(const cv_signal& s) const {
    if (s.period == 0)
        return s.scale >= 0 && s.scale < static_cast<int>(thresh_.size()) &&
               s.peak_power <= thresh_[s.scale] * (1 + tol_.power_rel);
    const analysis_cfg& c = a_.header.analysis_cfg.rec;
    return (s.scale == log2_of(c.dm_chunk_small) && rep_marginal(s, c.dm_chunk_small, kShortA, kShortB)) ||
           (s.scale == log2_of(c.dm_chunk_large) && rep_marginal(s, c.dm_chunk_large, kLongA, kLongB));
}

// A repeating pulse's threshold depends on how many fold samples its bin
// summed (n); its power v and significance give the bin's expected sum
// S = n D through v = S + nsd sqrt(S) (1 - n b / a), increasing in S.
bool comparison::rep_marginal(const cv_signal& s, int chunk, double a, double b) const {
    const double v = s.peak_power, nsd = s.num_std_devs, d = chunk;
    if (chunk <= 0) return false;
    if (nsd <= 0 || v <= 0) return nsd <= 0;
    double lo = 0, hi = v;
    for (int i = 0; i < 100; i++) {
        const double m = 0.5 * (lo + hi);
        const double f = m + nsd * std::sqrt(m) * (1 - (m / d) * b / a) - v;
        (f < 0 ? lo : hi) = m;
    }
    const double n = std::max(1.0, std::round(lo / d));
    const double k = n * d;
    const double threshold = k + std::sqrt(2 * k) * (n * b + a);
    return v <= threshold * (1 + tol_.power_rel);
}

// Both results list one and the same detection: every field agrees.
bool comparison::same_detection(const cv_signal& x, const cv_signal& y, const std::string& what,
                                std::string& why) {
    const double dp = rel_diff(x.peak_power, y.peak_power);
    const double dn = std::fabs(x.num_std_devs - y.num_std_devs);
    const double dper = rel_diff(x.period, y.period);
    const double dpos =
        std::max({std::fabs(x.ra - y.ra), std::fabs(x.decl - y.decl), std::fabs(x.time - y.time)});
    int dts = 0;
    const bool same_len = x.time_series.data.size() == y.time_series.data.size();
    if (same_len)
        for (std::size_t i = 0; i < x.time_series.data.size(); i++)
            dts = std::max(dts, std::abs(static_cast<int>(x.time_series.data[i]) - y.time_series.data[i]));
    st_.matched++;
    st_.peak_power_rel = std::max(st_.peak_power_rel, dp);
    if (x.period != 0) st_.num_std_devs = std::max(st_.num_std_devs, dn);
    st_.period_rel = std::max(st_.period_rel, dper);
    st_.position = std::max(st_.position, dpos);
    st_.time_series = std::max(st_.time_series, dts);
    if (dp > tol_.power_rel)
        why = what + ": peak_power " + num(x.peak_power) + " against " + num(y.peak_power);
    else if (x.period != 0 && dn > nsd_tolerance(x, y))
        why = what + ": num_std_devs " + num(x.num_std_devs) + " against " + num(y.num_std_devs);
    else if (dper > tol_.period_rel)
        why = what + ": period " + num(x.period) + " against " + num(y.period);
    else if (dpos > tol_.position_abs)
        why = what + ": time or position differ";
    else if (x.fft_num != y.fft_num || x.peak_bin != y.peak_bin || x.scale != y.scale ||
             x.ffa_scale != y.ffa_scale)
        why = what + ": fft_num, peak_bin, scale or ffa_scale differ";
    else if (x.time_series_len != y.time_series_len || !same_len)
        why = what + ": time series lengths differ";
    else if (dts > tol_.series_counts)
        why = what + ": time series differs by " + std::to_string(dts) + " counts";
    return why.empty();
}

// The results kept different detections of one group (another DM, or for
// repeating pulses another trial period within the search's 1% window):
// the search keeps the stronger, so they must be equally strong.
bool comparison::switched_detection(const cv_signal& x, const cv_signal& y, const std::string& what,
                                    std::string& why) {
    st_.dm_switched++;
    if (x.period == 0) {
        const double dp = rel_diff(x.peak_power, y.peak_power);
        const double dpos =
            std::max({std::fabs(x.ra - y.ra), std::fabs(x.decl - y.decl), std::fabs(x.time - y.time)});
        if (x.fft_num != y.fft_num || dpos > tol_.position_abs)
            why = what + ": time or position differ";
        else if (dp > tol_.power_rel)
            why = what + ": kept detections of power " + num(x.peak_power) + " (dm " + std::to_string(x.dm) +
                  ") and " + num(y.peak_power) + " (dm " + std::to_string(y.dm) + ")";
    } else if (std::fabs(x.num_std_devs - y.num_std_devs) > nsd_tolerance(x, y)) {
        why = what + ": kept detections of " + num(x.num_std_devs) + " and " + num(y.num_std_devs) + " sigma";
    }
    return why.empty();
}

bool comparison::headers(std::string& why) const {
    const std::string ha = a_.header.print_xml(true, false, false, "workunit_header");
    const std::string hb = b_.header.print_xml(true, false, false, "workunit_header");
    if (ha == hb) return true;
    std::size_t i = 0;
    while (i < ha.size() && i < hb.size() && ha[i] == hb[i]) i++;
    const std::size_t line = ha.rfind('\n', i == 0 ? 0 : i - 1);
    const std::size_t from = line == std::string::npos ? 0 : line + 1;
    std::string l = ha.substr(from, ha.find('\n', from) - from);
    l.erase(0, l.find_first_not_of(' '));
    why = "work unit headers differ (at \"" + l.substr(0, 60) + "\")";
    return false;
}

// One kind of entry. Pairs are formed first by identity (singles: peak_bin
// and scale; repeating pulses: scale, ffa_scale, dm, peak_bin and period), then
// repeating pulses left over within the search's own period window. What
// is left must be marginal, or displaced by marginal entries of the other
// result under a reached limit.
bool comparison::pulses(bool single, std::string& why) {
    std::vector<const cv_signal*> xs, ys;
    for (const cv_signal& s : a_.signals)
        if ((s.period == 0) == single) xs.push_back(&s);
    for (const cv_signal& s : b_.signals)
        if ((s.period == 0) == single) ys.push_back(&s);
    std::vector<int> pair_of(xs.size(), -1), switched(xs.size(), 0);
    std::vector<bool> used(ys.size(), false);
    for (std::size_t i = 0; i < xs.size(); i++) {
        const cv_signal& x = *xs[i];
        for (std::size_t j = 0; j < ys.size() && pair_of[i] < 0; j++) {
            const cv_signal& y = *ys[j];
            if (used[j] || x.scale != y.scale) continue;
            const bool same = single
                                  ? x.peak_bin == y.peak_bin
                                  : x.ffa_scale == y.ffa_scale && x.dm == y.dm && x.peak_bin == y.peak_bin &&
                                        rel_diff(x.period, y.period) <= tol_.period_rel;
            if (same) {
                pair_of[i] = static_cast<int>(j);
                used[j] = true;
                switched[i] = single && x.dm != y.dm;
            }
        }
    }
    if (!single) {
        for (std::size_t i = 0; i < xs.size(); i++) {
            if (pair_of[i] >= 0) continue;
            const cv_signal& x = *xs[i];
            int best = -1;
            for (std::size_t j = 0; j < ys.size(); j++) {
                const cv_signal& y = *ys[j];
                if (used[j] || x.scale != y.scale || x.ffa_scale != y.ffa_scale) continue;
                if (std::fabs(1 - y.period / x.period) >= tol_.group_rel &&
                    std::fabs(1 - x.period / y.period) >= tol_.group_rel)
                    continue;
                if (best < 0 || std::fabs(y.num_std_devs - x.num_std_devs) <
                                    std::fabs(ys[best]->num_std_devs - x.num_std_devs))
                    best = static_cast<int>(j);
            }
            if (best >= 0) {
                pair_of[i] = best;
                used[best] = true;
                switched[i] = 1;
            }
        }
    }

    // Entries in one result only.
    const int limit = single ? lim_.single : lim_.rep;
    const bool a_full = limit > 0 && xs.size() == static_cast<std::size_t>(limit);
    const bool b_full = limit > 0 && ys.size() == static_cast<std::size_t>(limit);
    long a_marginal = 0, b_marginal = 0, a_strong = 0, b_strong = 0;
    const cv_signal *a_first = nullptr, *b_first = nullptr;
    for (std::size_t i = 0; i < xs.size(); i++)
        if (pair_of[i] < 0) {
            if (marginal(*xs[i]))
                a_marginal++;
            else if (a_strong++ == 0)
                a_first = xs[i];
        }
    for (std::size_t j = 0; j < ys.size(); j++)
        if (!used[j]) {
            if (marginal(*ys[j]))
                b_marginal++;
            else if (b_strong++ == 0)
                b_first = ys[j];
        }
    // A marginal entry that one host listed fills a place the other host
    // gave to a later detection once the limit was reached.
    const bool a_displaced_ok = a_strong == 0 || (b_full && a_strong <= b_marginal);
    const bool b_displaced_ok = b_strong == 0 || (a_full && b_strong <= a_marginal);
    if (!a_displaced_ok) {
        why = describe(*a_first) + " only in the first result";
        return false;
    }
    if (!b_displaced_ok) {
        why = describe(*b_first) + " only in the second result";
        return false;
    }
    st_.marginal_only += a_marginal + b_marginal;
    st_.displaced += a_strong + b_strong;
    if ((a_full || b_full) && (a_marginal + b_marginal + a_strong + b_strong) > 0) diverged_ = true;
    // A marginal detection one host listed first may hold its place to the
    // end: once that host's limit is reached, no stronger detection there
    // replaces it, while the other host listed the stronger one.
    for (std::size_t i = 0; i < xs.size(); i++)
        if (pair_of[i] >= 0 && switched[i] &&
            ((a_full && marginal(*xs[i])) || (b_full && marginal(*ys[pair_of[i]]))))
            diverged_ = true;

    for (std::size_t i = 0; i < xs.size(); i++) {
        if (pair_of[i] < 0) continue;
        const cv_signal& x = *xs[i];
        const cv_signal& y = *ys[pair_of[i]];
        const std::string what = describe(x);
        std::string fault;
        const bool agree =
            switched[i] ? switched_detection(x, y, what, fault) : same_detection(x, y, what, fault);
        if (agree) continue;
        // Once a limit stops one host from listing, it also stops it from
        // replacing an entry by a stronger detection the other host saw.
        const bool a_stopped = a_full && x.peak_power <= y.peak_power;
        const bool b_stopped = b_full && y.peak_power <= x.peak_power;
        if (diverged_ && switched[i] && (a_stopped || b_stopped)) continue;
        why = fault;
        return false;
    }
    return true;
}

bool comparison::best_pulses(std::string& why) {
    if (a_.best.size() != b_.best.size()) {
        why = "best pulse counts differ";
        return false;
    }
    for (std::size_t lv = 0; lv < a_.best.size(); lv++) {
        const cv_signal& x = a_.best[lv];
        const cv_signal& y = b_.best[lv];
        const std::string what = "best pulse of level " + std::to_string(lv);
        std::string fault;
        const bool same = x.peak_bin == y.peak_bin && x.dm == y.dm;
        const bool agree = same ? same_detection(x, y, what, fault) : switched_detection(x, y, what, fault);
        // Results that parted under a reached limit stopped at different
        // places, so their best pulses cover different stretches of data.
        if (!agree && !diverged_) {
            why = fault;
            return false;
        }
    }
    return true;
}

bool comparison::run(std::string& why) {
    return headers(why) && pulses(true, why) && pulses(false, why) && best_pulses(why);
}

}  // namespace

void field_stats::merge(const field_stats& o) {
    peak_power_rel = std::max(peak_power_rel, o.peak_power_rel);
    num_std_devs = std::max(num_std_devs, o.num_std_devs);
    period_rel = std::max(period_rel, o.period_rel);
    position = std::max(position, o.position);
    time_series = std::max(time_series, o.time_series);
    matched += o.matched;
    dm_switched += o.dm_switched;
    marginal_only += o.marginal_only;
    displaced += o.displaced;
}

bool compare_results(const result_file& a, const result_file& b, const limits& lim, const tolerances& tol,
                     std::string& why, field_stats* stats) {
    why.clear();
    field_stats local;
    comparison c(a, b, lim, tol, stats ? *stats : local);
    return c.run(why);
}

std::size_t pick_canonical(const std::vector<const result_file*>& results, const limits& lim,
                           const tolerances& tol, std::vector<bool>& agree) {
    const std::size_t n = results.size();
    std::vector<std::vector<bool>> eq(n, std::vector<bool>(n, false));
    std::string why;
    for (std::size_t i = 0; i < n; i++) {
        eq[i][i] = true;
        for (std::size_t j = i + 1; j < n; j++)
            eq[i][j] = eq[j][i] = compare_results(*results[i], *results[j], lim, tol, why);
    }
    std::size_t best = 0;
    long best_count = -1;
    for (std::size_t i = 0; i < n; i++) {
        const long c = std::count(eq[i].begin(), eq[i].end(), true);
        if (c > best_count) {
            best = i;
            best_count = c;
        }
    }
    agree.assign(n, false);
    for (std::size_t i = 0; i < n; i++) agree[i] = n > 0 && eq[best][i];
    return best;
}

}  // namespace validate
