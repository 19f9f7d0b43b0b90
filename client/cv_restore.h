// The signals of an unfinished result file, read back on a restart.
#ifndef CV_RESTORE_H
#define CV_RESTORE_H

#include <vector>

#include "records.h"

// Restores the signals of an unfinished result file into list.
void read_signal_vector(std::vector<cv_signal>& list);

#endif
