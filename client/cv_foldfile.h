// The fold file "fold.dat": both fold buffers' raw image, then the state
// record of the same checkpoint (readers that know only the buffers stop
// before it).
#ifndef CV_FOLDFILE_H
#define CV_FOLDFILE_H

#include "cv_state.h"

constexpr const char* FOLD_FILE = "fold.dat";

class Foldfile {
public:
    void write();
    int read();
    // Replaces st by the record saved with the buffers when the file holds
    // one of st's work unit and buffer sizes; false (st untouched) when not,
    // as in a file written before records were saved with the buffers.
    bool read_state(state_t& st);
    void remove();
};

#endif
