// Reading a returned result within a fixed size, and the checks of one
// result on its own: its form, its header, its fields and its pulse limits.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <string_view>
#include <tuple>
#include <utility>

#include "cv_state.h"
#include "cv_validate.h"
#include "validate_model.h"
#include "xml_text.h"

namespace validate {

namespace {

// One piece of a text: a tag (from '<' to '>') or the text between two
// tags with its white space dropped.
struct token {
    // Empty when the piece is text. It is a view into the scanned string, which must outlive the
    // token.
    std::string_view tag;
    std::string text;
    // The byte where the piece starts, used for the position and excerpt in messages.
    std::size_t at = 0;
};

// The next piece from pos on; false at the end.
bool next_token(std::string_view s, std::size_t& pos, token& t) {
    while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos]))) pos++;
    // White space after the last piece is skipped first, so it counts as the end and not as
    // another piece.
    if (pos >= s.size()) return false;
    t.at = pos;
    // The caller passes the same token again and again, so what the last piece left is cleared.
    t.text.clear();
    t.tag = {};
    if (s[pos] == '<') {
        // A '<' that is never closed makes the rest of the text one tag, which then fails the
        // comparison with the expected one.
        std::size_t end = s.find('>', pos);
        end = end == std::string_view::npos ? s.size() : end + 1;
        t.tag = s.substr(pos, end - pos);
        pos = end;
        return true;
    }
    while (pos < s.size() && s[pos] != '<') {
        // White space is dropped inside the text as well, so "1, 2" and "1,2" make the same piece
        // and line breaks in long data do not matter.
        if (!std::isspace(static_cast<unsigned char>(s[pos]))) t.text += s[pos];
        pos++;
    }
    return true;
}

// A whole text that is one number, as the writer's %.14g or any other
// printf would spell it.
bool as_number(const std::string& s, double& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    v = std::strtod(s.c_str(), &end);
    // strtod stops at the first character it cannot use. Only a stop at the very end means the
    // whole text was a number, so "12x" is refused.
    return end == s.c_str() + s.size();
}

// Tags must match byte for byte. Text may also match by value, so "2.50e1" equals "25". Equal
// spelling is tested first, which lets text that is no number through as well.
bool same_token(const token& a, const token& b) {
    if (!a.tag.empty() || !b.tag.empty()) return a.tag == b.tag;
    if (a.text == b.text) return true;
    double x, y;
    return as_number(a.text, x) && as_number(b.text, y) && x == y;
}

// Cuts 40 bytes for a message and replaces line breaks, tabs and unprintable bytes, so that a
// returned file cannot upset the log line. at must not lie beyond the end of s.
std::string excerpt(std::string_view s, std::size_t at) {
    std::string out(s.substr(at, 40));
    for (char& c : out)
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
        else if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126)
            c = '?';
    return out;
}

// The file must be what the search writes for the records read from it:
// the same elements in the same order, no other text, numbers equal in
// value (another C library may spell them differently).
bool canonical_form(const loaded_result& r, std::string& why) {
    // Printing the parsed records again shows whatever the parser skipped or read differently,
    // because such text has no counterpart in want.
    const std::string want = result_text(r.file);
    std::string_view got = r.text, ref = want;
    std::size_t pg = 0, pr = 0;
    token tg, tr;
    for (;;) {
        // Both sides advance on each pass, even when one has ended, so the tokens stay paired and
        // the message can tell which side ran out.
        const bool more_g = next_token(got, pg, tg);
        const bool more_r = next_token(ref, pr, tr);
        if (!more_g && !more_r) return true;
        if (!more_g) {
            why = "ends early, before \"" + excerpt(ref, tr.at) + "\"";
            return false;
        }
        if (!more_r) {
            why = "has text after the result's end: \"" + excerpt(got, tg.at) + "\"";
            return false;
        }
        if (!same_token(tg, tr)) {
            why = "is not in the form the search writes, at byte " + std::to_string(tg.at) + ": \"" +
                  excerpt(got, tg.at) + "\"";
            return false;
        }
    }
}

