// Entry point of the search client: the start-up order and nothing else.
#include <cstdio>

#include "app_ipc.h"
#include "boinc_api.h"
#include "diagnostics.h"

#include "cv_client.h"
#include "cv_exit.h"
#include "cv_options.h"
#include "cv_platform.h"
#include "cv_shmem.h"

APP_INIT_DATA app_init_data;

int main(int argc, char** argv) {
    main_timer.start();

    int r = boinc_init_diagnostics(BOINC_DIAG_DUMPCALLSTACKENABLED | BOINC_DIAG_HEAPCHECKENABLED |
                                   BOINC_DIAG_REDIRECTSTDERR | BOINC_DIAG_TRACETOSTDERR);
    if (r) {
        cv_fatal(exit_status{r}, "boinc_init_diagnostics failed: %d\n", r);
    }

    // Without a BOINC client there is no init data; the defaults serve.
    boinc_parse_init_data_file();
    boinc_get_init_data(app_init_data);

    cv_graphics_init();
    parse_command_line(argc, argv);

    r = boinc_init();
    if (r) {
        cv_fatal(exit_status{r}, "boinc_init failed: %d (try -standalone for testing)\n", r);
    }

    if (opt.debug_msg) debug_print("In cv_client_main: at Corvane::client.init()\n");
    client.init();
    if (opt.debug_msg) debug_print("In cv_client_main: at Corvane::client.science.mainloop()\n");
    client.science.mainloop();
    if (opt.debug_msg) debug_print("In cv_client_main: at Corvane::client.finish()\n");
    client.finish();

    main_timer.stop();
    platform.finish(0);
    return 0;
}
