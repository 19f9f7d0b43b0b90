// Equivalence of two results of one work unit. Hosts round the search's
// float sums differently (FFT plans, vector paths, compilers), so powers
// and significances agree only within tolerances, and a detection at its
// threshold may be present in one result only; everything else must match.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "cv_validate.h"
#include "validate_model.h"

namespace validate {

namespace {

std::string num(double v) { return message_number(v); }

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

// Where one result's search stopped listing: the key of the entry that
// reached a limit (the search appends new entries, so it is the last of
// its kind), or the end.
struct coverage {
    loop_key single_full = end_key();  // from here on no single pulse above its threshold was kept
    loop_key rep_full = end_key();
    loop_key stop = end_key();         // both limits reached: nothing after this was searched
};

class comparison {
  public:
    comparison(const result_file& a, const result_file& b, const limits& lim, const tolerances& tol,
               field_stats& st)
        : a_(a), b_(b), lim_(lim), tol_(tol), st_(st), thresh_(single_thresholds(a.header)),
          folds_(fold_searches(a.header)), ca_(cover(a)), cb_(cover(b)) {}

    bool run(std::string& why);
    // The entries excused as present in one result only, once run is true.
    const std::vector<const cv_signal*>& one_sided() const { return excused_; }

  private:
    const result_file& a_;
    const result_file& b_;
    const limits& lim_;
    const tolerances& tol_;
    field_stats& st_;
    std::vector<double> thresh_;
    std::vector<fold_search> folds_;
    coverage ca_, cb_;
    long one_sided_ = 0;  // entries of both kinds in one result only
    std::vector<const cv_signal*> excused_;