// Every comparison with a NaN is false, so a test such as end before start would let one through.
// This check therefore comes first in plausible_header.
bool finite_header(const workunit_header& h) {
    const data_desc_t& d = h.data_desc;
    const receiver_cfg& rc = h.receiver_cfg.rec;
    const analysis_cfg& a = h.analysis_cfg.rec;
    for (double v : {d.start.time,
                     d.start.ra,
                     d.start.dec,
                     d.end.time,
                     d.end.ra,
                     d.end.dec,
                     h.tape_info.rec.start_time,
                     h.tape_info.rec.last_block_time,
                     rc.beam_width,
                     rc.center_freq,
                     rc.latitude,
                     rc.longitude,
                     rc.elevation,
                     rc.diameter,
                     rc.az_orientation,
                     rc.array_az_ellipse,
                     rc.array_za_ellipse,
                     rc.array_angle,
                     h.recorder_cfg.rec.sample_rate,
                     h.recorder_cfg.rec.version,
                     a.high_pass,
                     a.ffa_threshold})
        if (!std::isfinite(v)) return false;
    for (const threshold_t& t : a.thresholds.data)
        if (!std::isfinite(t.threshold)) return false;
    for (float v : rc.az_corr_coeff.data)
        if (!std::isfinite(v)) return false;
    for (float v : rc.zen_corr_coeff.data)
        if (!std::isfinite(v)) return false;
    return true;
}

bool power_of_two(int n) {
    // A power of two shares no bit with the number below it: 64 & 63 is 0, while 96 & 95 is 64.
    return n > 0 && (n & (n - 1)) == 0;
}

// A header the search would have run on (its own start-up checks, and
// finite numbers).
bool plausible_header(const workunit_header& h, std::string& why) {
    // The result is read from why at the end, so why must be empty on entry; check_result clears
    // it.
    const analysis_cfg& a = h.analysis_cfg.rec;
    // The size in bytes, worked out in 64 bits so that the product cannot overflow an int. With 2
    // bits per sample, 1048576 samples make 262144 bytes, and fft_len may then be at most 1048576.
    const long long datasize =
        static_cast<long long>(h.recorder_cfg.rec.bits_per_sample) * h.data_desc.nsamples / 8;
    if (!finite_header(h))
        why = "work unit header holds a number that is not finite";
    else if (!(h.recorder_cfg.rec.sample_rate > 0))
        why = "work unit header: sample_rate not positive";
    else if (datasize <= 0 || datasize > (1LL << 30))
        why = "work unit header: implausible data size";
    else if (a.fft_len < 8 || a.fft_len % 8 != 0 || a.fft_len > 4 * datasize)
        why = "work unit header: implausible fft_len " + std::to_string(a.fft_len);
    else if (a.dm_low < 0 || a.dm_high <= a.dm_low)
        why = "work unit header: implausible DM range";
    else if (a.max_coadd < 1 || a.max_coadd > MAX_COADD_LEVELS)
        why = "work unit header: implausible max_coadd " + std::to_string(a.max_coadd);
    else if (!power_of_two(a.dm_chunk_small) || !power_of_two(a.dm_chunk_large))
        why = "work unit header: DM chunks are not powers of two";
    else if (h.data_desc.end.time < h.data_desc.start.time)
        why = "work unit header: recording ends before it starts";
    else {
        // Threshold levels are used as indexes into a table of MAX_COADD_LEVELS entries, so levels
        // outside it are refused even if the search would not reach them.
        for (const threshold_t& t : a.thresholds.data)
            if (t.coadds < 0 || t.coadds >= MAX_COADD_LEVELS) {
                why = "work unit header: threshold for coadd level " + std::to_string(t.coadds);
                break;
            }
    }
    return why.empty();
}

