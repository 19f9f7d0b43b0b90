#include "cv_platform.h"

#include <cstdio>
#include <cstdlib>

#include "boinc_api.h"
#include "util.h"

static int boinc_time_to_checkpoint_call() { return boinc_time_to_checkpoint(); }
static void boinc_checkpoint_completed_call() { boinc_checkpoint_completed(); }
static int boinc_is_standalone_call() { return boinc_is_standalone(); }
static void boinc_sleep_call(double s) { boinc_sleep(s); }
static void boinc_finish_call(int status) { boinc_finish(status); }

platform_calls boinc_platform() {
    return {boinc_time_to_checkpoint_call, boinc_checkpoint_completed_call,
            boinc_is_standalone_call, boinc_sleep_call, boinc_finish_call};
}

platform_calls platform = boinc_platform();

void cv_exit(int status) {
    fflush(stdout);
    fflush(stderr);
    exit(status);
}
