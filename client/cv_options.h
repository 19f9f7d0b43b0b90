// Process-wide option values, set once from the command line.
#ifndef CV_OPTIONS_H
#define CV_OPTIONS_H

struct cv_options {
    int only_dm_chunk_large = -1;
    int only_dm_chunk_small = -1;
    int only_dm = -1;
    int fold_dm = 0;
    int fold_dm_chunk_small = 0;
    int data_byte_limit = -1;
    int pulse_limit_single = 30;
    int pulse_limit_rep = 30;
    double ffa_thresh_mult = 1.0;
    bool debug_msg = false;
    bool debug_loop_msg = false;
    bool skipffa_long = false;
    bool skipffa_short = false;
    bool write_lcgf_long = false;
    bool write_lcgf_short = false;
    bool print_best = false;
    bool pulsegraphs = false;
    // The trace lines (trace_print) on standard output as well: under a
    // BOINC client, and in a run by hand only with -debug_msg (set by main).
    bool trace_to_stdout = true;
};

extern cv_options opt;

// Parses argv[1..argc-1] into opt (and thresh[0] of the state record);
// exits with status 1 on the lcgf conflict.
void parse_command_line(int argc, char** argv);

// A debug message: to standard output and standard error.
void debug_print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A trace line of the run: to standard error, and to standard output when
// opt.trace_to_stdout.
void trace_print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#endif
