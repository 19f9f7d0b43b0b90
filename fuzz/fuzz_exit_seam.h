// The fuzz targets that drive the client's readers define the platform
// seam themselves, so that a reader's orderly failure (cv_exit) returns to
// the fuzzer as an exception instead of ending the process; the client
// library's own definitions are then never linked in.
#ifndef CV_FUZZ_EXIT_SEAM_H
#define CV_FUZZ_EXIT_SEAM_H

#include "cv_platform.h"

struct cv_exit_called {
    int status;
};

static int fuzz_no_checkpoint() { return 0; }
static void fuzz_checkpoint_completed() {}
static int fuzz_standalone() { return 1; }
static void fuzz_sleep(double) {}
static void fuzz_finish(int status) { throw cv_exit_called{status}; }

platform_calls boinc_platform() {
    return {fuzz_no_checkpoint, fuzz_checkpoint_completed, fuzz_standalone, fuzz_sleep, fuzz_finish};
}
platform_calls platform = boinc_platform();

void cv_exit(int status) { throw cv_exit_called{status}; }

#endif
