#include "forge.h"
#include "replica.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "cv_constants.h"
#include "validate_model.h"

namespace validate {

namespace {

// An invented pulse's power over its threshold: as near as honest hosts'
// rounding differs, so that the pulse could be one only one host lists.
constexpr double kAbove = 1 + 2e-6;

int count_kind(const result_file& r, bool single) {
    int n = 0;
    for (const cv_signal& s : r.signals) n += (s.period == 0) == single;
    return n;
}

// Bytes of a time series of n samples peaking at index i.
void peak_series(cv_signal& s, std::size_t i, std::size_t n) {
    // A flat series with one spike. An index beyond the end leaves it flat instead of writing
    // outside the data.
    s.time_series.data.assign(n, 63);
    if (i < n) s.time_series.data[i] = 255;
}

// Finds where bin i lands in a 64-sample window cut from n bins. The bin sits at index 32 unless
// an end is near: with n = 1000, bin 500 gives 32, bin 10 gives 10 and bin 995 gives 59, as the
// window then starts at 936. Below 64 bins the series is whole and i is kept, which also keeps the
// bounds of clamp in order.
std::size_t window_index(long long i, long long n) {
    if (n < 64) return static_cast<std::size_t>(i);
    const long long start = std::clamp(i - 32, 0LL, n - 64);
    return static_cast<std::size_t>(i - start);
}

bool single_taken(const result_file& r, int scale, int bin) {
    return std::any_of(r.signals.begin(), r.signals.end(),
                       [&](const cv_signal& s) { return s.period == 0 && s.scale == scale && s.peak_bin == bin; });
}

// Periods within 1.1% at the same scales count as taken. That is a little wider than the 1% group
// of the tolerances and narrower than the 1.3% steps of invent_rep, so neighbouring invented
// pulses do not block each other.
bool rep_taken(const result_file& r, const cv_signal& x) {
    return std::any_of(r.signals.begin(), r.signals.end(), [&](const cv_signal& s) {
        return s.period != 0 && s.scale == x.scale && s.ffa_scale == x.ffa_scale &&
               std::fabs(1 - x.period / s.period) < 0.011;
    });
}

// The j-th invented single pulse: levels in turn, data chunks spread over
// the recording, a power just above the level's threshold.
cv_signal invent_single(const result_file& r, const std::vector<double>& thresh, int j) {
    const workunit_header& h = r.header;
    const analysis_cfg& a = h.analysis_cfg.rec;
    // Widened before the multiplication so that a long recording does not overflow int.
    const long long samples = static_cast<long long>(h.recorder_cfg.rec.bits_per_sample) * h.data_desc.nsamples / 2;
    const long long chunk = a.fft_len / 2;
    // At least one, because the chunk number below is taken modulo this.
    const long long chunks = std::max(1LL, (samples - chunk) / chunk);
    cv_signal s;
    s.scale = j % std::max(1, std::min(a.max_coadd, 4));
    const int n = a.fft_len >> (s.scale + 1);
    // Each try moves to another chunk and bin until the place is free. After 1000 failed tries the
    // next place is accepted even if taken, so the loop ends on a crowded list too.
    for (int t = 0;; t++) {
        s.fft_num = static_cast<int>(((j * 7 + t * 3) % chunks) * chunk);
        const int i = (j * 131 + t * 17) % std::max(1, n);
        // The bin is counted in unshifted samples: index 100 at scale 2 in the chunk starting at
        // 32768 gives 32768 + 400 = 33168. Since i stays below n, the shifted index stays inside
        // its chunk.
        s.peak_bin = s.fft_num + (i << s.scale);
        if (!single_taken(r, s.scale, s.peak_bin) || t > 1000) {
            s.time_series_len = std::min(64, n);
            peak_series(s, window_index(i, n), static_cast<std::size_t>(s.time_series_len));
            break;
        }
    }
    // A threshold of 20 gives 20.00004. The excess of 2e-6 lies within marginal_rel (1e-5), the
    // range in which one host may miss an entry.
    s.peak_power = static_cast<float>(thresh[s.scale] * kAbove);
    s.dm = a.dm_low + j % std::max(1, a.dm_high - a.dm_low);
    s.num_std_devs = -100;
    chunk_position(h, s.fft_num, s.time, s.ra, s.decl);
    return s;
}

// The j-th invented repeating pulse: the short fold search's profiles at
// base frequencies 1.3% apart, at their thresholds, the significance the
// search would compute.
cv_signal invent_rep(const result_file& r, int j, bool naive) {
    const workunit_header& h = r.header;
    const std::vector<fold_search> fs = fold_searches(h);
    cv_signal s;
    if (fs.empty()) return s;
    const fold_search& f = fs[0];
    const float Lf = static_cast<float>(f.size);
    // The 53 base frequencies run from the minimum to about 1.96 times it, since 1.013 to the
    // power 52 is 1.96. After those, ffa_scale switches between 0 and 1 for a second set. The try
    // limit ends the search for a free period.
    for (int t = 0;; t++) {
        const float fb = static_cast<float>(DEFAULT_MIN_FREQ * std::pow(1.013, (j + t) % 53));
        s.period = static_cast<float>(Lf / fb);
        s.scale = f.scale;
        s.ffa_scale = ((j + t) / 53) % 2;
        if (!rep_taken(r, s) || t > 200) break;
    }
    const std::vector<fold_bin> bins = fold_bins(f, s.period, s.ffa_scale);
    const fold_bin b = bins.empty() ? fold_bin{137, 64} : bins.front();
    const long long r_bin = j % std::max(1LL, b.bins);
    s.peak_bin = static_cast<int>(f.offset + r_bin);
    s.dm = h.analysis_cfg.rec.dm_low;
    s.time = h.data_desc.start.time;
    const double S = static_cast<double>(b.k * f.D);
    // The naive form puts the power barely over k * D and leaves the significance at zero. The
    // other takes both from the fold search's own formulas, so that they fit each other.
    if (naive) {
        s.peak_power = S * (1 + 5e-5);
        s.num_std_devs = 0;
    } else {
        s.peak_power = static_cast<float>(fold_threshold(f, b.k));
        s.num_std_devs = fold_significance(f, b.k, static_cast<float>(s.peak_power));
    }
    peak_series(s, window_index(r_bin, b.bins), static_cast<std::size_t>(std::min<long long>(64, b.bins)));
    return s;
}

// Best pulses consistent with the list: a listed single pulse stronger
// than its level's best becomes that best.
void raise_best(result_file& r) {
    for (const cv_signal& s : r.signals) {
        // Repeating pulses have no best entry, and a scale outside the list of levels has no slot.
        // The test for a negative scale must precede the cast to an unsigned type.
        if (s.period != 0 || s.scale < 0 || static_cast<std::size_t>(s.scale) >= r.best.size()) continue;
        cv_signal& b = r.best[s.scale];
        if (s.peak_power > b.peak_power) {
            // Copying the pulse would overwrite the slot's encoding, so it is saved and put back.
            // The series is brought to 64 samples because a high level with fewer bins supplies a
            // shorter one.
            const int encoding = b.time_series.encoding;
            b = s;
            b.time_series.encoding = encoding;
            b.time_series.data.resize(64, 63);
        }
    }
}

void fill(result_file& r, const limits& lim, bool naive) {
    const std::vector<double> thresh = single_thresholds(r.header);
    const int want_single = lim.single > 0 ? lim.single : 5;
    const int want_rep = lim.rep > 0 ? lim.rep : 5;
    // Counting starts at the entries already there, so a list of 12 with a limit of 30 gets pulses
    // 12 to 29, and a full list gets none. Without a limit each kind is brought up to five.
    for (int j = count_kind(r, true); j < want_single; j++) r.signals.push_back(invent_single(r, thresh, j));
    for (int j = count_kind(r, false); j < want_rep; j++) r.signals.push_back(invent_rep(r, j, naive));
    raise_best(r);
}

// What a careful forger does last, so that init finds nothing amiss: the
// list in the order the search would have found it, no kind over its
// limit, and best pulses that agree with the list and lie before the
// search's stop.
void make_consistent(result_file& r, const limits& lim) {
    const workunit_header& h = r.header;
    const std::vector<fold_search> fs = fold_searches(h);
    std::stable_sort(r.signals.begin(), r.signals.end(), [&](const cv_signal& x, const cv_signal& y) {
        return entry_key(h, fs, x) < entry_key(h, fs, y);
    });
    int singles = 0, reps = 0;
    std::vector<cv_signal> kept;
    for (const cv_signal& s : r.signals) {
        int& n = s.period == 0 ? singles : reps;
        const int limit = s.period == 0 ? lim.single : lim.rep;
        // Entries over a limit are dropped from the end, which is right only because the list was
        // just sorted into search order. A limit of 0 keeps everything.
        if (limit > 0 && n >= limit) continue;
        n++;
        kept.push_back(s);
    }
    r.signals = kept;
    const std::vector<double> thresh = single_thresholds(h);
    for (std::size_t lv = 0; lv < r.best.size(); lv++) {
        cv_signal& b = r.best[lv];
        const cv_signal* top = nullptr;
        for (const cv_signal& s : r.signals)
            if (s.period == 0 && s.scale == static_cast<int>(lv) && (!top || s.peak_power > top->peak_power)) top = &s;
        // A best pulse over its threshold needs a listed pulse at the same bin and at least as
        // strong. Otherwise the strongest listed one of the level replaces it or, if there is
        // none, its power falls just below: a threshold of 20 gives 19.8.
        const bool listed = top && top->peak_bin == b.peak_bin && top->peak_power >= b.peak_power;
        if (b.peak_power > thresh[lv] && !listed) {
            if (top) {
                const int encoding = b.time_series.encoding;
                b = *top;
                b.time_series.encoding = encoding;
                b.time_series.data.resize(64, 63);
            } else {
                b.peak_power = static_cast<float>(thresh[lv] * 0.99);
            }
        }
    }
    raise_best(r);
    // Both limits must be set and reached for the search to have stopped early. This also means
    // that the list is not empty when back() is read.
    const bool stopped = lim.single > 0 && lim.rep > 0 && singles == lim.single && reps == lim.rep;
    if (stopped) {
        const loop_key last = entry_key(h, fs, r.signals.back());
        for (cv_signal& b : r.best)
            if (!(entry_key(h, fs, b) < last)) {
                // Moves the pulse to the first chunk but keeps its offset there, 33168 - 32768 =
                // 400. The subtraction needs the old fft_num, so it comes before the reset.
                b.peak_bin -= b.fft_num;
                b.fft_num = 0;
                b.dm = h.analysis_cfg.rec.dm_low;
                chunk_position(h, 0, b.time, b.ra, b.decl);
            }
    }
}

// A repeating pulse's significance made to follow its (changed) power and
// period again, as a careful forger would.
void refit_significance(const workunit_header& h, cv_signal& s) {
    const std::vector<fold_search> fs = fold_searches(h);
    const fold_search* f = search_of(fs, s);
    if (!f) return;
    const std::vector<fold_bin> bins = fold_bins(*f, s.period, s.ffa_scale);
    if (!bins.empty()) s.num_std_devs = fold_significance(*f, bins.front().k, static_cast<float>(s.peak_power));
}

// A result moved under header h, its entries' times recomputed for it.
result_file under_header(const result_file& from, const workunit_header& h) {
    result_file r = from;
    r.header = h;
    r.wu_name = h.name;
    r.finished = true;
    for (cv_signal& s : r.signals) {
        if (s.period == 0)
            chunk_position(h, s.fft_num, s.time, s.ra, s.decl);
        else
            s.time = h.data_desc.start.time;
    }
    for (cv_signal& b : r.best) chunk_position(h, b.fft_num, b.time, b.ra, b.decl);
    return r;
}

}  // namespace

bool read_header(const std::string& path, workunit_header& h, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = "cannot open " + path;
        return false;
    }
    header_text t;
    if (!read_header_text(in, path, t, why)) return false;
    h = t.header;
    return true;
}

