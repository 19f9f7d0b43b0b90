// cv_forge: forged results for the validation campaign and for a cheating
// test host: from a work unit's header alone, a cheaper run padded to the
// pulse limits, or every forgery class made from an honest result.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "cv_forge.h"

using namespace validate;

namespace {

// Writes forged results from a header, from a cheaper run or from an honest result, with the
// command line parsed by hand. The loop in main first sorts the arguments into limits, the other
// result's path and positional words, so options may stand before, between or after the files. The
// command word and the number of words then choose a branch, which loads its inputs, calls the
// matching forging function and saves through write_file. Helpers report failure by their return
// value, and main turns it into a message and an exit status.
void usage(FILE* f) {
    std::fprintf(f,
"Usage: cv_forge [--limits S,R] header SOURCE OUT\n"
"       cv_forge [--limits S,R] pad CHEAP SOURCE OUT\n"
"       cv_forge [--limits S,R] [--other OTHER] all HONEST OUTDIR\n"
"Writes forged results (\"pulse.out\") that no full search produced, for\n"
"testing a validator. SOURCE is the work unit (\"in.dat\") or any result\n"
"of it; it gives the header.\n"
"\n"
"  header  a finished result from the header alone: the pulse limits\n"
"          filled with invented pulses just above their thresholds, best\n"
"          pulses invented below them\n"
"  pad     the result CHEAP of a cheaper run (-skipffa_long,\n"
"          -skipffa_short, part of the data, ...) under SOURCE's header,\n"
"          padded to the pulse limits with invented pulses\n"
"  all     every forgery class made from the valid result HONEST (OTHER:\n"
"          a result of another work unit of the same geometry, for the\n"
"          mixes), one file OUTDIR/NAME.out each; prints one line per file\n"
"          for cv_validate measure: \"reject HONEST OUTDIR/NAME.out\n"
"          forge-CLASS/NAME\"\n"
"\n"
"  --limits S,R  the pulse limits to fill (default 30,30; 0: five pulses)\n"
"  -h, --help    this text\n"
"\n"
"Exit status: 0 written; 1 an input is not a valid result; 2 a file could\n"
"not be read or written, or a command line error.\n");
}

int fail(int status, const std::string& msg) {
    std::fprintf(stderr, "cv_forge: %s\n", msg.c_str());
    return status;
}

bool write_file(const std::string& path, const result_file& f) {
    // Binary mode keeps line ends as result_text made them. A failed open needs no test of its
    // own: the stream is then in a failed state, the insertion writes nothing and the conversion
    // to bool below gives false.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << result_text(f);
    return static_cast<bool>(out);
}

bool parse_limits(const std::string& v, limits& lim) {
    int s = 0, r = 0;
    char tail = 0;
    // The extra %c catches trailing text: "30,30" converts two items and passes, "30,30x" converts
    // three and "30" only one, so both are refused. "-1,5" converts two but fails the sign test.
    // Zeros are accepted, and lim is changed only on success.
    if (std::sscanf(v.c_str(), "%d,%d%c", &s, &r, &tail) != 2 || s < 0 || r < 0) return false;
    lim = limits{s, r};
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    limits lim;
    std::string other_path;
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // Help ends the run as soon as the loop meets it, but a bad argument standing before it
        // fails first.
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        }
        if (a == "--limits" || a == "--other") {
            // Tested before argv[++i] takes the value. That step also keeps the value from being
            // read as an option or a file on the next round; a repeated option overwrites the
            // earlier value.
            if (i + 1 >= argc) return fail(2, a + " needs a value (see --help)");
            const std::string v = argv[++i];
            if (a == "--other")
                other_path = v;
            else if (!parse_limits(v, lim))
                return fail(2, "--limits takes S,R (two counts), not \"" + v + "\"");
        } else if (!a.empty() && a[0] == '-') {
            // A lone "-" ends here too, so it cannot stand for a standard stream. An empty
            // argument does not, and counts as a positional word.
            return fail(2, "unknown option " + a + " (see --help)");
        } else {
            args.push_back(a);
        }
    }
    const std::string cmd = args.empty() ? "" : args[0];
    std::string why;
    if (cmd == "header" && args.size() == 3) {
        workunit_header h;
        if (!read_header(args[1], h, why)) return fail(2, why);
        if (!write_file(args[2], forge_header_only(h, lim))) return fail(2, "cannot write " + args[2]);
        return 0;
    }
    if (cmd == "pad" && args.size() == 4) {
        loaded_result cheap;
        const status st = load_result(args[1], cheap, why);
        // This status comes from load_result, while an unreadable header or a failed write gives
        // 2.
        if (st != ok) return fail(st, args[1] + ": " + why);
        workunit_header h;
        if (!read_header(args[2], h, why)) return fail(2, why);
        if (!write_file(args[3], pad_to_limits(cheap.file, h, lim))) return fail(2, "cannot write " + args[3]);
        return 0;
    }
    if (cmd == "all" && args.size() == 3) {
        loaded_result honest, other;
        const status st = load_result(args[1], honest, why);
        if (st != ok) return fail(st, args[1] + ": " + why);
        // Loading alone is not enough here: HONEST must also pass the check under lim, as it is
        // the accepted counterpart of each forgery listed below.
        if (!check_result(honest, lim, why)) return fail(1, args[1] + ": " + why);
        if (!other_path.empty() && load_result(other_path, other, why) != ok)
            return fail(2, other_path + ": " + why);
        // A null pointer tells forge_all that no second result was given; other is then still
        // empty and must not be used as a source.
        for (const forgery& f : forge_all(honest.file, other_path.empty() ? nullptr : &other.file, lim)) {
            const std::string path = args[2] + "/" + f.name + ".out";
            // An ofstream creates no folders, so OUTDIR must already exist. The first failed write
            // stops the loop and leaves the files written before it in place.
            if (!write_file(path, f.file)) return fail(2, "cannot write " + path);
            std::printf("reject %s %s forge-%s/%s\n", args[1].c_str(), path.c_str(), f.cls.c_str(),
                        f.name.c_str());
        }
        return 0;
    }
    // Separates a wrong file count from an unknown command, since both fall through the three
    // branches above.
    if (cmd == "header" || cmd == "pad" || cmd == "all") return fail(2, "wrong number of files for " + cmd + " (see --help)");
    return fail(2, cmd.empty() ? "no command (see --help)" : "unknown command \"" + cmd + "\" (see --help)");
}
