// cv_chirp_table: measures the curvature table, the highest DM index at
// which the search's fixed chirp (ratio 0.00176 of bandwidth to sky
// frequency) keeps 90 % of a pulse's peak power in a recording of another
// ratio, and prints it as the README's table and as the rows cv_split holds.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "chirp_limits.h"
#include "chirp_measure.h"
#include "cv_cli.h"

namespace {

// The help text repeats values that main holds as constants: the transform length 32768, the ends
// 0.0005 and 0.008 of the default list, the 0.9 to keep and the windows 4 and 1. Change both
// together.
const cli::program kProgram = {
    "cv_chirp_table", "Usage: cv_chirp_table [--fft-len N] [RATIO...]",
    "Measures by injection, for each ratio of channel bandwidth to sky frequency\n"
    "(default: a fixed list from 0.0005 to 0.008), the highest DM index at which\n"
    "the search's chirp, which assumes the ratio 0.00176, keeps 90 % of the peak\n"
    "power of a pulse: a one-sample pulse is dispersed with the recording's own\n"
    "chirp and de-dispersed by the search's engine at the same DM index, without\n"
    "noise; its peak power is the most power in 4 consecutive samples of the\n"
    "de-dispersed series (a last column: in 1 sample). Prints a Markdown table,\n"
    "then the rows for cv_split's table (the 4-sample limits). Takes about a\n"
    "second per ratio.",
    {{"--fft-len", "N", "transform length, a multiple of 8 (default 32768, the\nsearch's default)"}},
    "Exit status: 0 done; 2 wrong arguments.",
    true,
};

}  // namespace

int main(int argc, char** argv) {
    const cli::args a(kProgram, argc, argv);
    // The bound 1 << 22 (4194304) fits an int, so the casts in the calls below lose nothing.
    const long fft_len = a.whole("--fft-len", 32768, 64, 1 << 22);
    if (fft_len % 8 != 0) a.fail("--fft-len: a multiple of 8, not " + a.value("--fft-len"));
    std::vector<double> ratios;
    for (const std::string& text : a.positional()) {
        double r = 0;
        // The second test leaves out the ends 0 and 0.5 themselves and, being negated, refuses a
        // NaN too.
        if (!cli::parse_real(text, 0, 0.5, r) || !(r > 0 && r < 0.5)) a.fail("not a ratio in (0, 0.5): " + text);
        ratios.push_back(r);
    }
    if (ratios.empty()) ratios = {0.0005, 0.001, 0.0013, 0.0015, 0.0017, 0.0019, 0.0021, 0.0025, 0.003, 0.004, 0.006, 0.008};
    const int cap = 4000000;
    // Runs parallel to ratios: entry i is the 4-sample limit of ratios[i], kept for the second
    // listing.
    std::vector<int> limits;
    std::printf("| ratio | channel width at 1420 MHz | DM index limit, 4 samples | x distance | DM index limit, "
                "1 sample |\n|---|---|---|---|---|\n");
    for (double r : ratios) {
        const int lim = chirp_dm_limit_measured(r, 4, 0.9, cap, static_cast<int>(fft_len));
        const int lim1 = chirp_dm_limit_measured(r, 1, 0.9, cap, static_cast<int>(fft_len));
        limits.push_back(lim);
        // To first order the two chirps differ in phase by DM index times ratio difference, so the
        // x distance column shows how nearly that product alone sets the limit. A limit of 100000
        // at a distance of 0.00074 prints 74.00. A limit that reached the cap is only a lower
        // bound, hence the ">= ".
        std::printf("| %.5f | %.4g MHz | %s%d | %.2f | %s%d |\n", r, r * 1420.0, lim >= cap ? ">= " : "", lim,
                    lim * std::fabs(r - kSearchChirpRatio), lim1 >= cap ? ">= " : "", lim1);
        // Each row shows as soon as it is measured, also when the output goes to a pipe or file.
        std::fflush(stdout);
    }
    std::printf("\n");
    // A capped limit stands here as the plain number, without the ">= " of the table above.
    for (std::size_t i = 0; i < ratios.size(); i++) std::printf("    {%.5f, %d},\n", ratios[i], limits[i]);
    return 0;
}
