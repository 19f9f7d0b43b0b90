// The few runtime calls a unit test must be able to script. The program
// always uses BOINC's; tests swap single entries and restore them.
#ifndef CV_PLATFORM_H
#define CV_PLATFORM_H

struct platform_calls {
    int (*time_to_checkpoint)();
    void (*checkpoint_completed)();
    int (*is_standalone)();
    void (*sleep)(double seconds);
    void (*finish)(int status);  // does not return
};

extern platform_calls platform;
platform_calls boinc_platform();

// Ends the process with status after a failure (no boinc_finish).
[[noreturn]] void cv_exit(int status);

// Without a BOINC client standard error goes to "stderr.txt"; from this call
// on, cv_exit also writes the final message to fd, the descriptor standard
// error had before the redirect (the terminal). Takes fd over; does nothing
// where standard error cannot be shadowed or fd is that same file.
void cv_echo_fatal_to(int fd);

#endif
