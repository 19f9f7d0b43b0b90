// The viewer's graph of the current data chunk: BOINC's reducer, fed the
// power series of every positive-sign DM, and its copy in the shared record.
#ifndef CV_GRAPH_H
#define CV_GRAPH_H

#include "reduce.h"

// The process-wide reducer (zero-initialised: it averages its cells).
extern REDUCED_ARRAY_GEN graph_gen;

// Starts the graph of a data chunk: the reducer's init_data(columns, rows).
void graph_reset(int columns, int rows);

// Adds one source row of `columns` values to the reducer and copies its data
// block into the shared record. Rows past the last are ignored.
void graph_add_row(const float* series);

#endif
