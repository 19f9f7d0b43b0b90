// cv_forge: forged results for the validation campaign and for a cheating
// test host: from a work unit's header alone, a cheaper run padded to the
// pulse limits, an honest result with invented strong pulses (what
// colluding hosts return), or every forgery class made from an honest result.
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "cv_cli.h"
#include "cv_output.h"
#include "forge.h"

using namespace validate;

namespace {

// The default of 30,30 named under --limits is the one built into struct limits, and the exit
// statuses at the end are the values main returns, so the text has to change along with either.
const cli::program kProgram = {
    "cv_forge",
    "Usage: cv_forge [--limits S,R] header SOURCE OUT\n"
    "       cv_forge [--limits S,R] pad CHEAP SOURCE OUT\n"
    "       cv_forge [--limits S,R] invent HONEST SOURCE OUT\n"
    "       cv_forge [--limits S,R] [--other OTHER] all HONEST OUTDIR",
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
    "  invent  the valid result HONEST under SOURCE's header with an invented\n"
    "          strong single pulse at every coadd level (each level's best\n"
    "          pulse raised to match) and an invented strong repeating pulse,\n"
    "          the same bytes for the same inputs: what two colluding hosts\n"
    "          both return after a real search\n"
    "  all     every forgery class made from the valid result HONEST (OTHER:\n"
    "          a result of another work unit of the same geometry, for the\n"
    "          mixes and the results under another unit's name), one file\n"
    "          OUTDIR/NAME.out each; prints one line per file\n"
    "          for cv_validate measure: \"reject HONEST OUTDIR/NAME.out\n"
    "          forge-CLASS/NAME\"\n",
    {{"--limits", "S,R", "the pulse limits to fill (default 30,30; 0: five pulses)"},
     {"--other", "OTHER", "all: a result of another work unit of the same geometry"}},
    "\n"
    "Exit status: 0 written; 1 an input is not a valid result; 2 a file could\n"
    "not be read or written, or a command line error.",
    true,
};

// Hands status back so that main can print the reason and set its exit status in one return
// statement.
int fail(int status, const std::string& msg) {
    std::fprintf(stderr, "cv_forge: %s\n", msg.c_str());
    return status;
}

// Forgeries are made again on demand: no flush per file.
bool write_file(const std::string& path, const result_file& f, std::string& why) {
    return write_file_atomic(path, result_text(f), why, false);
}

}  // namespace

// Each command is matched by its name together with its number of arguments, and its block ends in
// a return. Control reaches the end of main only when nothing matched, and the last two calls sort
// out which usage error it was.
int main(int argc, char** argv) {
    const cli::args a(cli::last_counts(kProgram), argc, argv);
    limits lim;
    if (a.has("--limits")) {
        long sl = 0, rl = 0;
        // The bounds 0 and INT_MAX ask for values that fit the int fields of limits, so the casts
        // below lose nothing.
        if (!cli::parse_whole_pair(a.value("--limits"), 0, INT_MAX, sl, rl))
            a.fail("--limits takes S,R (two counts), not \"" + a.value("--limits") + "\"");
        lim = limits{static_cast<int>(sl), static_cast<int>(rl)};
    }
    const std::string other_path = a.value("--other");
    const std::vector<std::string>& args = a.positional();
    // An empty string stands for a missing command: it matches none of the names below and is
    // reported at the end.
    const std::string cmd = args.empty() ? "" : args[0];
    std::string why;
    // args[0] is the command itself, so a size of 3 means two files, here SOURCE and OUT.
    if (cmd == "header" && args.size() == 3) {
        workunit_header h;
        if (!read_header(args[1], h, why)) return fail(2, why);
        if (!write_file(args[2], forge_header_only(h, lim), why)) return fail(2, why);
        return 0;
    }
    if (cmd == "pad" && args.size() == 4) {
        loaded_result cheap;
        const status st = load_result(args[1], cheap, why);
        // The status values double as exit statuses, 1 for invalid and 2 for transient. CHEAP is
        // only loaded, not put through check_result as HONEST is in the commands below.
        if (st != ok) return fail(st, args[1] + ": " + why);
        workunit_header h;
        if (!read_header(args[2], h, why)) return fail(2, why);
        if (!write_file(args[3], pad_to_limits(cheap.file, h, lim), why)) return fail(2, why);
        return 0;
    }
    if (cmd == "invent" && args.size() == 4) {
        loaded_result honest;
        const status st = load_result(args[1], honest, why);
        if (st != ok) return fail(st, args[1] + ": " + why);
        // HONEST has to pass under the same limits the forgery is made with, so a result searched
        // with limits other than 30,30 may need --limits here.
        if (!check_result(honest, lim, why)) return fail(1, args[1] + ": " + why);
        workunit_header h;
        if (!read_header(args[2], h, why)) return fail(2, why);
        if (!write_file(args[3], forge_invented(honest.file, h, lim), why)) return fail(2, why);
        return 0;
    }
    if (cmd == "all" && args.size() == 3) {
        loaded_result honest, other;
        const status st = load_result(args[1], honest, why);
        if (st != ok) return fail(st, args[1] + ": " + why);
        if (!check_result(honest, lim, why)) return fail(1, args[1] + ": " + why);
        if (!other_path.empty() && load_result(other_path, other, why) != ok)
            return fail(2, other_path + ": " + why);
        // Without --other a null pointer takes the place of the second result. Files already
        // written stay in OUTDIR when a later one fails.
        for (const forgery& f : forge_all(honest.file, other_path.empty() ? nullptr : &other.file, lim)) {
            const std::string path = args[2] + "/" + f.name + ".out";
            if (!write_file(path, f.file, why)) return fail(2, why);
            // The line is printed after its file is written, so the list names only files that
            // were made. Its fields are in the order cmd_measure reads them: expectation,
            // RESULT_A, RESULT_B, label.
            std::printf("reject %s %s forge-%s/%s\n", args[1].c_str(), path.c_str(), f.cls.c_str(),
                        f.name.c_str());
        }
        return 0;
    }
    // A known command gets here only with the wrong number of files. a.fail has to end the
    // program, since running off the end of main would mean exit status 0.
    if (cmd == "header" || cmd == "pad" || cmd == "invent" || cmd == "all") a.fail("wrong number of files for " + cmd);
    a.fail(cmd.empty() ? "no command" : "unknown command \"" + cmd + "\"");
}
