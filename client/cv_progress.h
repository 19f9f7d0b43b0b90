// How far the search has come: the progress fraction from the loop indices
// and the phase, and the progress line a run by hand shows on the terminal.
#ifndef CV_PROGRESS_H
#define CV_PROGRESS_H

#include <string>

#include "cv_state.h"

// The fraction done for the state's phase; x is the coadd level in the
// de-dispersion phase and unused in the others.
double progress_fraction(const state_t& st, double x);
// Sets st.frac_done to progress_fraction(st, x).
void progress_update(state_t& st, double x);
// The same on the client's state record.
void progress_update(double x);

// The terminal's line after a large DM chunk of a run by hand: fraction is
// the share of the search done, started the share done when this run began,
// elapsed the seconds this run has taken.
std::string progress_line(double fraction, double started, long elapsed);

#endif
