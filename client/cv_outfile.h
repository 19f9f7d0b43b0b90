// The result file "pulse.out": rewritten at every checkpoint, completed at
// the end.
#ifndef CV_OUTFILE_H
#define CV_OUTFILE_H

#include <vector>

#include "cv_exit.h"
#include "cv_state.h"
#include "mfile.h"
#include "records.h"

constexpr const char* RESULT_FILE = "pulse.out";

class Outfile : public MFILE {
public:
    void open();
    void write_header();
    void write_signal(const cv_signal& s);
    void write(std::vector<cv_signal> signals);
    exit_status complete();
};

cv_signal to_signal(const best_pulse_t& bp);

#endif
