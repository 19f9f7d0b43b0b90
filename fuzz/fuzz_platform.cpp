// The platform of the fuzz targets that drive the client's readers, linked
// in place of libcv_platform: a reader's orderly end (cv_exit, boinc_finish)
// comes back to the target as an exception instead of ending the process,
// and files are opened in the target's own folder.
#include <cstdio>

#include "cv_platform.h"
#include "fuzz_exit_seam.h"

namespace {

int no_checkpoint() { return 0; }
void checkpoint_completed() {}
int standalone() { return 1; }
void no_sleep(double) {}
void end(int status) { throw cv_exit_called{status}; }
FILE* open_file(const char* path, const char* mode) { return std::fopen(path, mode); }
void fraction_done(double) {}
void wu_cpu_time(double& s) { s = 0; }

}  // namespace

platform_calls boinc_platform() {
    return {no_checkpoint, checkpoint_completed, standalone, no_sleep, end, end,
            open_file,     fraction_done,        wu_cpu_time};
}

platform_calls platform = boinc_platform();
