// cv_tamper: writes tampered forms of a real result for the validation
// campaign, one file per tampering, and lists them for cv_validate measure.
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "cv_cli.h"
#include "cv_output.h"
#include "tamper.h"

using namespace validate;

namespace {

const cli::program kProgram = {
    "cv_tamper",
    "Usage: cv_tamper [--other OTHER_RESULT] RESULT OUTDIR",
    "Writes tampered copies of RESULT (a valid result file) into the existing\n"
    "folder OUTDIR, one file NAME.out per tampering: the strongest entries\n"
    "dropped, invented, or with power, period, significance or time series\n"
    "changed; best pulses changed; the file cut at 25 places; the unfinished\n"
    "form; a duplicated entry; NaN and infinite numbers; OTHER_RESULT's work\n"
    "unit header. Prints one line per file for cv_validate measure:\n"
    "\"reject RESULT OUTDIR/NAME.out NAME\".",
    {{"--other", "OTHER_RESULT", "a result of another work unit, for the header swap"},
     {"--limits", "S,R", "the pulse limits RESULT was searched with (default:\nnone, or its own counts)"}},
    "\n"
    "Exit status: 0 written; 1 RESULT is not a valid result; 2 a file could\n"
    "not be read or written, or a command line error.",
    true,
};

int fail(int status, const std::string& msg) {
    std::fprintf(stderr, "cv_tamper: %s\n", msg.c_str());
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const cli::args a(cli::last_counts(kProgram), argc, argv);
    const std::string other_path = a.value("--other");
    limits lim{0, 0};
    const bool have_limits = a.has("--limits");
    if (have_limits) {
        long sl = 0, rl = 0;
        if (!cli::parse_whole_pair(a.value("--limits"), 0, INT_MAX, sl, rl))
            a.fail("--limits takes S,R (two counts, 0 for none)");
        lim = limits{static_cast<int>(sl), static_cast<int>(rl)};
    }
    const std::vector<std::string>& args = a.positional();
    if (args.size() != 2) a.fail("needs RESULT and OUTDIR");
    loaded_result honest, other;
    std::string why;
    const status st = load_result(args[0], honest, why);
    if (st != ok) return fail(st, args[0] + ": " + why);
    // Some checks depend on the pulse limits the search ran with: without
    // --limits, a result valid without limits or at its own counts will do.
    if (!check_result(honest, lim, why)) {
        limits own{0, 0};
        for (const cv_signal& s : honest.file.signals) (s.period == 0 ? own.single : own.rep)++;
        std::string why_own;
        if (have_limits || !check_result(honest, own, why_own)) return fail(1, args[0] + ": " + why);
    }
    if (!other_path.empty() && load_result(other_path, other, why) != ok)
        return fail(2, other_path + ": " + why);
    for (const tampered& t : tamper_all(honest, other_path.empty() ? nullptr : &other.file)) {
        const std::string path = args[1] + "/" + t.name + ".out";
        // A corpus made again on demand: no flush per file.
        if (!write_file_atomic(path, t.text, why, false)) return fail(2, why);
        std::printf("reject %s %s %s\n", args[0].c_str(), path.c_str(), t.name.c_str());
    }
    return 0;
}