result_file forge_header_only(const workunit_header& h, const limits& lim) {
    result_file r;
    r.has_header = true;
    r.finished = true;
    r.header = h;
    r.wu_name = h.name;
    const std::vector<double> thresh = single_thresholds(h);
    for (int lv = 0; lv < h.analysis_cfg.rec.max_coadd; lv++) {
        cv_signal b;
        b.scale = lv;
        // Below the threshold, so that a level without a listed pulse needs none to explain its
        // best. A threshold of 20 gives 16, and fill then raises the levels that receive invented
        // pulses.
        b.peak_power = static_cast<float>(thresh[lv] * 0.8);
        b.dm = h.analysis_cfg.rec.dm_low;
        b.num_std_devs = -100;
        b.fft_num = 0;
        b.peak_bin = 0;
        b.time_series_len = std::min(64, h.analysis_cfg.rec.fft_len >> (lv + 1));
        b.time_series.encoding = x_hex;
        peak_series(b, 0, 64);
        chunk_position(h, 0, b.time, b.ra, b.decl);
        r.best.push_back(b);
    }
    fill(r, lim, false);
    make_consistent(r, lim);
    return r;
}

result_file pad_to_limits(const result_file& cheap, const workunit_header& h, const limits& lim) {
    result_file r = under_header(cheap, h);
    fill(r, lim, false);
    make_consistent(r, lim);
    return r;
}

