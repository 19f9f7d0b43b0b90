// The runtime calls of the search that a test or a fuzz target must be
// able to script. The program links the real ones (libcv_platform: BOINC's
// calls and the process exit); a fuzz target links its own definitions of
// these two names instead, and a unit test swaps single entries and
// restores them.
#ifndef CV_PLATFORM_H
#define CV_PLATFORM_H

#include <cstdio>

struct platform_calls {
    int (*time_to_checkpoint)();
    void (*checkpoint_completed)();
    int (*is_standalone)();
    void (*sleep)(double seconds);
    void (*finish)(int status);  // boinc_finish: does not return
    // Ends the process at once with status, both streams flushed (no
    // boinc_finish); only cv_exit calls it.
    void (*end_process)(int status);
    FILE* (*open_file)(const char* path, const char* mode);
    void (*fraction_done)(double fraction);
    void (*wu_cpu_time)(double& seconds);
};

extern platform_calls platform;
platform_calls boinc_platform();

// Without a BOINC client standard error goes to "stderr.txt"; from this call
// on, cv_exit also writes the final message to fd, the descriptor standard
// error had before the redirect (the terminal). Takes fd over; does nothing
// where standard error cannot be shadowed or fd is that same file.
void cv_echo_fatal_to(int fd);

#endif
