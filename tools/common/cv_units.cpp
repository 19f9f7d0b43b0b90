/*
 * Takes rate and frequency from a header independently, so one may stay at its design value, and
 * scales the DM index from them.
 */
#include "cv_units.h"

#include <cmath>

double wu_units::dm_index_per_pc() const {
    const double b = sample_rate / SAMPLE_RATE;
    const double f = CENTER_FREQ_MHZ / center_freq_mhz;
    // Twice the design rate gives 4 times the indices per pc/cm^3, half the frequency 8 times.
    return DM_INDEX_PER_PC * b * b * f * f * f;
}

wu_units units_of(const workunit_header& h) {
    wu_units u;
    const double rate = h.recorder_cfg.rec.sample_rate;
    const double freq = h.receiver_cfg.rec.center_freq;
    if (std::isfinite(rate) && rate > 0) {
        u.sample_rate = rate;
        u.rate_from_header = true;
    }
    if (std::isfinite(freq) && freq > 0) {
        u.center_freq_mhz = freq;
        u.freq_from_header = true;
    }
    return u;
}