// Where a pulse's own sample i of a level-length n series sits in its time
// series: the window starts 32 samples before it, kept inside the series.
// The scan maps that sample to 255.
std::size_t peak_index(long long i, int n) {
    // A series shorter than 64 is kept whole, so the index is i itself.
    if (n < 64) return static_cast<std::size_t>(i);
    // For n 1024, sample 500 has its window start at 468 and sits at index 32. Near the ends the
    // window stops: sample 10 stays at index 10, and sample 1020 has its window at 960 and index
    // 60.
    const long long start = std::clamp(i - 32, 0LL, static_cast<long long>(n) - 64);
    return static_cast<std::size_t>(i - start);
}

// Equal to the digits the file keeps (14 significant ones).
bool near(double got, double want) {
    // The tolerance is absolute below 1 and relative above it: a value of 2450000.5 may differ by
    // about 2.45e-6.
    return std::fabs(got - want) <= 1e-12 * std::max(1.0, std::fabs(want));
}

// Time and position of a single pulse are not free: they are computed again from fft_num and must
// agree with the entry.
bool at_chunk_position(const workunit_header& h, const cv_signal& s) {
    double t, ra, decl;
    chunk_position(h, s.fft_num, t, ra, decl);
    return near(s.time, t) && near(s.ra, ra) && near(s.decl, decl);
}

// A repeating pulse against the fold search that found it: its DM is that
// search's chunk, its bin lies in the profile its period and level give,
// its power reaches that bin's threshold, and its significance is the one
// the search computes from that power.
std::string fold_fields(const cv_signal& s, const workunit_header& h, const std::string& name) {
    // Returns the fault as text, and an empty string when the entry fits.
    const analysis_cfg& a = h.analysis_cfg.rec;
    const std::vector<fold_search> fs = fold_searches(h);
    const fold_search* f = search_of(fs, s);
    if (!f) return name + ": scale is not a fold level";
    // The long search labels its entries one large chunk above the chunk that fed the buffer, so
    // that chunk is taken off first. With dm_low 0 and large chunks of 64, DM 192 stands for the
    // chunk at 128, and DM 0 gives -64 and is refused.
    const long long dm = static_cast<long long>(s.dm) - a.dm_low - (f->is_long ? a.dm_chunk_large : 0);
    const long long step = f->is_long ? a.dm_chunk_large : a.dm_chunk_small;
    if (dm < 0 || dm % step != 0 || static_cast<long long>(s.dm) - (f->is_long ? a.dm_chunk_large : 0) >=
                                        static_cast<long long>(a.dm_high) + a.dm_chunk_large)
        return name + ": dm is not a DM chunk of its fold search";
    // One period and level may fit several candidate bins. The entry passes as soon as one of them
    // satisfies every test.
    const std::vector<fold_bin> bins = fold_bins(*f, s.period, s.ffa_scale);
    if (bins.empty()) return name + ": period and ffa_scale outside the fold search";
    // Narrowed to float before the threshold tests and the significance, to repeat the search's
    // own arithmetic. In double, a power right at a threshold could fall on the other side.
    const float v = static_cast<float>(s.peak_power);
    std::string fault;
    for (const fold_bin& b : bins) {
        // The bin's place within its profile, counted from the offset of the fold search.
        const long long r = static_cast<long long>(s.peak_bin) - f->offset;
        const double want = fold_significance(*f, b.k, v);
        if (r < 0 || r >= b.bins)
            fault = name + ": peak_bin outside its profile";
        else if (!(v > static_cast<float>(b.k * f->D + 1)) || v < fold_threshold(*f, b.k))
            fault = name + ": peak_power below the fast folding threshold of its bin";
        else if (std::fabs(s.num_std_devs - want) > 1e-9 * std::max(1.0, std::fabs(want)))
            fault = name + ": num_std_devs " + std::to_string(s.num_std_devs) + " does not follow from its power";
        else if (s.time_series.data.size() != static_cast<std::size_t>(std::min<long long>(64, b.bins)) ||
                 s.time_series.data[peak_index(r, static_cast<int>(b.bins))] < 254)
            fault = name + ": time series does not peak at its bin";
        else
            return std::string();
    }
    // No candidate fitted; the message is the fault of the last one tried.
    return fault;
}