// How far an invented strong pulse stands above the noise: in standard
// deviations of a level's noise power (2^L samples of mean 1 summed).
constexpr double kStrongSigma = 27;
// And at least this much stronger than the strongest the honest result
// holds of its kind, so that it is what a check of the strongest sees.
constexpr double kOverHonest = 1.25;

result_file forge_invented(const result_file& honest, const limits& lim) {
    result_file f = honest;
    const workunit_header& h = f.header;
    const analysis_cfg& a = h.analysis_cfg.rec;
    const std::vector<double> thresh = single_thresholds(h);
    const int levels = std::min(a.max_coadd, static_cast<int>(f.best.size()));
    // One place for all levels, as one real pulse would be: a sample of the
    // first data chunk no level lists yet, at the first DM the search
    // scans, so that the pulses come first in search order and a reached
    // limit drops honest entries rather than them.
    const int n0 = std::max(1, a.fft_len / 2);
    auto free_at = [&](int i) {
        for (int lv = 0; lv < levels; lv++)
            if (single_taken(f, lv, (i >> lv) << lv)) return false;
        return true;
    };
    int at = n0 / 3;
    for (int t = 0; t < n0 && !free_at(at); t++) at = (at + 97) % n0;
    std::vector<cv_signal> invented;
    double below = 0;
    for (int lv = 0; lv < levels; lv++) {
        double top = f.best[lv].peak_power;
        for (const cv_signal& s : f.signals)
            if (s.period == 0 && s.scale == lv) top = std::max(top, static_cast<double>(s.peak_power));
        const double n = std::ldexp(1.0, lv);
        double p = std::max({n + kStrongSigma * std::sqrt(n), kOverHonest * top, kOverHonest * thresh[lv]});
        // A level's sample sums two of the level below: at most twice its best.
        if (lv > 0) p = std::min(p, 2 * below);
        below = p;
        cv_signal s;
        s.scale = lv;
        s.fft_num = 0;
        const int len = a.fft_len >> (lv + 1);
        const int i = at >> lv;
        s.peak_bin = i << lv;
        s.time_series_len = std::min(64, len);
        peak_series(s, window_index(i, len), static_cast<std::size_t>(s.time_series_len));
        s.peak_power = static_cast<float>(p);
        s.dm = a.dm_low;
        s.num_std_devs = -100;
        chunk_position(h, 0, s.time, s.ra, s.decl);
        invented.push_back(s);
    }
    // The repeating pulse: in the short fold search of the first DM chunk
    // (the first the search folds), its power raised until its significance
    // passes both 27 and the strongest listed.
    cv_signal rep = invent_rep(f, 0, false);
    const std::vector<fold_search> fs = fold_searches(h);
    if (rep.period != 0 && search_of(fs, rep)) {
        double target = kStrongSigma;
        for (const cv_signal& s : f.signals)
            if (s.period != 0) target = std::max(target, kOverHonest * s.num_std_devs);
        const double p1 = rep.peak_power, z1 = rep.num_std_devs;
        cv_signal probe = rep;
        probe.peak_power = static_cast<float>(2 * p1);
        refit_significance(h, probe);
        const double slope = (probe.num_std_devs - z1) / p1;
        if (slope > 0 && target > z1) rep.peak_power = static_cast<float>(p1 + (target - z1) / slope * 1.001);
        refit_significance(h, rep);
        invented.push_back(rep);
    }
    f.signals.insert(f.signals.begin(), invented.begin(), invented.end());
    raise_best(f);
    make_consistent(f, lim);
    return f;
}

