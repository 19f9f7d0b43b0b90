// cv_summary: a short human-readable digest of a result file ("pulse.out"):
// counts of single and repeating pulses, the most significant of each, and
// the best pulse of every coadd level, read with the tools' result file
// reader. Times and DMs are also given in seconds and pc/cm^3, from the
// work unit's own sample rate and centre frequency.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cv_cli.h"
#include "cv_result_file.h"
#include "cv_state.h"
#include "cv_stats.h"
#include "cv_units.h"
#include "records.h"

namespace {

// The default of 5 and the exit codes described here are literals again in main, so a change to
// either must be made in both places.
const cli::program kProgram = {
    "cv_summary",
    "Usage: cv_summary [--top N] FILE",
    "Summarises a result file: counts of single pulses (period 0) and\n"
    "repeating pulses, the N most significant of each (default 5: single pulses\n"
    "by the sigma of their peak power at their coadd level, as the catalogue\n"
    "ranks them, repeating pulses by num_std_devs), single pulses per\n"
    "coadd level (naming the levels that found none), and the best pulse of every\n"
    "coadd level when the file is finished. Sample indices (peak_bin) are also\n"
    "given in seconds from the start of the work unit, periods (in fold samples\n"
    "of 2^scale samples) in samples and seconds, DM indices in pc/cm^3: from the\n"
    "header's recorder_cfg sample_rate and receiver_cfg center_freq (else\n"
    "2.5e6 samples/s and 1420 MHz, where one pc/cm^3 is 18.3 DM indices).",
    {{"--top", "N", "how many of each kind (default 5)"}},
    "Exit status: 0 summarised; 1 the file cannot be read or is not a result\n"
    "file (a folder, an empty file); 2 wrong arguments.",
};

// The search's num_std_devs of a single pulse: no significance is computed.
constexpr double kNoSigma = -100.0;

// Picks the unit by magnitude, so 0.0005 becomes "500.000 us" and 0.25 becomes "250.0000 ms". The
// finite test comes first because a NaN fails both comparisons and would otherwise be printed as
// seconds.
std::string seconds_text(double t) {
    char buf[48];
    if (!std::isfinite(t)) std::snprintf(buf, sizeof buf, "%s", "? s");
    else if (std::fabs(t) < 1e-3) std::snprintf(buf, sizeof buf, "%.3f us", t * 1e6);
    else if (std::fabs(t) < 1) std::snprintf(buf, sizeof buf, "%.4f ms", t * 1e3);
    else std::snprintf(buf, sizeof buf, "%.6f s", t);
    return buf;
}

// Samples per period: the period counts fold samples of 2^scale samples.
double period_samples(const cv_signal& s) { return std::ldexp(s.period, std::clamp(s.scale, 0, 62)); }

// The sigma is worked out from the peak power and scale, as in the sort, because num_std_devs
// carries no significance for a single pulse. The clamp keeps the shift within an int whatever
// scale the record holds.
void print_single(const cv_signal& s, const wu_units& u) {
    std::printf("  dm %6d (%8.3f pc/cm3)  scale %2d (%6d samples)  peak_bin %8d (%12s)  power %12.4f  %8.3f sigma\n",
                s.dm, u.dm_pc(s.dm), s.scale, 1 << std::clamp(s.scale, 0, 30), s.peak_bin,
                seconds_text(u.seconds(s.peak_bin)).c_str(), s.peak_power,
                stats::single_pulse_sigma(s.peak_power, s.scale));
}

// Unlike a single pulse, a repeating one shows the num_std_devs stored in its record. The period
// is turned into samples before it is turned into seconds: 100.5 at scale 3 is 804 samples.
void print_repeating(const cv_signal& s, const wu_units& u) {
    const double samples = period_samples(s);
    std::printf("  dm %6d (%8.3f pc/cm3)  scale %2d  ffa_scale %2d  period %12.4f (%.2f samples, %s)  power %12.4f  "
                "%8.3f sigma\n",
                s.dm, u.dm_pc(s.dm), s.scale, s.ffa_scale, s.period, samples, seconds_text(u.seconds(samples)).c_str(),
                s.peak_power, s.num_std_devs);
}

// Single pulses, most significant first (the sigma of each computed once).
void sort_by_significance(std::vector<cv_signal>& single) {
    // Each key pairs a sigma with the record's index, so the sort moves small pairs and the
    // records are copied once, in final order.
    std::vector<std::pair<double, std::size_t>> keys;
    for (std::size_t i = 0; i < single.size(); i++)
        keys.emplace_back(stats::single_pulse_sigma(single[i].peak_power, single[i].scale), i);
    // Only the sigma is compared; with the stable sort, equal pulses keep their order in the file.
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<cv_signal> sorted;
    sorted.reserve(single.size());
    for (const auto& k : keys) sorted.push_back(single[k.second]);
    single.swap(sorted);
}

}  // namespace

