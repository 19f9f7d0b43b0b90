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

#include <unistd.h>

#include <cstdlib>
#include <string>

// Each target works in a private folder that holds its one input file,
// removed again when the fuzzer ends.
static std::string& fuzz_folder() {
    static std::string dir;
    return dir;
}

static void fuzz_leave_folder() {
    if (fuzz_folder().empty()) return;
    for (const char* f : {"in.dat", "pulse.out", "stderr.txt"}) unlink((fuzz_folder() + "/" + f).c_str());
    rmdir(fuzz_folder().c_str());
}

static void fuzz_enter_folder(const char* tag) {
    if (!fuzz_folder().empty()) return;
    std::string tmpl = std::string("/tmp/cv_fuzz_") + tag + "_XXXXXX";
    if (!mkdtemp(&tmpl[0]) || chdir(tmpl.c_str()) != 0) abort();
    fuzz_folder() = tmpl;
    atexit(fuzz_leave_folder);
}

#endif
