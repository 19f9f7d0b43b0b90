// The state file "cv_state.dat": the state record's raw image.
#ifndef CV_STATEFILE_H
#define CV_STATEFILE_H

#include <string>

#include "cv_state.h"

constexpr const char* STATE_FILE = "cv_state.dat";
constexpr const char* ZEROED_LOG_FILE = "zeroed_statefile_log.txt";

class Statefile {
public:
    bool resumed = false;
    void read();
    void write();
    void remove();
};

// The state record in readable form, on standard error.
void print(const state_t& st);
// The same text.
std::string state_text(const state_t& st);

#endif
