// Physical units of a work unit, from its own header: seconds from sample
// indices and pc/cm^3 from DM indices. The search itself counts only in
// samples and DM indices; these conversions are for people reading results.
#ifndef CV_UNITS_H
#define CV_UNITS_H

#include "cv_constants.h"
#include "records.h"

// The search's design point (SAMPLE_RATE, CENTER_FREQ_MHZ, DM_INDEX_PER_PC:
// 2.5e6 complex samples per second at 1420 MHz, where one pc/cm^3 is 18.3 DM
// indices). A header without a usable rate or frequency falls back to it.
struct wu_units {
    double sample_rate = SAMPLE_RATE;          // complex samples per second
    double center_freq_mhz = CENTER_FREQ_MHZ;  // sky frequency of the band centre
    bool rate_from_header = false;
    bool freq_from_header = false;

    // The chirp's phase per DM index scales as bandwidth^2 / frequency^3 for
    // a fixed dispersion delay, so DM indices per pc/cm^3 do too.
    double dm_index_per_pc() const;
    double dm_pc(double dm_index) const { return dm_index / dm_index_per_pc(); }
    double dm_index(double dm_pc) const { return dm_pc * dm_index_per_pc(); }
    double seconds(double samples) const { return samples / sample_rate; }
};

// The units of a header: recorder_cfg.sample_rate (samples per second) and
// receiver_cfg.center_freq (MHz), each used when finite and positive.
wu_units units_of(const workunit_header& h);

#endif
