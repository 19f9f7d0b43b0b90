// The search's main loop: DM chunks, data chunks, DMs, signs, coadd levels.
//
// Every loop index except the coadd level lives in the state record and is
// reset only after its loop has finished, so a restored record re-enters
// the nest at the iteration that was about to start at the checkpoint.
#include "cv_mainloop.h"

#include <cstdio>
#include <cstring>

#include "boinc_api.h"

#include "cv_client.h"
#include "cv_exit.h"
#include "cv_foldbuf.h"
#include "cv_options.h"
#include "cv_platform.h"
#include "cv_progress.h"
#include "cv_timer.h"

namespace {

// A checkpoint of the main loop, timed while the probe is on.
void write_checkpoint() {
    run_parts::timed(run_part::checkpoint, [] { client.write_checkpoint(); });
}

void checkpoint_opportunity() {
    if (platform.time_to_checkpoint()) {
        write_checkpoint();
        platform.checkpoint_completed();
    }
}

// The fill message of a fold buffer; the search runs on it anyway.
void report_unfilled(const char* which, int loc, int size) {
    if (loc != size) fprintf(stderr, "%s fold buffer didn't fill up (lol=%d, size=%d).\n", which, loc, size);
}

bool is_power_of_two(int f) { return f > 0 && (f & (f - 1)) == 0; }

}  // namespace

void loop_tracer::at(int level, int number) {
    if (!on_ || level < 0 || level >= LEVELS) return;
    if (number == 0) count_[level] += 1;
    if (number == 10)
        for (int l = level + 1; l < LEVELS; l++) count_[l] = 0;
    for (int l = 0; l < LEVELS; l++)
        if (count_[l] > 2) return;
    for (int l = 0; l < level; l++) fputs("* ", stderr);
    fprintf(stderr, "In cv_client_main, Science::mainloop, loop level %d, number %d\n", level, number);
}

void set_status_text(const char* text) {
    char* dst = client.shmem->status_text;
    const size_t cap = sizeof client.shmem->status_text;
    if (strncmp(dst, text, cap - 1) == 0) return;
    strncpy(dst, text, cap - 1);
    dst[cap - 1] = '\0';
}

void Science::run_fast_fold(bool is_long) {
    state_t& st = cv_state();
    set_status_text(is_long ? "Searching for repeating pulses (long)"
                            : "Searching for repeating pulses (short)");
    st.code_segment = is_long ? SEG_LONG_TABLE : SEG_SHORT_TABLE;
    const std::vector<float>& buf = is_long ? client.fold_buf_long : client.fold_buf_short;
    run_parts::timed(is_long ? run_part::fast_fold_long : run_part::fast_fold_short,
                     [&] { fast_fold(buf.data(), fold_params_for(is_long)); });
    st.code_segment = SEG_DEDISPERSE;
    set_status_text("Searching for single pulses");
}

// The fast folding search of one buffer (unless skipped) under the FFA
// timer, then the loop's position and the buffer's fill rewound for the
// next pass, at the trace points number .. number + 4 of its loop level.
void Science::fold_and_rewind(bool is_long, int level, int number, int32_t& position) {
    state_t& st = cv_state();
    ffa_timer_.start();
    trace_.at(level, number);
    if (!(is_long ? opt.skipffa_long : opt.skipffa_short)) run_fast_fold(is_long);
    trace_.at(level, number + 1);
    ffa_timer_.stop();
    trace_.at(level, number + 2);
    position = 0;
    trace_.at(level, number + 3);
    (is_long ? st.fold_buf_loc_long : st.fold_buf_loc_short) = 0;
    trace_.at(level, number + 4);
}

void Science::mainloop() {
    state_t& st = cv_state();
    if (opt.debug_msg) debug_print("state.dm_low: %d\n", st.dm_low);
    pulses_.begin();
    trace_ = loop_tracer(opt.debug_loop_msg);
    standalone_timer_ = Timer();
    ffa_timer_ = Timer();
    st.code_segment = SEG_DEDISPERSE;
    set_status_text("Searching for single pulses");

    // Steps that would never advance a loop (the header checks let such
    // sizes through) would spin for ever.
    if (st.dm_chunk_large <= 0 || st.dm_chunk_small <= 0 || (st.fft_len / 2) / 4 <= 0 ||
        static_cast<long>(client.power_series.size()) < st.fft_len / 2) {
        cv_fatal(exit_status::bad_header,
                 "Error: cannot search with dm_chunk_large=%d, dm_chunk_small=%d, fft_len=%d\n",
                 st.dm_chunk_large, st.dm_chunk_small, st.fft_len);
    }

    // A run by hand shows how far it has come after every large chunk.
    const double started = progress_fraction(st, 0.0);
    Timer run_timer;
    while (st.dm_chunk_large_now < st.dm_hi) {
        checkpoint_opportunity();
        trace_.at(0, 0);
        trace_print("In cv_client_main: in mainloop(): at dm_chunk_large %d\n", st.dm_chunk_large_now);
        const bool selected =
            opt.only_dm_chunk_large == -1 || opt.only_dm_chunk_large == st.dm_chunk_large_now;
        if (selected) search_large_chunk();
        st.dm_chunk_large_now += st.dm_chunk_large;
        if (selected && platform.is_standalone()) {
            fputs(progress_line(progress_fraction(st, 0.0), started, run_timer.since_reset()).c_str(),
                  stdout);
            fflush(stdout);
        }
    }

    client.outfile.write(client.signal_vector);
    client.outfile.complete();
    set_status_text("Search complete");
    if (opt.debug_msg)
        debug_print("FFA timer reads: %ld seconds, %ld ticks\n", static_cast<long>(ffa_timer_.seconds()),
                    static_cast<long>(ffa_timer_.ticks()));
}

