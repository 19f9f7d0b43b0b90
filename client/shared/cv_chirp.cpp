/*
 * Turns a transform bin into signed frequency, then phase; bin 6 of 8 gives -0.25.
 */
#include "cv_chirp.h"

#include "cv_constants.h"

double bin_frequency(long j, long n) {
    double f = static_cast<double>(j) / static_cast<double>(n);
    if (j >= n / 2) f -= 1.0;
    return f;
}

double chirp_phase(double dm, double f, double ratio) { return PI * dm * (f * f) / (1.0 + ratio * f); }