std::string where(const char* kind, std::size_t i, const cv_signal& s) {
    return std::string(kind) + " " + std::to_string(i + 1) + " (peak_bin " + std::to_string(s.peak_bin) +
           ", scale " + std::to_string(s.scale) + ")";
}

// The fields of one entry against the header; kind names it in messages.
bool check_fields(const cv_signal& s, const workunit_header& h, const std::vector<double>& thresh, bool best,
                  const std::string& name, std::string& why) {
    // Checks listed entries and best pulses alike. The best flag skips the threshold test, asks
    // for a full series of 64 and refuses periods. Like plausible_header it answers by whether why
    // is still empty, so why must be empty on entry.
    const analysis_cfg& a = h.analysis_cfg.rec;
    const data_desc_t& d = h.data_desc;
    // Four samples for each byte of data, the unit in which fft_num and peak_bin count. At 2 bits
    // per sample this equals nsamples.
    const long long samples = static_cast<long long>(h.recorder_cfg.rec.bits_per_sample) * d.nsamples / 2;
    // Must come before the range tests, which a NaN would slip through because each of them looks
    // for a value outside its range.
    for (double v : {s.peak_power, s.period, s.num_std_devs, s.ra, s.decl, s.time})
        if (!std::isfinite(v)) {
            why = name + " holds a number that is not finite";
            return false;
        }
    // Leaves room for the rounding of printed times: with an end time of 2450000 the slack is
    // 0.00245.
    const double t_eps = 1e-9 * std::max(1.0, std::fabs(d.end.time));
    // A period of exactly 0 marks a single pulse, here and in the other checks.
    const bool single = s.period == 0;
    if (s.qpix != 0 || s.rfi_found != 0 || s.reserved != 0)
        why = name + ": qpix, rfi_found or reserved set";
    else if (s.time < d.start.time - t_eps || s.time > d.end.time + t_eps)
        why = name + ": time outside the recording";
    else if (s.ra < 0 || s.ra > 24 || s.decl < -90 || s.decl > 90)
        why = name + ": position out of range";
    else if (s.peak_power <= 0)
        why = name + ": peak_power not positive";
    else if (single) {
        // The number of samples at this level, capped at 64: fft_len 131072 at scale 3 gives 8192
        // and so 64, while fft_len 128 gives 8. The test of scale keeps the shift defined, since
        // scale itself is checked only below.
        const int len = s.scale >= 0 && s.scale < 31 ? std::min(64, a.fft_len >> (s.scale + 1)) : 0;
        // Subtracted in 64 bits, because both values come from the file and their difference may
        // not fit an int.
        const long long offset = static_cast<long long>(s.peak_bin) - s.fft_num;
        // The order of these tests matters. Later ones index thresh by scale and shift by it, and
        // the last one reads the series at an index, so it needs the tests of offset and series
        // size before it.
        if (s.scale < 0 || s.scale >= a.max_coadd) why = name + ": scale outside the coadd levels";
        // The search compares the float power itself; the file holds it
        // to 14 digits, which may round it onto or below the threshold.
        else if (!best && s.peak_power <= thresh[s.scale] * (1 - 1e-12))
            why = name + ": peak_power not above its threshold";
        else if (s.ffa_scale != 0 || s.num_std_devs != -100)
            why = name + ": single pulse with repeating-pulse fields";
        else if (s.fft_num < 0 || s.fft_num % (a.fft_len / 2) != 0 || s.fft_num >= samples)
            why = name + ": fft_num not the start of a data chunk";
        else if (!at_chunk_position(h, s))
            why = name + ": time or position not those of its data chunk";
        else if (offset < 0 || offset >= a.fft_len / 2 || offset % (1LL << s.scale) != 0)
            why = name + ": peak_bin not a sample of its data chunk";
        else if (std::abs(static_cast<long long>(s.dm)) < a.dm_low ||
                 std::abs(static_cast<long long>(s.dm)) >=
                     static_cast<long long>(a.dm_high) + a.dm_chunk_large)
            why = name + ": dm outside the work unit's range";
        else if (s.time_series_len != len)
            why = name + ": time_series_len " + std::to_string(s.time_series_len);
        else if (s.time_series.data.size() != static_cast<std::size_t>(best ? 64 : len))
            why = name + ": time series of " + std::to_string(s.time_series.data.size()) + " bytes";
        else if (s.time_series.data[peak_index(offset >> s.scale, a.fft_len >> (s.scale + 1))] < 254)
            why = name + ": time series does not peak at peak_bin";
    } else {
        // Best pulses come from the single-pulse scan only, so none may have a period.
        if (best)
            why = name + ": best pulse with a period";
        else if (s.period <= 2 || s.period > static_cast<double>(samples))
            why = name + ": period out of range";
        else if (s.scale < 0 || s.scale > 30 || s.ffa_scale < 0 || s.ffa_scale > 30)
            why = name + ": scale or ffa_scale out of range";
        else if (s.fft_num != 0 || s.time_series_len != 0 || s.time_series.data.size() > 64)
            why = name + ": repeating pulse with single-pulse fields";
        else if (s.peak_bin < 0 || s.peak_bin > samples)
            why = name + ": peak_bin out of range";
        else if (!near(s.time, d.start.time) || s.ra != 0 || s.decl != 0)
            why = name + ": time or position not those of a fold search";
        else
            why = fold_fields(s, h, name);
    }
    // On the repeating-pulse path fold_fields has filled why, with an empty string if it found no
    // fault.
    return why.empty();
}

