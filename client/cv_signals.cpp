#include "cv_signals.h"

bool same_signal(const cv_signal& e, const cv_signal& s) { (void)e; (void)s; return false; }
bool add_signal(std::vector<cv_signal>& list, cv_signal s) { list.push_back(s); return true; }
