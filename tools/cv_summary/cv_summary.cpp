// cv_summary: a short human-readable digest of a result file ("pulse.out"):
// counts of single and repeating pulses, the strongest of each, and the best
// pulse of every coadd level, read with the tools' result file reader. Times
// and DMs are also given in seconds and pc/cm^3, from the work unit's own
// sample rate and centre frequency.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cv_result_file.h"
#include "cv_units.h"
#include "records.h"

namespace {

// Shared by --help, which prints it to standard output, and usage_error, which sends it to
// standard error.
constexpr const char* kUsage = "Usage: cv_summary [--top N] FILE\n";

// The search's num_std_devs of a single pulse: no significance is computed.
constexpr double kNoSigma = -100.0;

// Picks the unit from the magnitude, so the sign does not matter: 0.0004 gives "400.000 us",
// 0.0262144 gives "26.2144 ms" and 2 gives "2.000000 s".
std::string seconds_text(double t) {
    char buf[48];
    // Must come first: a NaN fails both comparisons below and would otherwise be printed as
    // seconds.
    if (!std::isfinite(t)) std::snprintf(buf, sizeof buf, "%s", "? s");
    else if (std::fabs(t) < 1e-3) std::snprintf(buf, sizeof buf, "%.3f us", t * 1e6);
    else if (std::fabs(t) < 1) std::snprintf(buf, sizeof buf, "%.4f ms", t * 1e3);
    else std::snprintf(buf, sizeof buf, "%.6f s", t);
    return buf;
}

// Samples per period: the period counts fold samples of 2^scale samples.
double period_samples(const cv_signal& s) { return std::ldexp(s.period, std::clamp(s.scale, 0, 62)); }

// The clamp keeps the shift defined for an int even if the file holds an odd scale, while the
// scale column shows the value as read. Scale 3 prints 8 samples.
void print_single(const cv_signal& s, const wu_units& u) {
    std::printf("  dm %6d (%8.3f pc/cm3)  scale %2d (%6d samples)  peak_bin %8d (%12s)  power %12.4f\n", s.dm,
                u.dm_pc(s.dm), s.scale, 1 << std::clamp(s.scale, 0, 30), s.peak_bin,
                seconds_text(u.seconds(s.peak_bin)).c_str(), s.peak_power);
}

// Shows the period twice: in fold samples as stored, and in raw samples and time through
// period_samples. Period 250 at scale 3 is 2000 samples, or 800 us at 2.5e6 samples/s.
void print_repeating(const cv_signal& s, const wu_units& u) {
    const double samples = period_samples(s);
    std::printf("  dm %6d (%8.3f pc/cm3)  scale %2d  ffa_scale %2d  period %12.4f (%.2f samples, %s)  power %12.4f  "
                "%8.3f sigma\n",
                s.dm, u.dm_pc(s.dm), s.scale, s.ffa_scale, s.period, samples, seconds_text(u.seconds(samples)).c_str(),
                s.peak_power, s.num_std_devs);
}

// Returns the exit status, so main can report and leave in one statement.
int usage_error(const char* what) {
    std::fprintf(stderr, "cv_summary: %s\n%s", what, kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int top = 5;
    const char* path = nullptr;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Acts at once, so help wins over anything that follows it but not over an error before
        // it.
        if (a == "--help" || a == "-h") {
            std::printf("%s"
                        "Summarises a result file: counts of single pulses (period 0) and\n"
                        "repeating pulses, the N strongest of each (default 5; single pulses by\n"
                        "peak power, repeating pulses by num_std_devs), single pulses per coadd\n"
                        "level (naming the levels that found none), and the best pulse of every\n"
                        "coadd level when the file is finished. Sample indices (peak_bin) are also\n"
                        "given in seconds from the start of the work unit, periods (in fold samples\n"
                        "of 2^scale samples) in samples and seconds, DM indices in pc/cm^3: from the\n"
                        "header's recorder_cfg sample_rate and receiver_cfg center_freq (else\n"
                        "2.5e6 samples/s and 1420 MHz, where one pc/cm^3 is 18.3 DM indices).\n"
                        "  --top N     how many of each kind (default 5)\n"
                        "  -h, --help  this text\n"
                        "Exit status: 0 summarised; 1 the file cannot be read or is not a result\n"
                        "file; 2 wrong arguments.\n",
                        kUsage);
            return 0;
        } else if ((a == "--top" && i + 1 < argc) || a.rfind("--top=", 0) == 0) {
            // The 6 skips "--top=". A final "--top" without a value does not enter this branch and
            // ends up as an unexpected argument.
            const char* v = a == "--top" ? argv[++i] : a.c_str() + 6;
            char* end = nullptr;
            const long n = std::strtol(v, &end, 10);
            // A number too large for long comes back as the largest long, so the range test
            // catches it without errno.
            if (*v == '\0' || *end != '\0' || n < 0 || n > 1000000) return usage_error("--top: a count 0 .. 1000000");
            top = static_cast<int>(n);
        } else if (!path && (a.empty() || a[0] != '-')) {
            // Points into argv, which lasts as long as main, whereas a is gone after this pass. A
            // second path is refused because path is already set.
            path = argv[i];
        } else {
            return usage_error(("unexpected argument " + a).c_str());
        }
    }
    if (!path) return usage_error("no result file given");

    result_file rf;
    std::string error;
    if (!read_result_file(path, rf, error)) {
        std::fprintf(stderr, "cv_summary: %s\n", error.c_str());
        return 1;
    }
    const bool finished = rf.finished;
    const std::vector<cv_signal>& list = rf.signals;
    const std::vector<cv_signal>& best = rf.best;
    // Without a header the default units apply, and the Units line below says for each value which
    // source it had.
    const wu_units u = rf.has_header ? units_of(rf.header) : wu_units();

    std::vector<cv_signal> single, rep;
    // Period 0 marks a single pulse. The signals are copied into two lists, so sorting leaves the
    // file's order in rf alone.
    for (const cv_signal& s : list) (s.period == 0 ? single : rep).push_back(s);
    // A stable sort keeps pulses of equal power in file order, which makes the output repeatable.
    std::stable_sort(single.begin(), single.end(),
                     [](const cv_signal& a, const cv_signal& b) { return a.peak_power > b.peak_power; });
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
    // A signal may name a level beyond the header's count, or there may be no header: scale 9
    // raises the count to at least 10.
    for (const cv_signal& s : single) levels = std::max(levels, s.scale + 1);
    // Bounds the table and the printed line, whatever number the file holds. Pulses at scale 15 or
    // above are left out of the counts but can still appear among the strongest.
    levels = std::clamp(levels, 0, 15);
    if (levels > 0) {
        std::vector<long> count(static_cast<std::size_t>(levels), 0);
        for (const cv_signal& s : single)
            if (s.scale >= 0 && s.scale < levels) count[static_cast<std::size_t>(s.scale)]++;
        std::string none;
        std::printf("Single pulses per coadd level:");
        for (int l = 0; l < levels; l++) {
            std::printf(" %d:%ld", l, count[static_cast<std::size_t>(l)]);
            // Collects the empty levels during the same pass, for the line printed after the
            // counts.
            if (count[static_cast<std::size_t>(l)] == 0) none += (none.empty() ? "" : " ") + std::to_string(l);
        }
        std::printf("\n  levels that found nothing: %s\n", none.empty() ? "(none)" : none.c_str());
    }
    if (!single.empty()) {
        std::printf("Strongest single pulses:\n");
        // Lists fewer than top when the file has fewer. top cannot be negative here, so the cast
        // keeps its value.
        for (std::size_t i = 0; i < single.size() && i < static_cast<std::size_t>(top); i++) print_single(single[i], u);
    }
    if (!rep.empty()) {
        std::printf("Strongest repeating pulses:\n");
        for (std::size_t i = 0; i < rep.size() && i < static_cast<std::size_t>(top); i++) print_repeating(rep[i], u);
    }
    if (!best.empty()) {
        std::printf("Best pulse per coadd level: (sigma \"-\": the search computes none for single pulses)\n");
        // The position in best is the level shown; the signal's own scale is not consulted.
        for (std::size_t level = 0; level < best.size(); level++) {
            const cv_signal& s = best[level];
            // Levels that never recorded a pulse keep the state's period -1.
            if (s.period < 0 || (std::isinf(s.peak_power) && s.peak_power < 0)) {
                std::printf("  level %2zu: none\n", level);
                continue;
            }
            char sigma[32];
            // The marker is an exact constant, so comparing with == is enough. The dash is padded
            // to the width of the number format to keep the columns aligned.
            if (s.num_std_devs == kNoSigma) std::snprintf(sigma, sizeof sigma, "%8s", "-");
            else std::snprintf(sigma, sizeof sigma, "%8.3f", s.num_std_devs);
            std::printf("  level %2zu: dm %6d  peak_bin %8d (%12s)  power %12.4f  %s sigma\n", level, s.dm, s.peak_bin,
                        seconds_text(u.seconds(s.peak_bin)).c_str(), s.peak_power, sigma);
        }
    }
    return 0;
}
