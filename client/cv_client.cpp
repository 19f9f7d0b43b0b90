// The process-wide Client: start-up, checkpoint and finish.
#include <climits>
#include <cstdarg>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "boinc_api.h"
#include "filesys.h"

#include "cv_client.h"
#include "cv_constants.h"
#include "cv_exit.h"
#include "cv_header_checks.h"
#include "cv_restore.h"
#include "cv_options.h"
#include "cv_outfile.h"
#include "cv_platform.h"
#include "cv_timer.h"

Client client;

int fold_level(int n) {
    if (n > 0) {
        for (int k = 0; k < 31; ++k)
            if ((n >> k) == 1) return k;
    }
    cv_fatal(exit_status::bad_header, "Error calculating fold_level.\n%s", state_text(cv_state()).c_str());
}

namespace {

// The fold levels and buffer sizes the chunk widths give.
void derive_fold_sizes(state_t& st) {
    st.fold_level_large = fold_level(st.dm_chunk_large);
    st.fold_level_small = fold_level(st.dm_chunk_small);
    st.fold_buf_size_long = (st.datasize * 4) >> st.fold_level_large;
    st.fold_buf_size_short = (st.fold_buf_bytes_short * 4) >> st.fold_level_small;
    check_fold_sizes(st);
}

// The checkpoint is three files replaced one after another: result, fold,
// state. After a kill between the last two the fold buffers are a
// checkpoint ahead of the state file, maybe of another DM chunk; the
// record saved with them is the checkpoint they belong to (and the result
// file, written first, holds all it counts).
void resume_with_fold_buffers(state_t& st) {
    const state_t from_state_file = st;
    if (client.foldfile.read_state(st) && memcmp(&st, &from_state_file, sizeof st) != 0)
        fprintf(stderr,
                "Resuming from the checkpoint saved in fold.dat: cv_state.dat was one checkpoint behind.\n");
}

// Whether the result file holds the finished form (it ends with the root
// end tag the completion writes last).
bool result_file_complete() {
    std::string path;
    boinc_resolve_filename_s(RESULT_FILE, path);
    FILE* f = boinc_fopen(path.c_str(), "rb");
    if (!f) return false;
    static const char tail[] = "</corvane_output>\n";
    const long n = static_cast<long>(sizeof tail - 1);
    char buf[sizeof tail] = {};
    const bool ok = fseek(f, -n, SEEK_END) == 0 && fread(buf, 1, n, f) == static_cast<size_t>(n) &&
                    memcmp(buf, tail, n) == 0;
    fclose(f);
    return ok;
}

}  // namespace

void Client::init() {
    state_t& st = state();
    // Defaults and any -thresh0 value, for a fresh start.
    const state_t constructed = st;
    if (opt.debug_msg) debug_print("In cv_client_main, in Client::init(), at statefile.read()\n");
    statefile.read();
    // The BOINC client starts a task again when it stopped between the
    // search's finish and its own record of it: the result is complete and
    // the state file gone. A new search would replace that result with its
    // first checkpoint; the task is finished instead.
    if (!statefile.resumed && !platform.is_standalone() && result_file_complete()) {
        fprintf(stderr, "The result file is complete: this task's search has finished.\n");
        platform.finish(0);
        cv_exit(exit_status::quiet);  // only reached when a test scripts a returning finish
    }
    if (statefile.resumed) resume_with_fold_buffers(st);
    if (opt.debug_msg) debug_print("In cv_client_main, in Client::init(), at wufile.init()\n");
    wufile.init();
    if (statefile.resumed) resume(constructed);
    if (!statefile.resumed) start_from_header();
    derive_fold_sizes(st);

    if (opt.debug_msg) debug_print("In cv_client_main, in Client::init(), at science.init()\n");
    science.init();
    power_series.assign(st.fft_len / 2, 0.0f);
    fold_buf_long.assign(st.fold_buf_size_long, 0.0f);
    fold_buf_short.assign(st.fold_buf_size_short, 0.0f);

    if (opt.debug_msg) debug_print("In cv_client_main, in Client::init(), at foldfile.read()\n");
    if (foldfile.read() != 0) {
        st.fold_buf_loc_long = 0;
        st.fold_buf_loc_short = 0;
        st.dm_now = 0;
        st.dm_sign = 1;
    }

    if (opt.debug_msg) debug_print("In cv_client_main, in Client::init(), at wufile.read_raw_data()\n");
    wufile.read_raw_data();
    if (raw_data.size() != static_cast<std::size_t>(st.datasize)) {
        cv_fatal(exit_status::short_read, "Error reading raw data: Expected %ld bytes, read %ld.\n",
                 static_cast<long>(st.datasize), static_cast<long>(raw_data.size()));
    }
    if (opt.debug_msg) debug_print("In cv_client_main, in Client::init(), at wufile.finish()\n");
    wufile.finish();
    if (opt.debug_msg) debug_print("In cv_client_main, in Client::init(), at statefile.write()\n");
    statefile.write();
}

void Client::resume(const state_t& constructed) {
    state_t& st = state();
    if (opt.debug_msg) debug_print("In cv_client_main, in Client::init(), reading signal_vector\n");
    read_signal_vector(signal_vector);
    RestoredState restored(st, header, constructed);
    std::string why = restored.parameters();
    if (why.empty()) {
        check_header(st);
        check_runnable(st);
        derive_fold_sizes(st);
        why = restored.positions(signal_vector.size());
    }
    if (!why.empty()) {
        fprintf(stderr, "Warning: the state file does not fit this work unit (%s); starting afresh.\n",
                why.c_str());
        st = constructed;
        statefile.resumed = false;
        signal_vector.clear();
        return;
    }
    // The result file is written just before the state file, so after a
    // kill between the two (or after the final completion) it holds signals
    // the state has not counted; they are found again.
    signal_vector.resize(static_cast<std::size_t>(st.result_count_single) +
                         static_cast<std::size_t>(st.result_count_rep));
}

void Client::start_from_header() {
    state_t& st = state();
    // A fold file of an earlier start must not outlive this fresh state
    // file: its record would be taken over it after a kill before the
    // first checkpoint.
    foldfile.remove();
    int bad_level = 0;
    const bool levels_ok = fill_state(header, st, bad_level);
    check_header(st);
    check_runnable(st);
    check_finite(st);
    if (!levels_ok)
        cv_fatal(exit_status::bad_header, "Error parsing WU header: threshold coadds=%d outside 0..%d\n",
                 bad_level, MAX_COADD_LEVELS - 1);
    st.dm_chunk_large_now = st.dm_low;
}

void Client::finish() {
    science.release_fft();
    statefile.remove();
    foldfile.remove();
}

void Client::write_checkpoint() {
    outfile.write(signal_vector);
    foldfile.write();
    statefile.write();
}

void pulse_limit_exit(const state_t& st) {
    cv_fatal(exit_status::pulse_limits, "Found %d single pulses and %d repeating pulses, exiting.\n",
             st.result_count_single, st.result_count_rep);
}

void Client::finish_early() {
    outfile.write(signal_vector);
    outfile.complete();
    finish();
    main_timer.stop();
    platform.finish(0);
    cv_exit(exit_status::quiet);  // only reached when a test scripts a returning finish
}
