// The real platform: BOINC's runtime calls and the process exit.
#include "cv_platform.h"

#include <cstdio>
#include <cstdlib>

#include "boinc_api.h"
#include "filesys.h"
#include "util.h"

namespace {

int time_to_checkpoint_call() { return boinc_time_to_checkpoint(); }
void checkpoint_completed_call() { boinc_checkpoint_completed(); }
int is_standalone_call() { return boinc_is_standalone(); }
void sleep_call(double s) { boinc_sleep(s); }
void finish_call(int status) { boinc_finish(status); }
void end_process_call(int status) {
    fflush(stdout);
    fflush(stderr);
    exit(status);
}
FILE* open_file_call(const char* path, const char* mode) { return boinc_fopen(path, mode); }
void fraction_done_call(double f) { boinc_fraction_done(f); }
void wu_cpu_time_call(double& s) { boinc_wu_cpu_time(s); }

}  // namespace

platform_calls boinc_platform() {
    return {time_to_checkpoint_call,
            checkpoint_completed_call,
            is_standalone_call,
            sleep_call,
            finish_call,
            end_process_call,
            open_file_call,
            fraction_done_call,
            wu_cpu_time_call};
}

platform_calls platform = boinc_platform();