// Reads the whole file first, then splits and sorts the signals, and only then prints, so a file
// that cannot be read leaves nothing on standard output. Both sorts must come before the listings,
// which simply take the first entries.
int main(int argc, char** argv) {
    const cli::args args(kProgram, argc, argv);
    // With --top 0 the headings of the strongest pulses still appear, with no entries below them.
    const int top = static_cast<int>(args.whole("--top", 5, 0, 1000000));
    const char* path = args.single("result file").c_str();

    result_file rf;
    std::string error;
    if (!read_result_file(path, rf, error)) {
        std::fprintf(stderr, "cv_summary: %s\n", error.c_str());
        return 1;
    }
    const bool finished = rf.finished;
    const std::vector<cv_signal>& list = rf.signals;
    const std::vector<cv_signal>& best = rf.best;
    const wu_units u = rf.has_header ? units_of(rf.header) : wu_units();

    std::vector<cv_signal> single, rep;
    // Exactly 0 marks a single pulse; any other period, even a negative one, counts as repeating.
    for (const cv_signal& s : list) (s.period == 0 ? single : rep).push_back(s);
    sort_by_significance(single);
    std::stable_sort(rep.begin(), rep.end(),
                     [](const cv_signal& a, const cv_signal& b) { return a.num_std_devs > b.num_std_devs; });

    std::printf("Result file %s (%s)\n", path, finished ? "finished" : "unfinished");
    std::printf("Work unit: %s\n", rf.wu_name.empty() ? "(no name)" : rf.wu_name.c_str());
    std::printf("Units: %.6g samples/s (%s), centre %.6g MHz (%s): %.4g DM indices per pc/cm3\n", u.sample_rate,
                u.rate_from_header ? "header" : "default", u.center_freq_mhz,
                u.freq_from_header ? "header" : "default", u.dm_index_per_pc());
    std::printf("Single pulses: %zu\nRepeating pulses: %zu\n", single.size(), rep.size());

    // Coadd levels of the work unit (else those the signals name).
    int levels = rf.has_header ? rf.header.analysis_cfg.rec.max_coadd : 0;
    // A pulse above the header's level count widens the table: one at scale 9 makes it at least 10
    // levels long.
    for (const cv_signal& s : single) levels = std::max(levels, s.scale + 1);
    // The clamp bounds the size of the count table, so a pulse can still have a scale outside it.
    // Such a pulse is left out of the per-level counts but stays in the total printed above.
    levels = std::clamp(levels, 0, MAX_COADD_LEVELS);
    if (levels > 0) {
        std::vector<long> count(static_cast<std::size_t>(levels), 0);
        for (const cv_signal& s : single)
            if (s.scale >= 0 && s.scale < levels) count[static_cast<std::size_t>(s.scale)]++;
        std::string none;
        std::printf("Single pulses per coadd level:");
        for (int l = 0; l < levels; l++) {
            std::printf(" %d:%ld", l, count[static_cast<std::size_t>(l)]);
            // Empty levels are collected while the counts are printed, because their list goes on
            // the next line.
            if (count[static_cast<std::size_t>(l)] == 0) none += (none.empty() ? "" : " ") + std::to_string(l);
        }
        std::printf("\n  levels that found nothing: %s\n", none.empty() ? "(none)" : none.c_str());
    }
    if (!single.empty()) {
        std::printf("Strongest single pulses:\n");
        for (std::size_t i = 0; i < single.size() && i < static_cast<std::size_t>(top); i++) print_single(single[i], u);
    }
    if (!rep.empty()) {
        std::printf("Strongest repeating pulses:\n");
        for (std::size_t i = 0; i < rep.size() && i < static_cast<std::size_t>(top); i++) print_repeating(rep[i], u);
    }
    if (!best.empty()) {
        std::printf("Best pulse per coadd level: (sigma \"-\": the search computes none for single pulses)\n");
        // The position in the list is the coadd level, so empty levels are printed as "none" and
        // not dropped.
        for (std::size_t level = 0; level < best.size(); level++) {
            const cv_signal& s = best[level];
            // Levels that never recorded a pulse keep the state's period -1.
            if (s.period < 0 || (std::isinf(s.peak_power) && s.peak_power < 0)) {
                std::printf("  level %2zu: none\n", level);
                continue;
            }
            char sigma[32];
            // The match with the marker is exact, and the dash is padded to the same eight columns
            // as a number so that the rows stay aligned.
            if (s.num_std_devs == kNoSigma) std::snprintf(sigma, sizeof sigma, "%8s", "-");
            else std::snprintf(sigma, sizeof sigma, "%8.3f", s.num_std_devs);
            std::printf("  level %2zu: dm %6d  peak_bin %8d (%12s)  power %12.4f  %s sigma\n", level, s.dm, s.peak_bin,
                        seconds_text(u.seconds(s.peak_bin)).c_str(), s.peak_power, sigma);
        }
    }
    return 0;
}
