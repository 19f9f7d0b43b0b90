// The de-dispersion chirp: the one formula the search multiplies by and the
// work unit maker disperses with (its inverse).
#ifndef CV_CHIRP_H
#define CV_CHIRP_H

#include "cv_constants.h"

// Frequency of bin j of an n-point transform in cycles per sample: j / n,
// less 1 in the upper half (-0.5 .. 0.5).
double bin_frequency(long j, long n);

// Phase of the chirp of DM index dm at frequency f (cycles per sample):
// pi dm f^2 / (1 + ratio f). The search's ratio is BANDWIDTH_RATIO; a test
// recording may be dispersed with another.
double chirp_phase(double dm, double f, double ratio = BANDWIDTH_RATIO);

#endif