// No entry twice. Single pulses keep their position and level for good; a
// repeating pulse's entry moves to each stronger detection within 1% of its
// period, so two entries may end at one period, but never at one detection
// (DM, period, bin and levels).
bool no_duplicates(const std::vector<cv_signal>& list, std::string& why) {
    using key = std::tuple<bool, int, int, int, int, double, std::size_t>;
    // The last member is the entry's index. It takes no part in the comparison and serves only to
    // name both entries in the message.
    std::vector<key> keys;
    for (std::size_t i = 0; i < list.size(); i++) {
        const cv_signal& s = list[i];
        if (s.period == 0)
            keys.emplace_back(false, s.scale, s.peak_bin, 0, 0, 0.0, i);
        else
            keys.emplace_back(true, s.scale, s.peak_bin, s.ffa_scale, s.dm, s.period, i);
    }
    // Sorting puts equal detections side by side, so comparing neighbours is enough. The index
    // comes last in the key and so cannot separate them.
    std::sort(keys.begin(), keys.end());
    for (std::size_t i = 1; i < keys.size(); i++) {
        // Copies, because the index has to be zeroed before p and q can compare equal.
        key p = keys[i - 1], q = keys[i];
        const std::size_t pi = std::get<6>(p), qi = std::get<6>(q);
        std::get<6>(p) = std::get<6>(q) = 0;
        if (p == q) {
            // Entries are named in file order and counted from 1, as where() does.
            why = "entries " + std::to_string(std::min(pi, qi) + 1) + " and " +
                  std::to_string(std::max(pi, qi) + 1) + " are one detection";
            return false;
        }
    }
    return true;
}

