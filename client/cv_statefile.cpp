// The state file: a raw image of the state record, restored at start-up and
// replaced at every checkpoint.
#include "cv_statefile.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "app_ipc.h"
#include "filesys.h"

#include "cv_client.h"
#include "cv_exit.h"
#include "cv_outfile.h"
#include "cv_platform.h"
#include "cv_replace_file.h"

// The state file is the record's raw bytes, read and written as they lie.
static_assert(std::is_trivially_copyable_v<state_t> && std::is_standard_layout_v<state_t>,
              "state_t must stay a plain record");

namespace {

constexpr int ZEROED_RETRIES = 100;
constexpr double ZEROED_RETRY_SECONDS = 5.0;
constexpr int ZEROED_RUNS_FATAL = 3;

void append(std::string& text, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void append(std::string& text, const char* fmt, ...) {
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n <= 0) return;
    const std::size_t len = static_cast<std::size_t>(n);
    text.append(line, len < sizeof line ? len : sizeof line - 1);
}

bool is_zeroed(const state_t& st) { return st.dm_chunk_large == 0; }

bool readable(const char* path) {
    FILE* f = platform.open_file(path, "rb");
    if (!f) return false;
    fclose(f);
    return true;
}

// The number of earlier runs that gave up on a zeroed state file; 0 when
// the log is missing or holds no number.
int read_zeroed_count() {
    FILE* f = platform.open_file(ZEROED_LOG_FILE, "rb");
    if (!f) return 0;
    char buf[32] = {};
    size_t got = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[got] = '\0';
    long n = strtol(buf, nullptr, 10);
    if (n < 0) return 0;
    return n >= INT_MAX ? INT_MAX - 1 : static_cast<int>(n);
}

// Gives up on a zeroed state file: counts the run, and either fails the
// task for good or removes its files so the next start begins afresh.
[[noreturn]] void give_up_on_zeroed_file() {
    int n = read_zeroed_count() + 1;
    char text[16];
    int len = snprintf(text, sizeof text, "%d", n);
    if (replace_file(ZEROED_LOG_FILE, text, static_cast<size_t>(len)) != exit_status::ok) {
        // The count of this run is lost for later runs, but this run still
        // acts on the count it computed.
        fprintf(stderr, "Error: could not write %s: %s.\n", ZEROED_LOG_FILE, strerror(errno));
    }
    fprintf(stderr, "Statefile::Read: %d iterations with 0'd statefile.\n", n);
    if (n >= ZEROED_RUNS_FATAL) {
        cv_fatal(exit_status::zeroed_state, "Exiting with error.\n");
    }
    if (readable(STATE_FILE) && ::remove(STATE_FILE) != 0) {
        cv_fatal(exit_status::zeroed_state, "Error: could not remove statefile.\n");
    }
    std::string outname;
    boinc_resolve_filename_s(RESULT_FILE, outname);
    if (readable(outname.c_str()) && ::remove(outname.c_str()) != 0) {
        cv_fatal(exit_status::zeroed_state, "Error: could not remove outfile.\n");
    }
    cv_exit(exit_status::quiet);
}

}  // namespace

void Statefile::read() {
    resumed = false;
    FILE* f = platform.open_file(STATE_FILE, "rb");
    if (!f) return;

    // Each image is read aside and only a valid one enters the record, so a
    // file that stays zeroed or vanishes during the retries leaves the
    // record as constructed (with any -thresh0 value) for a fresh start.
    state_t image;
    for (int k = 0;;) {
        size_t got = fread(&image, 1, sizeof image, f);
        fclose(f);
        if (got < sizeof image) {
            cv_fatal(exit_status::short_read, "Error reading from statefile: wanted %ld bytes, got %ld\n",
                     static_cast<long>(sizeof image), static_cast<long>(got));
        }
        if (!is_zeroed(image)) {
            cv_state() = image;
            resumed = true;
            if (platform.is_standalone()) {
                fprintf(stderr, "## Warning: resuming in standalone mode\n");
            }
            return;
        }
        if (k >= ZEROED_RETRIES) break;
        k++;
        printf("In cv_fileio, Statefile::write, statefile is 0'd, trying again: iteration %d\n", k);
        fflush(stdout);
        fprintf(stderr,
                "In cv_fileio, Statefile::write, statefile is 0'd, trying again: iteration %d\n", k);
        platform.sleep(ZEROED_RETRY_SECONDS);
        f = platform.open_file(STATE_FILE, "rb");
        if (!f) return;
    }
    give_up_on_zeroed_file();
}