    coverage cover(const result_file& r) const;
    loop_key key(const cv_signal& s) const { return entry_key(a_.header, folds_, s); }
    bool marginal(const cv_signal& s) const;
    // Power within the tolerance, relative to the smaller of the two.
    bool power_agrees(double x, double y) const {
        return std::fabs(x - y) <= tol_.power_rel * std::min(std::fabs(x), std::fabs(y));
    }
    // A repeating pulse's significance is (v - S) / (sqrt(S) g) for a bin
    // of power v and expected sum S close to v, so the power tolerance lets
    // it move by power_rel * sqrt(v), v the smaller power.
    double nsd_tolerance(const cv_signal& x, const cv_signal& y) const {
        return tol_.power_rel * std::sqrt(std::max(1.0, std::min(x.peak_power, y.peak_power)));
    }
    bool same_detection(const cv_signal& x, const cv_signal& y, const std::string& what, std::string& why);
    bool switched_detection(const cv_signal& x, const cv_signal& y, const std::string& what,
                            std::string& why);
    bool headers(std::string& why) const;
    bool pulses(bool single, std::string& why);
    bool best_pulses(std::string& why);
};

coverage comparison::cover(const result_file& r) const {
    coverage c;
    int singles = 0, reps = 0;
    const cv_signal *last_single = nullptr, *last_rep = nullptr;
    for (const cv_signal& s : r.signals) {
        if (s.period == 0) {
            singles++;
            last_single = &s;
        } else {
            reps++;
            last_rep = &s;
        }
    }
    const bool sf = lim_.single > 0 && singles == lim_.single;
    const bool rf = lim_.rep > 0 && reps == lim_.rep;
    if (sf) c.single_full = key(*last_single);
    if (rf) c.rep_full = key(*last_rep);
    if (sf && rf) c.stop = key(r.signals.back());
    return c;
}

// So near the threshold it passed that another host's rounding may have
// left it below.
bool comparison::marginal(const cv_signal& s) const {
    if (s.period == 0)
        return s.scale >= 0 && s.scale < static_cast<int>(thresh_.size()) &&
               s.peak_power <= thresh_[s.scale] * (1 + tol_.marginal_rel);
    const fold_search* f = search_of(folds_, s);
    if (!f) return false;
    for (const fold_bin& b : fold_bins(*f, s.period, s.ffa_scale))
        if (s.peak_power <= fold_threshold(*f, b.k) * (1 + tol_.marginal_rel)) return true;
    return false;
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
    if (!power_agrees(x.peak_power, y.peak_power))
        why = what + ": peak_power " + num(x.peak_power) + " against " + num(y.peak_power);
    else if (x.period != 0 && dn > nsd_tolerance(x, y))
        why = what + ": num_std_devs " + num(x.num_std_devs) + " against " + num(y.num_std_devs);
    else if (dper > tol_.period_rel)
        why = what + ": period " + num(x.period) + " against " + num(y.period);
    else if (dpos > tol_.position_abs)
        why = what + ": time or position differ";
    else if (x.dm != y.dm || x.fft_num != y.fft_num || x.peak_bin != y.peak_bin || x.scale != y.scale ||
             x.ffa_scale != y.ffa_scale)
        why = what + ": dm, fft_num, peak_bin, scale or ffa_scale differ";
    else if (x.time_series_len != y.time_series_len || !same_len)
        why = what + ": time series lengths differ";
    else if (dts > tol_.series_counts)
        why = what + ": time series differs by " + std::to_string(dts) + " counts";
    return why.empty();
}

// The results kept different detections of one group: the search keeps
// the stronger, so the two are equally strong, and a host's rounding only
// tips the balance between neighbours: DMs of one sign within a small DM
// chunk, periods within a few trial steps.
bool comparison::switched_detection(const cv_signal& x, const cv_signal& y, const std::string& what,
                                    std::string& why) {
    st_.dm_switched++;
    const int ddm = std::abs(x.dm - y.dm);
    st_.switch_dm = std::max(st_.switch_dm, ddm);
    const int chunk = a_.header.analysis_cfg.rec.dm_chunk_small;
    const bool one_sign = (x.dm < 0) == (y.dm < 0);
    if (x.period == 0) {
        const double dpos =
            std::max({std::fabs(x.ra - y.ra), std::fabs(x.decl - y.decl), std::fabs(x.time - y.time)});
        if (x.fft_num != y.fft_num || dpos > tol_.position_abs)
            why = what + ": time or position differ";
        else if (!one_sign || ddm >= chunk)
            why = what + ": kept detections at dm " + std::to_string(x.dm) + " and " + std::to_string(y.dm);
        else if (!power_agrees(x.peak_power, y.peak_power))
            why = what + ": kept detections of power " + num(x.peak_power) + " (dm " + std::to_string(x.dm) +
                  ") and " + num(y.peak_power) + " (dm " + std::to_string(y.dm) + ")";
        return why.empty();
    }
    const double dper = rel_diff(x.period, y.period);
    st_.switch_period_rel = std::max(st_.switch_period_rel, dper);
    if (!one_sign || ddm > chunk)
        why = what + ": kept detections at dm " + std::to_string(x.dm) + " and " + std::to_string(y.dm);
    else if (dper > tol_.switch_period_rel)
        why = what + ": kept detections of period " + num(x.period) + " and " + num(y.period);
    else if (!power_agrees(x.peak_power, y.peak_power) &&
             std::fabs(x.num_std_devs - y.num_std_devs) > nsd_tolerance(x, y))
        why = what + ": kept detections of " + num(x.num_std_devs) + " and " + num(y.num_std_devs) + " sigma";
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

// One kind of entry. Pairs are formed by identity first (singles: peak_bin
// and scale, the search's own group; repeating pulses: scale, ffa_scale,
// dm, peak_bin and period), then repeating pulses left over within the
// search's 1% window. Every pair is compared. An entry in one result only
// is excused when it is marginal, or when it was displaced: it comes after
// the last entry its result shares, the other result reached the limit,
// and that one lists at least as many marginal entries of its own.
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
                if (best < 0 || rel_diff(y.period, x.period) < rel_diff(ys[best]->period, x.period))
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
    long a_last_shared = -1, b_last_shared = -1;
    for (std::size_t i = 0; i < xs.size(); i++)
        if (pair_of[i] >= 0) {
            a_last_shared = static_cast<long>(i);
            b_last_shared = std::max(b_last_shared, static_cast<long>(pair_of[i]));
        }
    // A displaced entry was found after the other host reached its limit
    // (its limit point: the key of the entry that reached it).
    const loop_key& a_point = single ? ca_.single_full : ca_.rep_full;
    const loop_key& b_point = single ? cb_.single_full : cb_.rep_full;
    // A single pulse one host listed at its threshold was just below it at
    // the other, where it still reached the best pulses (only samples above
    // the threshold are kept from them after a limit): the other's best of
    // that level is at least that strong, wherever its search covered it.
    for (int side = 0; side < 2; side++) {
        const auto& list = side == 0 ? xs : ys;
        const result_file& other = side == 0 ? b_ : a_;
        const coverage& oc = side == 0 ? cb_ : ca_;
        for (std::size_t i = 0; single && i < list.size(); i++) {
            const cv_signal& m = *list[i];
            if ((side == 0 ? pair_of[i] >= 0 : used[i]) || !marginal(m)) continue;
            if (m.scale < 0 || static_cast<std::size_t>(m.scale) >= other.best.size() || !(key(m) < oc.stop)) continue;
            if (other.best[m.scale].peak_power < m.peak_power * (1 - 2 * tol_.marginal_rel)) {
                why = describe(m) + " only in the " + (side == 0 ? "first" : "second") +
                      " result, above the other's best pulse of its level";
                return false;
            }
        }
    }
    long a_marginal = 0, b_marginal = 0, a_strong = 0, b_strong = 0;
    long a_bad = -1, b_bad = -1;  // the first entry of each that is neither marginal nor displaced
    long a_first = -1, b_first = -1;  // the first that is not marginal
    for (std::size_t i = 0; i < xs.size(); i++)
        if (pair_of[i] < 0) {
            if (marginal(*xs[i])) {
                a_marginal++;
            } else {
                if (a_strong++ == 0) a_first = static_cast<long>(i);
                if (a_bad < 0 && !(static_cast<long>(i) > a_last_shared && b_point < key(*xs[i])))
                    a_bad = static_cast<long>(i);
            }
        }
    for (std::size_t j = 0; j < ys.size(); j++)
        if (!used[j]) {
            if (marginal(*ys[j])) {
                b_marginal++;
            } else {
                if (b_strong++ == 0) b_first = static_cast<long>(j);
                if (b_bad < 0 && !(static_cast<long>(j) > b_last_shared && a_point < key(*ys[j])))
                    b_bad = static_cast<long>(j);
            }
        }
    if (a_strong > 0 && (a_bad >= 0 || !b_full || a_strong > b_marginal)) {
        why = describe(*xs[a_bad >= 0 ? a_bad : a_first]) + " only in the first result";
        return false;
    }
    if (b_strong > 0 && (b_bad >= 0 || !a_full || b_strong > a_marginal)) {
        why = describe(*ys[b_bad >= 0 ? b_bad : b_first]) + " only in the second result";
        return false;
    }
    one_sided_ += a_marginal + b_marginal + a_strong + b_strong;
    for (std::size_t i = 0; i < xs.size(); i++)
        if (pair_of[i] < 0) excused_.push_back(xs[i]);
    for (std::size_t j = 0; j < ys.size(); j++)
        if (!used[j]) excused_.push_back(ys[j]);
    st_.marginal_only += a_marginal + b_marginal;
    st_.displaced += a_strong + b_strong;

    // What makes a host reach a limit before the other: a marginal entry of
    // its own, in it only or held where the other kept another detection.
    bool a_cause = a_marginal > 0, b_cause = b_marginal > 0;
    for (std::size_t i = 0; i < xs.size(); i++)
        if (pair_of[i] >= 0 && switched[i]) {
            a_cause = a_cause || marginal(*xs[i]);
            b_cause = b_cause || marginal(*ys[pair_of[i]]);
        }
    const coverage& ca = ca_;
    const coverage& cb = cb_;
    for (std::size_t i = 0; i < xs.size(); i++) {
        if (pair_of[i] < 0) continue;
        const cv_signal& x = *xs[i];
        const cv_signal& y = *ys[pair_of[i]];
        const std::string what = describe(x);
        std::string fault;
        const bool agree =
            switched[i] ? switched_detection(x, y, what, fault) : same_detection(x, y, what, fault);
        if (agree) continue;
        // A host that listed a marginal detection the other did not reached
        // the limit first, and from then on it replaced no entry: where it
        // holds a weaker detection the other, still listing, may hold a
        // stronger one of the group found after that point.
        const loop_key& fa = single ? ca.single_full : ca.rep_full;
        const loop_key& fb = single ? cb.single_full : cb.rep_full;
        const double vx = single ? x.peak_power : x.num_std_devs, vy = single ? y.peak_power : y.num_std_devs;
        const bool a_stopped = a_full && a_cause && fa < fb && vx < vy && fa < key(y);
        const bool b_stopped = b_full && b_cause && fb < fa && vy < vx && fb < key(x);
        if (switched[i] && (a_stopped || b_stopped)) continue;
        why = fault;
        return false;
    }
    return true;
}

// Best pulses over the data both results covered: the samples before both
// stopped, and of those after a result's single pulse limit only the ones
// below the threshold (the search keeps no sample above it from then on).
// A best pulse inside that common part is the strongest sample there, so
// the other result's best is at least as strong; two such are equal.
bool comparison::best_pulses(std::string& why) {
    if (a_.best.size() != b_.best.size()) {
        why = "best pulse counts differ";
        return false;
    }
    const loop_key end = std::min(ca_.stop, cb_.stop);
    const loop_key full = std::min(ca_.single_full, cb_.single_full);
    for (std::size_t lv = 0; lv < a_.best.size(); lv++) {
        const cv_signal& x = a_.best[lv];
        const cv_signal& y = b_.best[lv];
        const double t = lv < thresh_.size() ? thresh_[lv] : 0;
        auto common = [&](const cv_signal& s) {
            const loop_key k = key(s);
            return k < end && (k < full || s.peak_power <= t * (1 - tol_.marginal_rel));
        };
        const bool cx = common(x), cy = common(y);
        const std::string what = "best pulse of level " + std::to_string(lv);
        std::string fault;
        if (cx && cy) {
            const bool same = x.peak_bin == y.peak_bin && x.dm == y.dm;
            if (same ? same_detection(x, y, what, fault) : power_agrees(x.peak_power, y.peak_power)) continue;
            if (fault.empty()) {
                st_.dm_switched++;
                fault = what + ": power " + num(x.peak_power) + " against " + num(y.peak_power);
            }
        } else if (cx && y.peak_power < x.peak_power * (1 - tol_.power_rel)) {
            fault = what + ": " + num(y.peak_power) + " in the second result, below the " + num(x.peak_power) +
                    " both covered";
        } else if (cy && x.peak_power < y.peak_power * (1 - tol_.power_rel)) {
            fault = what + ": " + num(x.peak_power) + " in the first result, below the " + num(y.peak_power) +
                    " both covered";
        } else {
            continue;
        }
        why = fault;
        return false;
    }
    return true;
}

bool comparison::run(std::string& why) {
    if (!headers(why) || !pulses(true, why) || !pulses(false, why)) return false;
    st_.one_sided_max = std::max(st_.one_sided_max, static_cast<int>(one_sided_));
    if (one_sided_ > tol_.one_sided) {
        why = std::to_string(one_sided_) + " pulses in one result only, more than honest hosts differ by (" +
              std::to_string(tol_.one_sided) + ")";
        return false;
    }
    return best_pulses(why);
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
    one_sided_max = std::max(one_sided_max, o.one_sided_max);
    switch_dm = std::max(switch_dm, o.switch_dm);
    switch_period_rel = std::max(switch_period_rel, o.switch_period_rel);
}

bool compare_results(const result_file& a, const result_file& b, const limits& lim, const tolerances& tol,
                     std::string& why, field_stats* stats) {
    return compare_confirmed(a, b, lim, tol, nullptr, why, stats) == ok;
}

status compare_confirmed(const result_file& a, const result_file& b, const limits& lim, const tolerances& tol,
                         entry_check* check, std::string& why, field_stats* stats) {
    why.clear();
    field_stats local;
    comparison c(a, b, lim, tol, stats ? *stats : local);
    if (!c.run(why)) return invalid;
    if (!check) return ok;
    if (const status st = check->check_header(a.header, why); st != ok) return st;
    for (const cv_signal* s : c.one_sided()) {
        std::string fault;
        const status st = check->confirm(a.header, *s, tol, fault);
        if (st == ok) continue;
        why = describe(*s) + " in one result only: " + fault;
        return st;
    }
    return ok;
}

status spot_check(const result_file& r, const limits& lim, const tolerances& tol, entry_check& check,
                  std::string& why, int* confirmed) {
    why.clear();
    if (confirmed) *confirmed = 0;
    if (const status st = check.check_header(r.header, why); st != ok) return st;
    // Single pulses of different levels meet different thresholds: the
    // strongest is the one furthest above its own.
    const std::vector<double> thresh = single_thresholds(r.header);
    auto ratio = [&thresh](const cv_signal& s) {
        const bool known = s.scale >= 0 && s.scale < static_cast<int>(thresh.size()) && thresh[s.scale] > 0;
        return known ? s.peak_power / thresh[s.scale] : s.peak_power;
    };
    const cv_signal* single = nullptr;
    int singles = 0;
    for (const cv_signal& s : r.signals) {
        if (s.period != 0) continue;
        singles++;
        if (!single || ratio(s) > ratio(*single)) single = &s;
    }
    const int top_rep = strongest(r.signals, false);
    const cv_signal* rep = top_rep < 0 ? nullptr : &r.signals[top_rep];
    const int reps = static_cast<int>(r.signals.size()) - singles;
    // A list without single pulses still claims its best pulses: the
    // loudest samples of the search, which a forger invents as well.
    const cv_signal* best = nullptr;
    if (!single)
        for (const cv_signal& b : r.best)
            if (b.peak_power > 0 && (!best || ratio(b) > ratio(*best))) best = &b;
    struct claim {
        const cv_signal* s;
        bool reached;
        const char* what;
    };
    for (const claim& c : {claim{single, lim.single > 0 && singles >= lim.single, "its strongest "},
                           claim{rep, lim.rep > 0 && reps >= lim.rep, "its strongest "},
                           claim{best, false, "its best "}}) {
        if (!c.s) continue;
        std::string fault;
        const status st = c.s == best ? check.confirm_best(r.header, *c.s, tol, fault)
                                      : check.confirm_listed(r.header, *c.s, c.reached ? &r.signals : nullptr,
                                                             tol, fault);
        if (st != ok) {
            why = c.what + describe(*c.s) + ": " + fault;
            return st;
        }
        if (confirmed) ++*confirmed;
    }
    return ok;
}

std::size_t pick_canonical(const std::vector<const result_file*>& results, const limits& lim,
                           const tolerances& tol, std::vector<bool>& agree, entry_check* check) {
    const std::size_t n = results.size();
    std::vector<std::vector<bool>> eq(n, std::vector<bool>(n, false));
    std::string why;
    for (std::size_t i = 0; i < n; i++) {
        eq[i][i] = true;
        for (std::size_t j = i + 1; j < n; j++)
            eq[i][j] = eq[j][i] = compare_confirmed(*results[i], *results[j], lim, tol, check, why) == ok;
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