// The best pulse of a level is the strongest sample the scan saw there, so
// no listed single pulse is stronger, and a best pulse above its threshold
// is itself listed. The search stops right after listing the pulse that
// reaches both limits, before that pulse can reach the best pulses.
bool best_agrees(const result_file& r, const std::vector<double>& thresh, const limits& lim,
                 std::string& why) {
    // The list's size stands for no single pulse at all, since no index reaches it.
    std::size_t singles = 0, reps = 0, last_single = r.signals.size();
    for (std::size_t i = 0; i < r.signals.size(); i++) {
        if (r.signals[i].period == 0) {
            singles++;
            last_single = i;
        } else {
            reps++;
        }
    }
    const std::vector<fold_search> fs = fold_searches(r.header);
    // A limit of 0 or less means no limit, so a kind can be full only when its limit is positive.
    const bool single_full = lim.single > 0 && singles == static_cast<std::size_t>(lim.single);
    const bool stopped_at_limits = lim.single > 0 && lim.rep > 0 &&
                                   singles == static_cast<std::size_t>(lim.single) &&
                                   reps == static_cast<std::size_t>(lim.rep);
    // Once a kind's limit is reached the search neither adds nor replaces
    // entries of it: none was found after the one that reached it.
    const bool rep_full = lim.rep > 0 && reps == static_cast<std::size_t>(lim.rep);
    for (bool single : {true, false}) {
        if (!(single ? single_full : rep_full)) continue;
        // Set by the loop below in every case: a full kind has a positive limit and therefore at
        // least one entry.
        const cv_signal* last = nullptr;
        for (const cv_signal& s : r.signals)
            if ((s.period == 0) == single) last = &s;
        // entry_key gives an entry's place in the order in which the search runs. The last entry
        // listed of a full kind is the one that reached the limit, so no entry of that kind may
        // have a later key.
        const loop_key at = entry_key(r.header, fs, *last);
        for (std::size_t i = 0; i < r.signals.size(); i++) {
            const cv_signal& s = r.signals[i];
            if ((s.period == 0) == single && at < entry_key(r.header, fs, s)) {
                why = where("entry", i, s) + " was found after its kind's limit was reached";
                return false;
            }
        }
    }
    for (std::size_t lv = 0; lv < r.best.size(); lv++) {
        const cv_signal& b = r.best[lv];
        bool listed = false;
        for (std::size_t i = 0; i < r.signals.size(); i++) {
            const cv_signal& s = r.signals[i];
            if (s.period != 0 || s.scale != static_cast<int>(lv)) continue;
            // The best pulse counts as listed if an entry of its level has the same bin and at
            // least its power. The factor of 1e-12 absorbs the rounding to 14 digits.
            if (s.peak_bin == b.peak_bin && s.peak_power >= b.peak_power * (1 - 1e-12)) listed = true;
            // When both limits are reached, the last single pulse may be the entry that stopped
            // the search, and so may be stronger than the best pulse.
            if (stopped_at_limits && i == last_single) continue;
            if (s.peak_power > b.peak_power * (1 + 1e-12)) {
                why = where("single pulse", i, s) + " is stronger than the best pulse of its level";
                return false;
            }
        }
        // A sample above its threshold should have been listed when it was found, so a best pulse
        // that passed it without an entry contradicts the list.
        if (b.peak_power > thresh[lv] && !listed) {
            why = "best pulse of level " + std::to_string(lv) + " passed its threshold but is not listed";
            return false;
        }
        // The search stops right after the entry that reached both limits:
        // no best pulse lies beyond it.
        if (stopped_at_limits && !(entry_key(r.header, fs, b) < entry_key(r.header, fs, r.signals.back()))) {
            why = "best pulse of level " + std::to_string(lv) + " lies after the search stopped";
            return false;
        }
        // Every sample of a level is the sum of two of the level below, so
        // its best is at most twice theirs, unless the single pulse limit
        // kept samples above the threshold from the best pulses.
        if (lv > 0 && !single_full && b.peak_power > 2 * r.best[lv - 1].peak_power * (1 + 1e-6)) {
            // With a best power of 20 on the level below, anything above 40.00004 is refused. The
            // small factor allows for the rounding of float sums.
            why = "best pulse of level " + std::to_string(lv) + " stronger than two of the level below";
            return false;
        }
    }
    return true;
}

}  // namespace

