// Option values, the main timer and the command-line parser.
#include "cv_options.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cv_client.h"
#include "cv_exit.h"
#include "cv_outfile.h"
#include "cv_platform.h"
#include "cv_statefile.h"

// Turns argv into the process-wide option values and prints the debug and trace lines.
// parse_command_line walks the arguments once, left to right, leaving its results in opt, plus
// thresh[0] of the state record for one debug option. Plain switches are matched whole through a
// table, valued options by prefix; an argument that matches nothing is passed over without a
// message. debug_print and trace_print share print_both, and trace_print reads opt.trace_to_stdout
// on each call, so a change made after parsing still takes effect.
cv_options opt;

namespace {

// Valued options carry their value joined to the name ("-dm12"); returns
// the text after the name, or nullptr when arg does not begin with it.
const char* value_after(const char* arg, const char* name) {
    size_t n = strlen(name);
    // The text may be empty, which still counts as a match: a bare "-dm" yields "" and atoi then
    // gives 0.
    return strncmp(arg, name, n) == 0 ? arg + n : nullptr;
}

// The options that only switch something on, each with its message (or none).
struct switch_option {
    const char* name;
    // A pointer to member lets one loop set whichever flag the table row names.
    bool cv_options::*flag;
    const char* message;
};
constexpr switch_option switches[] = {
    {"-skipffa_long", &cv_options::skipffa_long, "Skipping the long ffa\n"},
    {"-skipffa_short", &cv_options::skipffa_short, "Skipping the short ffa\n"},
    {"-debug_msg", &cv_options::debug_msg, "Debugging messages on\n"},
    {"-debug_loop_msg", &cv_options::debug_loop_msg, "Debugging loop messages on\n"},
    {"-print_best", &cv_options::print_best, nullptr},
    {"-pulsegraphs", &cv_options::pulsegraphs, "Printing pulsegraphs.\n"},
};

}  // namespace

void parse_command_line(int argc, char** argv) {
    bool standalone_debug = false;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (arg == nullptr) continue;

        if (strcmp(arg, "-standalone") == 0) {
            fprintf(stderr, "## debug standalone mode\n");
            standalone_debug = true;
        }
        if (strcmp(arg, "-reset") == 0) {
            fprintf(stderr, "## resetting cv_state.dat and pulse.out\n");
            ::remove(STATE_FILE);
            ::remove(RESULT_FILE);
            continue;
        }
        // Honoured only after "-standalone" has been seen, so the order on the command line
        // matters.
        if (standalone_debug && strcmp(arg, "-thresh0") == 0) {
            // With no value left to take, the option is ignored.
            if (i + 1 >= argc || argv[i + 1] == nullptr) continue;
            double& t0 = cv_state().thresh[0];
            // The value is a separate argument here; ++i consumes it so that the loop does not
            // parse it as an option.
            t0 = atoi(argv[++i]);
            fprintf(stderr, "## thresh[0] = %f\n", t0);
            continue;
        }

        for (const switch_option& s : switches) {
            if (strcmp(arg, s.name) != 0) continue;
            opt.*s.flag = true;
            if (s.message) fputs(s.message, stderr);
        }
        if (strcmp(arg, "-write_lcgf_long") == 0 || strcmp(arg, "-write_lcgf_short") == 0) {
            // The common part "-write_lcgf_" is 12 characters long, so index 12 holds the 'l' of
            // long or the 's' of short.
            bool is_long = arg[12] == 'l';
            // Tests the opposite flag, so the conflict is caught in either order, while repeating
            // the same option is harmless.
            if (is_long ? opt.write_lcgf_short : opt.write_lcgf_long) {
                cv_fatal(exit_status::lcgf_conflict, "Error: can't write both lcgf_short and lcgf_long.\n");
            }
            (is_long ? opt.write_lcgf_long : opt.write_lcgf_short) = true;
        }

        // The chunk options are tested before -dm, which is a prefix of both.
        const char* v;
        if ((v = value_after(arg, "-dm_chunk_large"))) {
            opt.only_dm_chunk_large = atoi(v);
            fprintf(stderr, "Running on a single large dm chunk: %d\n", opt.only_dm_chunk_large);
        } else if ((v = value_after(arg, "-dm_chunk_small"))) {
            opt.only_dm_chunk_small = opt.fold_dm_chunk_small = atoi(v);
            fprintf(stderr, "Running on a single small dm chunk: %d\n", opt.only_dm_chunk_small);
        } else if ((v = value_after(arg, "-dm"))) {
            // The two fields start out different (-1 and 0); "-dm12" sets both to 12.
            opt.only_dm = opt.fold_dm = atoi(v);
            fprintf(stderr, "Running on a single dm: %d\n", opt.only_dm);
        } else if ((v = value_after(arg, "-pulse_limit_single"))) {
            opt.pulse_limit_single = atoi(v);
            fprintf(stderr, "Running on pulse limit single %d\n", opt.pulse_limit_single);
        } else if ((v = value_after(arg, "-pulse_limit_rep"))) {
            opt.pulse_limit_rep = atoi(v);
            fprintf(stderr, "Running on pulse limit rep %d\n", opt.pulse_limit_rep);
        }

        if ((v = value_after(arg, "-data_byte_limit"))) {
            opt.data_byte_limit = atoi(v);
            fprintf(stderr, "Running on data chunks starting up to: %d\n", opt.data_byte_limit);
        }
        if ((v = value_after(arg, "-ffa_thresh_mult"))) {
            opt.ffa_thresh_mult = atof(v);
            fprintf(stderr, "Multiplying ffa threshold by: %f\n", opt.ffa_thresh_mult);
        }
    }
}

namespace {

// The 0 says the arguments arrive as a va_list, so the compiler can check only the format string
// itself.
void print_both(bool to_stdout, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
void print_both(bool to_stdout, const char* fmt, va_list ap) {
    va_list again;
    // The first vfprintf uses up ap, so the copy for standard error must be taken before it.
    va_copy(again, ap);
    if (to_stdout) {
        vfprintf(stdout, fmt, ap);
        fflush(stdout);
    }
    vfprintf(stderr, fmt, again);
    va_end(again);
}

}  // namespace

void debug_print(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    print_both(true, fmt, ap);
    va_end(ap);
}

void trace_print(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    print_both(opt.trace_to_stdout, fmt, ap);
    va_end(ap);
}
