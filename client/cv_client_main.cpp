// Entry point of the search client: the start-up order and nothing else.
#include <cstdio>

#include <unistd.h>

#include "app_ipc.h"
#include "boinc_api.h"
#include "diagnostics.h"

#include "cv_client.h"
#include "cv_exit.h"
#include "cv_gfx_main.h"
#include "cv_options.h"
#include "cv_platform.h"
#include "cv_version.h"

APP_INIT_DATA app_init_data;

static const char usage_text[] =
    "Usage: corvane [options]\n"
    "The search client. The BOINC client starts it in a task's folder; by hand, run it with\n"
    "-standalone in a folder holding the work unit \"in.dat\". It writes \"pulse.out\", its\n"
    "messages into \"stderr.txt\", and a progress line per large DM chunk on standard output.\n"
    "Options (whole words exact; values joined to the name, as -dm12):\n"
    "  -standalone                debug standalone mode; enables -thresh0 after it\n"
    "  -thresh0 N                 single-pulse threshold of coadd level 0 (after -standalone)\n"
    "  -reset                     delete \"cv_state.dat\" and \"pulse.out\" first\n"
    "  -skipffa_long, -skipffa_short      skip the long / short fast folding search\n"
    "  -write_lcgf_long, -write_lcgf_short  a calibration file instead of repeating pulses\n"
    "  -debug_msg, -debug_loop_msg        debug messages (with the trace on standard\n"
    "                             output too), trace of the main loop\n"
    "  -print_best                best power per coadd level into \"best_file.txt\"\n"
    "  -pulsegraphs               the pulse histogram files\n"
    "  -dm_chunk_largeN, -dm_chunk_smallN, -dmN  only that large chunk, small chunk, DM\n"
    "  -pulse_limit_singleN, -pulse_limit_repN   at most N single / repeating pulses (0: all)\n"
    "  -data_byte_limitN          only data chunks starting below byte N\n"
    "  -ffa_thresh_multX          multiply the fast folding thresholds by X\n"
    "As the first argument only:\n"
    "  --version                  print the version\n"
    "  -h, --help                 print this text\n"
    "Exit status: 0 normal end; -1 incomplete write; -2 raw samples cannot be converted;\n"
    "-3 file cannot be opened; -4 invalid work unit; -5 short file; -202 shared memory not\n"
    "created; -389 state file repeatedly zeroed; 1 conflicting options. The shell shows the\n"
    "negative ones modulo 256 (-1 as 255, -202 as 54, -389 as 123).\n";

int main(int argc, char** argv) {
    // Before the diagnostics take standard error: a person asking, not a task.
    if (argc > 1 && cv_about_option(argv[1], "corvane", usage_text)) return 0;
    client.main_timer.start();

    // The terminal's standard error, before the diagnostics redirect it.
    const int terminal = dup(2);
    int r = boinc_init_diagnostics(BOINC_DIAG_DUMPCALLSTACKENABLED | BOINC_DIAG_HEAPCHECKENABLED |
                                   BOINC_DIAG_REDIRECTSTDERR | BOINC_DIAG_TRACETOSTDERR);
    if (r) {
        cv_fatal(exit_status{r}, "boinc_init_diagnostics failed: %d\n", r);
    }

    // Without a BOINC client there is no init data; the defaults serve, and
    // a failure's final message goes to the terminal as well. Under a client
    // nothing changes.
    const bool no_init_data = boinc_parse_init_data_file() != 0;
    boinc_get_init_data(app_init_data);
    if (no_init_data) cv_echo_fatal_to(terminal);

    // The trace goes to stderr.txt at once, to standard output only once it
    // is known whose that is (below).
    opt.trace_to_stdout = false;
    cv_graphics_init();
    parse_command_line(argc, argv);

    r = boinc_init();
    if (r) {
        cv_fatal(exit_status{r}, "boinc_init failed: %d (try -standalone for testing)\n", r);
    }
    // Init data but no client to attach to: the runtime runs standalone too.
    if (!no_init_data) {
        if (boinc_is_standalone())
            cv_echo_fatal_to(terminal);
        else if (terminal >= 0)
            close(terminal);
    }
    // A BOINC client sends standard output nowhere; by hand it is the
    // terminal, which shows the progress lines and the trace only with
    // -debug_msg.
    opt.trace_to_stdout = !boinc_is_standalone() || opt.debug_msg;
    if (opt.trace_to_stdout) {
        fputs(STARTING_CLIENT_TEXT, stdout);
        fflush(stdout);
    }

    if (opt.debug_msg) debug_print("In cv_client_main: at Corvane::client.init()\n");
    client.init();
    if (opt.debug_msg) debug_print("In cv_client_main: at Corvane::client.science.mainloop()\n");
    client.science.mainloop();
    if (opt.debug_msg) debug_print("In cv_client_main: at Corvane::client.finish()\n");
    client.finish();

    client.main_timer.stop();
    platform.finish(0);
    return 0;
}