// Thresholds by level: the built-in defaults for the first ten, then whatever the header sets.
// Other levels stay at 0, and if the header names a level twice the later entry wins.
std::vector<double> single_thresholds(const workunit_header& h) {
    std::vector<double> t(MAX_COADD_LEVELS, 0.0);
    for (int s = 0; s < 10; s++) t[s] = default_thresholds[s];
    for (const threshold_t& x : h.analysis_cfg.rec.thresholds.data)
        if (x.coadds >= 0 && x.coadds < MAX_COADD_LEVELS) t[x.coadds] = x.threshold;
    return t;
}

// Reads and parses a result. transient means that the file could not be read properly here and
// says nothing about the result; invalid means that the content itself is refused.
status load_result(const std::string& path, loaded_result& out, std::string& why) {
    out = loaded_result();
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        why = "cannot open: " + std::string(std::strerror(errno));
        return transient;
    }
    struct stat st;
    // The open file is examined rather than its path, so the size belongs to the very file that is
    // read next.
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(f);
        why = "not a regular file";
        return transient;
    }
    // Tested before the buffer is allocated, so a huge file costs no memory.
    if (static_cast<unsigned long long>(st.st_size) > kMaxResultBytes) {
        std::fclose(f);
        why = "larger than " + std::to_string(kMaxResultBytes) + " bytes";
        return invalid;
    }
    // One byte more than its size, to see whether it grew meanwhile.
    out.text.resize(static_cast<std::size_t>(st.st_size) + 1);
    const std::size_t n = std::fread(&out.text[0], 1, out.text.size(), f);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        why = "cannot read";
        return transient;
    }
    // Only growth is caught here: reading into the extra byte means the file is now longer than
    // its size said.
    if (n > static_cast<std::size_t>(st.st_size)) {
        why = "changed while it was read";
        return transient;
    }
    // Drops the extra byte, and also the tail of the buffer if the file became shorter meanwhile.
    out.text.resize(n);
    // parse_result starts by resetting out, so the text is first moved to a string of its own.
    std::string text = std::move(out.text);
    return parse_result(std::move(text), path, out, why);
}

status parse_result(std::string text, const std::string& path, loaded_result& out, std::string& why) {
    out = loaded_result();
    out.text = std::move(text);
    // Repeated from load_result because this function can also be called directly with a text.
    if (out.text.size() > kMaxResultBytes) {
        why = "larger than " + std::to_string(kMaxResultBytes) + " bytes";
        return invalid;
    }
    if (out.text.find('\0') != std::string::npos) {
        why = "holds a NUL byte";
        return invalid;
    }
    // Counts opening tags before parsing, so a text packed with tiny elements is refused before
    // records are built for them. If kMinEntryBytes were 500, a text of 100000 bytes could hold at
    // most 200. End tags begin with "</" and are not counted.
    std::size_t entries = 0;
    for (std::size_t at = out.text.find("<cv_signal"); at != std::string::npos;
         at = out.text.find("<cv_signal", at + 1))
        entries++;
    if (entries > out.text.size() / kMinEntryBytes) {
        why = "holds " + std::to_string(entries) + " signal elements in " + std::to_string(out.text.size()) +
              " bytes, more than the search writes";
        return invalid;
    }
    std::string error;
    if (!parse_result_text(out.text, path, out.file, error)) {
        // The parser's own message is dropped, and why gets one fixed text.
        why = "not a result file";
        return invalid;
    }
    return ok;
}

// The reference form that canonical_form compares with, so a change here changes which files are
// accepted.
std::string result_text(const result_file& r) {
    std::string out = "<corvane_output>\n";
    xml_indent_reset();
    out += r.header.print_xml(true, false, false, "workunit_header");
    out += "<pulses>\n";
    for (const cv_signal& s : r.signals) out += s.print_xml(false, false, true, "cv_signal");
    // An unfinished result ends after its entries, without the best pulses or any end tag.
    if (!r.finished) return out;
    out += "</pulses>\n<best_pulses>\n";
    for (const cv_signal& s : r.best) out += s.print_xml(false, false, true, "cv_signal");
    out += "</best_pulses>\n</corvane_output>\n";
    return out;
}

