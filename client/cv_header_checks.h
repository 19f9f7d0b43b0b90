// The work unit header checked and copied into the state record, and the
// check that a restored state record belongs to the work unit.
#ifndef CV_HEADER_CHECKS_H
#define CV_HEADER_CHECKS_H

#include <cstddef>
#include <string>

#include "cv_state.h"
#include "records.h"

// Copies the header into the state; false when a threshold names a level
// that has no slot (bad_level), to be rejected after the checks.
bool fill_state(const workunit_header& h, state_t& st, int& bad_level);
// The eleven checks of the work unit header, in their order; each failure
// ends the process with -4.
void check_header(const state_t& st);
// Values the eleven checks let through but the search cannot run on.
void check_runnable(const state_t& st);
// Thresholds and positions must be finite.
void check_finite(const state_t& st);
// Fold buffers no real work unit needs.
void check_fold_sizes(const state_t& st);

// Why a restored record cannot be continued, or empty when it can. The
// record may be damaged or belong to another work unit (same slot, other
// task); continuing it would index past buffers or give a wrong result.
class RestoredState {
public:
    RestoredState(const state_t& st, const workunit_header& h, const state_t& constructed);
    // The parameters must be the work unit's own.
    std::string parameters();
    // With the work unit's parameters (checked like a header, with the
    // derived sizes set), the positions must lie on the grid the loops step
    // along.
    std::string positions(std::size_t restored_signals);

private:
    const state_t& st_;
    state_t want_;
    std::string why_;

    std::string say(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void same_int(const char* name, int got, int want);
    void same_bits(const char* name, const void* got, const void* want, std::size_t n);
    void on_grid(const char* name, long long v, long long lo, long long hi, long long step);
    // Blocks of one series length fill a buffer; a cut last block ends it.
    void fold_position(const char* name, long long v, long long size, long long block);
};

#endif
