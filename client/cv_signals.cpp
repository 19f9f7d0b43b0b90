// The signal list: one entry per detection group, the strongest so far.
#include "cv_signals.h"

#include <cmath>

bool same_signal(const cv_signal& e, const cv_signal& s) {
    if (e.period == 0) return s.period == 0 && e.scale == s.scale && e.peak_bin == s.peak_bin;
    return s.period != 0 && e.scale == s.scale && e.ffa_scale == s.ffa_scale &&
           std::fabs(1.0 - s.period / e.period) < 0.01;
}

bool add_signal(std::vector<cv_signal>& list, cv_signal s) {
    for (cv_signal& e : list) {
        if (!same_signal(e, s)) continue;
        // Only a strictly stronger detection replaces an entry, in place.
        bool stronger = s.period == 0 ? e.peak_power < s.peak_power : e.num_std_devs < s.num_std_devs;
        if (stronger) e = std::move(s);
        return false;
    }
    list.push_back(std::move(s));
    return true;
}