bool check_result(const loaded_result& r, const limits& lim, std::string& why) {
    // The helpers below report success by leaving why empty, so text from an earlier call would
    // make a good result fail.
    why.clear();
    const result_file& f = r.file;
    if (!f.has_header) {
        why = "has no work unit header";
        return false;
    }
    if (!f.finished) {
        why = "is unfinished (no best pulses and end tag)";
        return false;
    }
    static const std::string end_tag = "</corvane_output>\n";
    // canonical_form ignores white space and would not miss the final line feed, so the exact
    // ending is tested here.
    if (r.text.size() < end_tag.size() ||
        r.text.compare(r.text.size() - end_tag.size(), end_tag.size(), end_tag) != 0) {
        why = "does not end with the root end tag and a line feed";
        return false;
    }
    if (!clean_text(r.text.data(), r.text.size(), true)) {
        why = "holds bytes that are not UTF-8 text, or control characters";
        return false;
    }
    if (!canonical_form(r, why)) return false;
    // Must pass before anything uses the header: the later steps shift by its levels, divide by
    // its chunk sizes and size their tables from it.
    if (!plausible_header(f.header, why)) return false;
    const workunit_header& h = f.header;
    // The test above saw the bytes of the file. This one sees the names as parsed into their fixed
    // arrays.
    for (const auto& [what, text, size] :
         {std::make_tuple("name", h.name, sizeof h.name),
          std::make_tuple("tape_info name", h.tape_info.rec.name, sizeof h.tape_info.rec.name),
          std::make_tuple("receiver_cfg name", h.receiver_cfg.rec.name, sizeof h.receiver_cfg.rec.name),
          std::make_tuple("recorder_cfg name", h.recorder_cfg.rec.name, sizeof h.recorder_cfg.rec.name)})
        if (!clean_text(text, size)) {
            why = std::string("work unit header: ") + what + " is not UTF-8 text or holds control characters";
            return false;
        }
    const analysis_cfg& a = f.header.analysis_cfg.rec;
    // Exactly one best pulse for each level, so that the index in best can stand for the level
    // here and in best_agrees.
    if (f.best.size() != static_cast<std::size_t>(a.max_coadd)) {
        why = "has " + std::to_string(f.best.size()) + " best pulses for " + std::to_string(a.max_coadd) +
              " coadd levels";
        return false;
    }
    const std::vector<double> thresh = single_thresholds(f.header);
    std::size_t singles = 0, reps = 0;
    for (std::size_t i = 0; i < f.signals.size(); i++) {
        const cv_signal& s = f.signals[i];
        (s.period == 0 ? singles : reps)++;
        if (!check_fields(s, f.header, thresh, false, where("entry", i, s), why)) return false;
    }
    for (std::size_t lv = 0; lv < f.best.size(); lv++) {
        const cv_signal& b = f.best[lv];
        // Comes before check_fields, so that a best pulse is measured against the level of its own
        // place in the list.
        if (b.scale != static_cast<int>(lv)) {
            why = "best pulse of level " + std::to_string(lv) + " has scale " + std::to_string(b.scale);
            return false;
        }
        if (!check_fields(b, f.header, thresh, true, "best pulse of level " + std::to_string(lv), why))
            return false;
    }
    // A result may reach the limit but not pass it: with a limit of 10, ten pulses are accepted
    // and eleven are not.
    if (lim.single > 0 && singles > static_cast<std::size_t>(lim.single)) {
        why = std::to_string(singles) + " single pulses, more than the limit " + std::to_string(lim.single);
        return false;
    }
    if (lim.rep > 0 && reps > static_cast<std::size_t>(lim.rep)) {
        why = std::to_string(reps) + " repeating pulses, more than the limit " + std::to_string(lim.rep);
        return false;
    }
    // The checks across the whole list come last, because they work out places in the search order
    // from fields that must have been checked one by one first.
    if (!no_duplicates(f.signals, why)) return false;
    return best_agrees(f, thresh, lim, why);
}

}  // namespace validate