void Statefile::write() {
    const state_t& st = cv_state();
    if (is_zeroed(st)) {
        printf("In Statefile::write(), printing 0'd state.\n");
        fflush(stdout);
        fprintf(stderr, "In Statefile::write(), printing 0'd state.\n");
        print(st);
    }
    // Replaced whole through a temporary file: a kill mid-write leaves the
    // previous checkpoint, never a short file.
    const exit_status r = replace_file(STATE_FILE, &st, sizeof st);
    if (r == exit_status::cannot_open) {
        cv_fatal(exit_status::cannot_open, "Error opening statefile for write: %s.\n", strerror(errno));
    }
    if (r != exit_status::ok) {
        cv_fatal(r, "Error writing to statefile: %s.\n", strerror(errno));
    }
}

void Statefile::remove() {
    ::remove(STATE_FILE);
    ::remove((std::string(STATE_FILE) + ".tmp").c_str());
}

std::string state_text(const state_t& st) {
    std::string e;
    append(e, "\n*****************state file ********************\n");
    append(e, "char recvname[64]: %.64s\n", st.recvname);
    append(e, "char wuname[64]: %.64s\n", st.wuname);
    append(e, "int datasize: %d\n", st.datasize);
    append(e, "int dm_low: %d\n", st.dm_low);
    append(e, "int dm_hi: %d\n", st.dm_hi);
    append(e, "int dm_chunk_large: %d\n", st.dm_chunk_large);
    append(e, "int dm_chunk_small: %d\n", st.dm_chunk_small);
    append(e, "int fft_len: %d\n", st.fft_len);
    append(e, "float high_pass: %f\n", st.high_pass);
    append(e, "float ffa_threshold: %f\n", st.ffa_threshold);
    append(e, "int max_coadd: %d\n", st.max_coadd);
    append(e, "int fold_buf_size_short: %d\n", st.fold_buf_size_short);
    append(e, "int fold_buf_size_long: %d\n", st.fold_buf_size_long);
    append(e, "int fold_buf_bytes_short: %d\n", st.fold_buf_bytes_short);
    append(e, "int fold_level_large: %d\n", st.fold_level_large);
    append(e, "int fold_level_small: %d\n", st.fold_level_small);
    for (int s = 0; s < MAX_COADD_LEVELS; s++) {
        append(e, "double thresh[%d] = %f\n", s, st.thresh[s]);
    }
    append(e, "double ra0: %f\n", st.ra0);
    append(e, "double ra1: %f\n", st.ra1);
    append(e, "double dec0: %f\n", st.dec0);
    append(e, "double dec1: %f\n", st.dec1);
    append(e, "double jd0: %f\n", st.jd0);
    append(e, "double jd1: %f\n", st.jd1);
    append(e, "int data_chunk_now: %d\n", st.data_chunk_now);
    append(e, "int dm_chunk_large_now: %d\n", st.dm_chunk_large_now);
    append(e, "int dm_chunk_small_now: %d\n", st.dm_chunk_small_now);
    append(e, "int dm_now: %d\n", st.dm_now);
    append(e, "int dm_sign: %d\n", st.dm_sign);
    append(e, "int num_sub_buffers: %d\n", st.num_sub_buffers);
    append(e, "int sub_buffer: %d\n", st.sub_buffer);
    append(e, "float freq: %f\n", st.freq);
    append(e, "float min_freq: %f\n", st.min_freq);
    append(e, "int nfb: %d\n", st.nfb);
    append(e, "int fold_buf_loc_short: %d\n", st.fold_buf_loc_short);
    append(e, "int fold_buf_loc_long: %d\n", st.fold_buf_loc_long);
    append(e, "double frac_done: %f\n", st.frac_done);
    append(e, "double pulse_jd: %f\n", st.pulse_jd);
    append(e, "int result_count_single: %d\n", st.result_count_single);
    append(e, "int result_count_rep: %d\n", st.result_count_rep);
    append(e, "enum code_segment: %d\n", st.code_segment);
    append(e, "\n********************************************\n");
    return e;
}

void print(const state_t& st) { fputs(state_text(st).c_str(), stderr); }
