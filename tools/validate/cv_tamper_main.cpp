// cv_tamper: writes tampered forms of a real result for the validation
// campaign, one file per tampering, and lists them for cv_validate measure.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "cv_tamper.h"

using namespace validate;

namespace {

void usage(FILE* f) {
    std::fprintf(f,
"Usage: cv_tamper [--other OTHER_RESULT] RESULT OUTDIR\n"
"Writes tampered copies of RESULT (a valid result file) into the existing\n"
"folder OUTDIR, one file NAME.out per tampering: the strongest entries\n"
"dropped, invented, or with power, period, significance or time series\n"
"changed; best pulses changed; the file cut at 25 places; the unfinished\n"
"form; a duplicated entry; NaN and infinite numbers; OTHER_RESULT's work\n"
"unit header. Prints one line per file for cv_validate measure:\n"
"\"reject RESULT OUTDIR/NAME.out NAME\". --limits S,R (before RESULT): the\n"
"pulse limits RESULT was searched with (default: none, or its own counts).\n"
"\n"
"Exit status: 0 written; 1 RESULT is not a valid result; 2 a file could\n"
"not be read or written, or a command line error.\n");
}

int fail(int status, const std::string& msg) {
    std::fprintf(stderr, "cv_tamper: %s\n", msg.c_str());
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::string other_path;
    // Zero means no limit, so without --limits the first check of RESULT runs unlimited, not at
    // the 30,30 that a default limits holds.
    limits lim{0, 0};
    bool have_limits = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        }
        if (a == "--limits") {
            int sl = 0, rl = 0;
            char tail = 0;
            // The last %c has to stay unmatched: "30,20" converts two values and passes, "30"
            // converts one and "30,20x" three, and both are refused. The test of i + 1 comes first
            // because argv[++i] then reads the next argument.
            if (i + 1 >= argc || std::sscanf(argv[++i], "%d,%d%c", &sl, &rl, &tail) != 2 || sl < 0 || rl < 0)
                return fail(2, "--limits takes S,R (two counts, 0 for none) (see --help)");
            lim = limits{sl, rl};
            have_limits = true;
        } else if (a == "--other") {
            if (i + 1 >= argc) return fail(2, "--other needs a file (see --help)");
            other_path = argv[++i];
        } else if (!a.empty() && a[0] == '-') {
            return fail(2, "unknown option " + a + " (see --help)");
        } else {
            args.push_back(a);
        }
    }
    if (args.size() != 2) return fail(2, "needs RESULT and OUTDIR (see --help)");
    loaded_result honest, other;
    std::string why;
    const status st = load_result(args[0], honest, why);
    // The load status doubles as the exit status: 1 for a file that is not a valid result, 2 for
    // one that could not be read.
    if (st != ok) return fail(st, args[0] + ": " + why);
    // Some checks depend on the pulse limits the search ran with: without
    // --limits, a result valid without limits or at its own counts will do.
    if (!check_result(honest, lim, why)) {
        // Period 0 marks a single pulse, so a list of 12 single and 7 repeating pulses is checked
        // again as if searched with 12,7. Limits given by the user rule out this second try, and a
        // failure reports the reason of the first check.
        limits own{0, 0};
        for (const cv_signal& s : honest.file.signals) (s.period == 0 ? own.single : own.rep)++;
        std::string why_own;
        if (have_limits || !check_result(honest, own, why_own)) return fail(1, args[0] + ": " + why);
    }
    // OTHER_RESULT is loaded but not put through check_result, and a failure of either kind ends
    // with 2, because status 1 speaks of RESULT only.
    if (!other_path.empty() && load_result(other_path, other, why) != ok)
        return fail(2, other_path + ": " + why);
    for (const tampered& t : tamper_all(honest, other_path.empty() ? nullptr : &other.file)) {
        const std::string path = args[1] + "/" + t.name + ".out";
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << t.text;
        if (!out) return fail(2, "cannot write " + path);
        // The measure command splits this line at white space into the expectation, the untouched
        // result, the tampered one and the label.
        std::printf("reject %s %s %s\n", args[0].c_str(), path.c_str(), t.name.c_str());
    }
    return 0;
}
