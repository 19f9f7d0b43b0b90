// The one process-wide Client: what it owns, its start-up, checkpoint and
// finish.
#ifndef CV_CLIENT_H
#define CV_CLIENT_H

#include <vector>

#include "cv_foldfile.h"
#include "cv_outfile.h"
#include "cv_science.h"
#include "cv_shmem.h"
#include "cv_state.h"
#include "cv_statefile.h"
#include "cv_timer.h"
#include "cv_wufile.h"
#include "records.h"

class Client {
public:
    workunit_header header;
    Outfile outfile;
    Wufile wufile;
    Foldfile foldfile;
    Statefile statefile;
    cv_shmem* shmem = nullptr;
    Science science;
    std::vector<cv_signal> signal_vector;
    std::vector<unsigned char> raw_data;
    std::vector<float> power_series;
    std::vector<float> fold_buf_long;
    std::vector<float> fold_buf_short;
    // The run from the entry point on.
    Timer main_timer;

    state_t& state() { return shmem->state; }

    void init();
    void finish();
    // Result file, fold file, state file, in this order.
    void write_checkpoint();
    // Completes the result file and ends the run through boinc_finish(0)
    // (both pulse limits reached).
    [[noreturn]] void finish_early();

private:
    // The restored state record checked against the work unit, kept when it
    // fits (with its signals), else dropped for a fresh start.
    void resume(const state_t& constructed);
    // A fresh state record from the header, checked.
    void start_from_header();
};

extern Client client;

// Both pulse limits reached: the message on both streams, the result file
// completed, the end through boinc_finish(0).
[[noreturn]] void pulse_limit_exit(const state_t& st);

inline state_t& cv_state() { return client.shmem->state; }

// Integer base-2 logarithm; exits -4 for 0.
int fold_level(int n);

#endif