// Level 0: one large DM chunk, its small chunks and the long search.
void Science::search_large_chunk() {
    state_t& st = cv_state();
    trace_.at(0, 1);
    trace_.at(0, 2);
    if (opt.print_best) pulses_.write_best_power_lines();
    trace_.at(0, 3);
    build_chirp_table(st.dm_chunk_large_now);
    trace_.at(0, 4);
    while (st.dm_chunk_small_now < st.dm_chunk_large) {
        trace_.at(1, 0);
        if (opt.only_dm_chunk_small == -1 || opt.only_dm_chunk_small == st.dm_chunk_small_now)
            search_small_chunk();
        st.dm_chunk_small_now += st.dm_chunk_small;
    }
    trace_.at(0, 10);
    report_unfilled("Long", st.fold_buf_loc_long, st.fold_buf_size_long);
    trace_.at(0, 11);
    fold_and_rewind(true, 0, 12, st.dm_chunk_small_now);
}

// Level 1: one small DM chunk, its data chunks and the short search.
void Science::search_small_chunk() {
    state_t& st = cv_state();
    trace_.at(1, 1);
    if (opt.pulsegraphs) pulses_.write_histogram_files();
    while (st.data_chunk_now < st.datasize - (st.fft_len / 2) / 4) {
        checkpoint_opportunity();
        trace_.at(2, 0);
        if (opt.data_byte_limit == -1 || st.data_chunk_now < opt.data_byte_limit) search_data_chunk();
        st.data_chunk_now += (st.fft_len / 2) / 4;
    }
    trace_.at(1, 10);
    report_unfilled("Short", st.fold_buf_loc_short, st.fold_buf_size_short);
    fold_and_rewind(false, 1, 11, st.data_chunk_now);
}

// Level 2: one data chunk, transformed once for all DMs of the small chunk.
void Science::search_data_chunk() {
    state_t& st = cv_state();
    trace_.at(2, 1);
    if (opt.debug_msg) {
        int f = st.data_chunk_now / ((st.fft_len / 2) / 4);
        if (f == 0) f = 1;
        if (is_power_of_two(f)) {
            debug_print("In cv_client_main, Science::mainloop\n");
            debug_print(
                "state.dm_chunk_large_now: %d, state.dm_chunk_small_now: %d, "
                "state.data_chunk_now: %d\n",
                st.dm_chunk_large_now, st.dm_chunk_small_now, st.data_chunk_now);
            client.main_timer.print_since_start();
            fflush(stdout);
        }
    }
    trace_.at(2, 2);
    trace_.at(2, 3);
    convert_raw_data(client.raw_data);
    trace_.at(2, 4);
    trace_.at(2, 5);
    forward_fft();
    trace_.at(2, 6);
    high_pass_filter();
    trace_.at(2, 7);
    pulses_.new_data_chunk();
    graph_.reset(st.fft_len / 2, st.dm_chunk_small);
    while (st.dm_now < st.dm_chunk_small) {
        checkpoint_opportunity();
        trace_.at(3, 0);
        if (opt.only_dm == -1 || opt.only_dm == st.dm_now) search_dm();
        st.dm_now += 1;
    }
    trace_.at(2, 10);
    st.dm_now = 0;
    trace_.at(2, 11);
}

// Level 3: one DM, both signs.
void Science::search_dm() {
    state_t& st = cv_state();
    trace_.at(3, 1);
    if (platform.is_standalone() && standalone_timer_.since_reset() > 60) {
        standalone_timer_.reset();
        write_checkpoint();
    }
    trace_.at(3, 2);
    while (st.dm_sign >= -1) {
        checkpoint_opportunity();
        trace_.at(4, 0);
        trace_.at(4, 1);
        search_sign();
        trace_.at(4, 10);
        trace_.at(4, 11);
        st.dm_sign -= 2;
    }
    trace_.at(3, 10);
    st.dm_sign = 1;
    trace_.at(3, 11);
}

// Level 4: one sign of the DM, de-dispersed and searched at every coadd
// level (level 5). dedisperse has every level's series at hand, made while
// its tiles were in cache, so a level costs its scan's few runs.
void Science::search_sign() {
    state_t& st = cv_state();
    std::vector<float>& series = client.power_series;
    dedisperse(st.dm_chunk_small_now + st.dm_now, st.dm_sign, series);
    trace_.at(4, 2);
    if (st.dm_sign > 0)
        run_parts::timed(run_part::graph_row,
                         [&] { graph_.add_row(series.data(), client.shmem->graph_data); });
    trace_.at(4, 3);
    const series_levels& levels = levels_;
    for (int scale = 0; scale < st.max_coadd; scale++) {
        trace_.at(5, 0);
        progress_update(st, scale);
        trace_.at(5, 1);
        platform.fraction_done(st.frac_done);
        // No operation count goes to BOINC: this runtime declares
        // boinc_ops_cumulative but its library no longer provides it.
        trace_.at(5, 2);
        const int n = st.fft_len >> (scale + 1);
        trace_.at(5, 3);
        platform.wu_cpu_time(client.shmem->cpu_time);
        const float* level = levels.values[scale];
        pulses_.scan(level, n, scale, levels.maxima[scale]);
        trace_.at(5, 10);
        feed_fold_buffers(scale, level, n);
        trace_.at(5, 11);
        trace_.at(5, 12);
        trace_.at(5, 13);
    }
}
