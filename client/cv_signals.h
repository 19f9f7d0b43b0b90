// The signal list: one entry per detection group, the strongest so far.
#ifndef CV_SIGNALS_H
#define CV_SIGNALS_H

#include <vector>

#include "records.h"

bool same_signal(const cv_signal& e, const cv_signal& s);
// True when s was appended as a new entry.
bool add_signal(std::vector<cv_signal>& list, cv_signal s);

#endif
