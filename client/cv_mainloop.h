// Helpers of the main loop that tests observe directly.
#ifndef CV_MAINLOOP_H
#define CV_MAINLOOP_H

// One loop trace point (-debug_loop_msg): number 0 opens an iteration of
// that level, 10 closes the inner loop; only the first two iterations of
// each loop inside the first two of the loops around it are printed.
void loop_trace(int level, int number);
// Clears the trace counters (a new process starts with them at zero).
void loop_trace_reset();

// Names the current phase for the viewer; rewritten only on a change.
void set_status_text(const char* text);

#endif
