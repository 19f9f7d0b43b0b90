// How far the search's fixed chirp serves a recording whose ratio of channel
// bandwidth to sky frequency differs from the one it assumes.
#ifndef CV_CHIRP_LIMITS_H
#define CV_CHIRP_LIMITS_H

#include <cstddef>

#include "cv_constants.h"

// The ratio of sampled bandwidth to sky frequency in the search's chirp.
constexpr double kSearchChirpRatio = BANDWIDTH_RATIO;

struct chirp_limit_row {
    double ratio;     // channel bandwidth / sky frequency
    double dm_index;  // highest DM index at which a pulse keeps 90 % of its peak power
};

// Measured by cv_chirp_table (README: the curvature table).
extern const chirp_limit_row kChirpLimits[];
extern const std::size_t kChirpLimitRows;

// The highest DM index at which the search's chirp costs a pulse at most 10 %
// of its peak power, for a recording of this ratio; infinite at the search's
// own ratio. Between and beyond the table's rows the product of the limit and
// the ratio's distance from the search's is interpolated (the loss grows with
// DM index times that distance).
double chirp_dm_limit(double ratio);

#endif
