// cv_summary: a short human-readable digest of a result file ("pulse.out"):
// counts of single and repeating pulses, the strongest of each, and the best
// pulse of every coadd level, read with the tools' result file reader.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cv_result_file.h"
#include "records.h"

namespace {

constexpr double kDmUnit = 18.3;  // DM index per pc/cm^3

void print_single(const cv_signal& s) {
    std::printf("  dm %6d (%8.3f pc/cm3)  scale %2d (%6d samples)  peak_bin %8d  power %12.4f\n", s.dm,
                s.dm / kDmUnit, s.scale, 1 << std::clamp(s.scale, 0, 30), s.peak_bin, s.peak_power);
}

void print_repeating(const cv_signal& s) {
    std::printf("  dm %6d (%8.3f pc/cm3)  scale %2d  ffa_scale %2d  period %12.4f  power %12.4f  %8.3f sigma\n",
                s.dm, s.dm / kDmUnit, s.scale, s.ffa_scale, s.period, s.peak_power, s.num_std_devs);
}

int usage() {
    std::fprintf(stderr, "Usage: cv_summary [--top N] FILE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int top = 5;
    const char* path = nullptr;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help") {
            std::printf("Usage: cv_summary [--top N] FILE\n"
                        "Summarises a result file: counts of single pulses (period 0) and\n"
                        "repeating pulses, the N strongest of each (default 5; single pulses by\n"
                        "peak power, repeating pulses by num_std_devs), and the best pulse of\n"
                        "every coadd level when the file is finished.\n");
            return 0;
        } else if (a == "--top" && i + 1 < argc) {
            top = std::atoi(argv[++i]);
            if (top < 0) return usage();
        } else if (a.rfind("--top=", 0) == 0) {
            top = std::atoi(a.c_str() + 6);
            if (top < 0) return usage();
        } else if (!path && (a.empty() || a[0] != '-')) {
            path = argv[i];
        } else {
            return usage();
        }
    }
    if (!path) return usage();

    result_file rf;
    std::string error;
    if (!read_result_file(path, rf, error)) {
        std::fprintf(stderr, "cv_summary: %s\n", error.c_str());
        return 1;
    }
    const bool finished = rf.finished;
    const std::vector<cv_signal>& list = rf.signals;
    const std::vector<cv_signal>& best = rf.best;

    std::vector<cv_signal> single, rep;
    for (const cv_signal& s : list) (s.period == 0 ? single : rep).push_back(s);
    std::stable_sort(single.begin(), single.end(),
                     [](const cv_signal& a, const cv_signal& b) { return a.peak_power > b.peak_power; });
    std::stable_sort(rep.begin(), rep.end(),
                     [](const cv_signal& a, const cv_signal& b) { return a.num_std_devs > b.num_std_devs; });

    std::printf("Result file %s (%s)\n", path, finished ? "finished" : "unfinished");
    std::printf("Work unit: %s\n", rf.wu_name.empty() ? "(no name)" : rf.wu_name.c_str());
    std::printf("Single pulses: %zu\nRepeating pulses: %zu\n", single.size(), rep.size());
    if (!single.empty()) {
        std::printf("Strongest single pulses:\n");
        for (std::size_t i = 0; i < single.size() && i < static_cast<std::size_t>(top); i++) print_single(single[i]);
    }
    if (!rep.empty()) {
        std::printf("Strongest repeating pulses:\n");
        for (std::size_t i = 0; i < rep.size() && i < static_cast<std::size_t>(top); i++) print_repeating(rep[i]);
    }
    if (!best.empty()) {
        std::printf("Best pulse per coadd level:\n");
        for (std::size_t level = 0; level < best.size(); level++) {
            const cv_signal& s = best[level];
            // Levels that never recorded a pulse keep the state's period -1.
            if (s.period < 0 || (std::isinf(s.peak_power) && s.peak_power < 0)) {
                std::printf("  level %2zu: none\n", level);
                continue;
            }
            std::printf("  level %2zu: dm %6d  peak_bin %8d  power %12.4f  %8.3f sigma\n", level, s.dm, s.peak_bin,
                        s.peak_power, s.num_std_devs);
        }
    }
    return 0;
}
