// How the search client ends: the statuses it ends with, and the one place
// that writes the last message and ends the process.
#ifndef CV_EXIT_H
#define CV_EXIT_H

enum class exit_status : int {
    ok = 0,                   // no end: what a call that succeeded returns
    quiet = 0,                // ended on purpose, without boinc_finish
    lcgf_conflict = 1,        // both lcgf write options given
    incomplete_write = -1,    // a checkpoint file could not be written whole
    raw_conversion = -2,      // raw samples cannot be converted (no message)
    cannot_open = -3,         // a file cannot be opened (work unit, or for writing)
    bad_header = -4,          // invalid work unit header, or no fold level
    short_read = -5,          // state file or raw data shorter than expected
    no_shared_memory = -202,  // the graphics shared record was not created
    zeroed_state = -389,      // state file zeroed three runs over, or not removable
    // Both pulse limits reached: the message goes to standard output too,
    // the result file is completed and the run ends through boinc_finish(0).
    // Its value is no status; the process ends with 0.
    pulse_limits = 0x100,
};

// The status the process ends with. A BOINC call's own non-zero result is
// passed through as exit_status{r}.
constexpr int process_status(exit_status s) {
    return s == exit_status::pulse_limits ? 0 : static_cast<int>(s);
}

// Writes the message to standard error and ends the run with the status.
[[noreturn]] void cv_fatal(exit_status status, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Ends the process with the status and no message (both streams flushed).
[[noreturn]] void cv_exit(exit_status status);

#endif
