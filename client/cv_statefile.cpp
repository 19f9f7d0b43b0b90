// The state file: a raw image of the state record, restored at start-up and
// replaced at every checkpoint.
#include "cv_fileio.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "app_ipc.h"
#include "filesys.h"

#include "cv_client.h"
#include "cv_platform.h"

// The state file is the record's raw bytes, read and written as they lie.
static_assert(std::is_trivially_copyable_v<state_t> && std::is_standard_layout_v<state_t>,
              "state_t must stay a plain record");

namespace {

constexpr int ZEROED_RETRIES = 100;
constexpr double ZEROED_RETRY_SECONDS = 5.0;
constexpr int ZEROED_RUNS_FATAL = 3;

bool is_zeroed(const state_t& st) { return st.dm_chunk_large == 0; }

bool readable(const char* path) {
    FILE* f = boinc_fopen(path, "rb");
    if (!f) return false;
    fclose(f);
    return true;
}

// The number of earlier runs that gave up on a zeroed state file; 0 when
// the log is missing or holds no number.
int read_zeroed_count() {
    FILE* f = boinc_fopen(ZEROED_LOG_FILE, "rb");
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
    if (replace_file(ZEROED_LOG_FILE, text, static_cast<size_t>(len)) != 0) {
        // The count of this run is lost for later runs, but this run still
        // acts on the count it computed.
        fprintf(stderr, "Error: could not write %s: %s.\n", ZEROED_LOG_FILE, strerror(errno));
    }
    fprintf(stderr, "Statefile::Read: %d iterations with 0'd statefile.\n", n);
    if (n >= ZEROED_RUNS_FATAL) {
        fprintf(stderr, "Exiting with error.\n");
        cv_exit(-389);
    }
    if (readable(STATE_FILE) && ::remove(STATE_FILE) != 0) {
        fprintf(stderr, "Error: could not remove statefile.\n");
        cv_exit(-389);
    }
    std::string outname;
    boinc_resolve_filename_s(RESULT_FILE, outname);
    if (readable(outname.c_str()) && ::remove(outname.c_str()) != 0) {
        fprintf(stderr, "Error: could not remove outfile.\n");
        cv_exit(-389);
    }
    cv_exit(0);
}

}  // namespace

void Statefile::read() {
    resumed = false;
    FILE* f = boinc_fopen(STATE_FILE, "rb");
    if (!f) return;

    // Each image is read aside and only a valid one enters the record, so a
    // file that stays zeroed or vanishes during the retries leaves the
    // record as constructed (with any -thresh0 value) for a fresh start.
    state_t image;
    for (int k = 0;;) {
        size_t got = fread(&image, 1, sizeof image, f);
        fclose(f);
        if (got < sizeof image) {
            fprintf(stderr, "Error reading from statefile: wanted %ld bytes, got %ld\n",
                    static_cast<long>(sizeof image), static_cast<long>(got));
            cv_exit(-5);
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
        f = boinc_fopen(STATE_FILE, "rb");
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
    int r = replace_file(STATE_FILE, &st, sizeof st);
    if (r == -3) {
        fprintf(stderr, "Error opening statefile for write: %s.\n", strerror(errno));
        cv_exit(-3);
    }
    if (r != 0) {
        fprintf(stderr, "Error writing to statefile: %s.\n", strerror(errno));
        cv_exit(-1);
    }
}

void Statefile::remove() {
    ::remove(STATE_FILE);
    ::remove((std::string(STATE_FILE) + ".tmp").c_str());
}

void print(const state_t& st) {
    FILE* e = stderr;
    fprintf(e, "\n*****************state file ********************\n");
    fprintf(e, "char recvname[64]: %.64s\n", st.recvname);
    fprintf(e, "char wuname[64]: %.64s\n", st.wuname);
    fprintf(e, "int datasize: %d\n", st.datasize);
    fprintf(e, "int dm_low: %d\n", st.dm_low);
    fprintf(e, "int dm_hi: %d\n", st.dm_hi);
    fprintf(e, "int dm_chunk_large: %d\n", st.dm_chunk_large);
    fprintf(e, "int dm_chunk_small: %d\n", st.dm_chunk_small);
    fprintf(e, "int fft_len: %d\n", st.fft_len);
    fprintf(e, "float high_pass: %f\n", st.high_pass);
    fprintf(e, "float ffa_threshold: %f\n", st.ffa_threshold);
    fprintf(e, "int max_coadd: %d\n", st.max_coadd);
    fprintf(e, "int fold_buf_size_short: %d\n", st.fold_buf_size_short);
    fprintf(e, "int fold_buf_size_long: %d\n", st.fold_buf_size_long);
    fprintf(e, "int fold_buf_bytes_short: %d\n", st.fold_buf_bytes_short);
    fprintf(e, "int fold_level_large: %d\n", st.fold_level_large);
    fprintf(e, "int fold_level_small: %d\n", st.fold_level_small);
    for (int s = 0; s < MAX_COADD_LEVELS; s++) {
        fprintf(e, "double thresh[%d] = %f\n", s, st.thresh[s]);
    }
    fprintf(e, "double ra0: %f\n", st.ra0);
    fprintf(e, "double ra1: %f\n", st.ra1);
    fprintf(e, "double dec0: %f\n", st.dec0);
    fprintf(e, "double dec1: %f\n", st.dec1);
    fprintf(e, "double jd0: %f\n", st.jd0);
    fprintf(e, "double jd1: %f\n", st.jd1);
    fprintf(e, "int data_chunk_now: %d\n", st.data_chunk_now);
    fprintf(e, "int dm_chunk_large_now: %d\n", st.dm_chunk_large_now);
    fprintf(e, "int dm_chunk_small_now: %d\n", st.dm_chunk_small_now);
    fprintf(e, "int dm_now: %d\n", st.dm_now);
    fprintf(e, "int dm_sign: %d\n", st.dm_sign);
    fprintf(e, "int num_sub_buffers: %d\n", st.num_sub_buffers);
    fprintf(e, "int sub_buffer: %d\n", st.sub_buffer);
    fprintf(e, "float freq: %f\n", st.freq);
    fprintf(e, "float min_freq: %f\n", st.min_freq);
    fprintf(e, "int nfb: %d\n", st.nfb);
    fprintf(e, "int fold_buf_loc_short: %d\n", st.fold_buf_loc_short);
    fprintf(e, "int fold_buf_loc_long: %d\n", st.fold_buf_loc_long);
    fprintf(e, "double frac_done: %f\n", st.frac_done);
    fprintf(e, "double pulse_jd: %f\n", st.pulse_jd);
    fprintf(e, "int result_count_single: %d\n", st.result_count_single);
    fprintf(e, "int result_count_rep: %d\n", st.result_count_rep);
    fprintf(e, "enum code_segment: %d\n", st.code_segment);
    fprintf(e, "\n********************************************\n");
}