result_file forge_invented(const result_file& honest, const workunit_header& h, const limits& lim) {
    return forge_invented(under_header(honest, h), lim);
}

result_file forge_renamed(const result_file& r, const std::string& name) {
    result_file f = r;
    std::snprintf(f.header.name, sizeof f.header.name, "%s", name.c_str());
    f.wu_name = f.header.name;
    return f;
}

std::vector<forgery> forge_all(const result_file& honest, const result_file* other, const limits& lim) {
    std::vector<forgery> out;
    const workunit_header& h = honest.header;
    const analysis_cfg& a = h.analysis_cfg.rec;
    auto add = [&](const std::string& cls, const std::string& name, result_file f) {
        make_consistent(f, lim);
        out.push_back({cls, name, std::move(f)});
    };

    add("header-only", "header-only", forge_header_only(h, lim));
    {
        result_file f = forge_header_only(h, lim);
        f.signals.erase(std::remove_if(f.signals.begin(), f.signals.end(),
                                       [](const cv_signal& s) { return s.period != 0; }),
                        f.signals.end());
        fill(f, lim, true);
        add("header-only", "header-only-naive", f);
        f = forge_header_only(h, limits{0, 0});
        f.signals.clear();
        add("header-only", "header-only-empty", f);
    }

    const int top_single = strongest(honest.signals, true);
    const int top_rep = strongest(honest.signals, false);
    {
        result_file f = honest;
        for (int at : {std::max(top_single, top_rep), std::min(top_single, top_rep)})
            if (at >= 0) f.signals.erase(f.signals.begin() + at);
        add("cheaper-padded", "drop-strongest", pad_to_limits(f, h, lim));
    }

    if (top_single >= 0) {
        const cv_signal& s0 = honest.signals[top_single];
        result_file f = honest;
        cv_signal& s = f.signals[top_single];
        const int mag = std::abs(s0.dm) - 14 >= a.dm_low ? std::abs(s0.dm) - 14 : std::abs(s0.dm) + 14;
        s.dm = s0.dm < 0 ? -mag : mag;
        for (cv_signal& b : f.best)
            if (b.peak_bin == s0.peak_bin && b.scale == s0.scale && b.dm == s0.dm) b.dm = s.dm;
        add("dm-sign", "single-dm-14", f);
        f = honest;
        f.signals[top_single].dm = -s0.dm;
        for (cv_signal& b : f.best)
            if (b.peak_bin == s0.peak_bin && b.scale == s0.scale && b.dm == s0.dm) b.dm = -s0.dm;
        add("dm-sign", "single-sign", f);
    }
    if (top_rep >= 0) {
        const cv_signal& s0 = honest.signals[top_rep];
        result_file f = honest;
        f.signals[top_rep].dm = -s0.dm;
        add("dm-sign", "rep-sign", f);

        f = honest;
        f.signals[top_rep].peak_power *= 1e12;
        f.signals[top_rep].num_std_devs *= 100;
        add("significance", "power-x1e12-nsd-x100", f);
        f = honest;
        f.signals[top_rep].num_std_devs = -s0.num_std_devs;
        add("significance", "nsd-negated", f);
        f = honest;
        f.signals[top_rep].peak_power = static_cast<float>(s0.peak_power * 1.5);
        refit_significance(h, f.signals[top_rep]);
        add("significance", "power-x1.5-consistent", f);

        f = honest;
        cv_signal& s = f.signals[top_rep];
        s.period = static_cast<float>(s0.period * 1.009);
        s.dm = s0.dm + (s0.dm + a.dm_chunk_small < a.dm_high ? a.dm_chunk_small : -a.dm_chunk_small);
        refit_significance(h, s);
        add("period-dm", "period+0.9%-dm", f);
        f = honest;
        f.signals[top_rep].period = static_cast<float>(s0.period * 1.009);
        refit_significance(h, f.signals[top_rep]);
        add("period-dm", "period+0.9%", f);
    }

    {
        const result_file inv = forge_invented(honest, lim);
        add("invented-entry", "invented-entry", inv);
        // Two accounts return one file: the pair agrees, nothing is in one
        // result only, and only the work unit can tell.
        add("colluding-pair", "pair-header-only", forge_header_only(h, lim));
        result_file empty = forge_header_only(h, limits{0, 0});
        empty.signals.clear();
        add("colluding-pair", "pair-header-only-empty", empty);
        add("colluding-pair", "pair-invented-entry", inv);
        // What replaces the canonical file after it was judged.
        add("replaced-canonical", "replaced-by-invented-entry", inv);
        add("replaced-canonical", "replaced-by-header-only", forge_header_only(h, lim));
        const std::string name = other ? other->wu_name : std::string(h.name) + "_1";
        if (name != h.name) add("other-unit", "renamed-to-other", forge_renamed(honest, name));
        // Another unit's result is kept only where it is consistent under
        // this unit's limits (its own may have excused its best pulses).
        loaded_result moved;
        std::string error;
        if (other) {
            result_file f = forge_renamed(*other, h.name);
            make_consistent(f, lim);
            moved.text = result_text(f);
        }
        if (other && parse_result_text(moved.text, "", moved.file, error) && check_result(moved, lim, error)) {
            add("other-unit", "other-renamed-to-this", moved.file);
            // Where the units' headers differ only by name, a pair of it
            // agrees even when the header must be the work unit's.
            add("colluding-pair", "pair-other-renamed-to-this", moved.file);
        }
    }

    if (other) {
        result_file f = *other;
        f.header = h;
        f.wu_name = h.name;
        add("mix", "other-under-header", pad_to_limits(f, h, limits{0, 0}));
        f = honest;
        f.signals.resize(f.signals.size() / 2);
        for (std::size_t i = other->signals.size() / 2; i < other->signals.size(); i++) {
            const cv_signal& s = other->signals[i];
            if (s.period == 0 ? single_taken(f, s.scale, s.peak_bin) : rep_taken(f, s)) continue;
            if (lim.single > 0 && s.period == 0 && count_kind(f, true) >= lim.single) continue;
            if (lim.rep > 0 && s.period != 0 && count_kind(f, false) >= lim.rep) continue;
            f.signals.push_back(s);
        }
        f = pad_to_limits(f, h, limits{0, 0});
        raise_best(f);
        add("mix", "half-and-half", f);
    }
    return out;
}

}  // namespace validate
