// Helpers of the main loop that tests observe directly.
#ifndef CV_MAINLOOP_H
#define CV_MAINLOOP_H

// The main loop's trace (-debug_loop_msg), on standard error.
class loop_tracer {
public:
    explicit loop_tracer(bool on = false) : on_(on) {}
    // One trace point: number 0 opens an iteration of that level, 10 closes
    // the inner loop; only the first two iterations of each loop inside the
    // first two of the loops around it are printed.
    void at(int level, int number);

private:
    static constexpr int LEVELS = 10;
    bool on_;
    int count_[LEVELS] = {};
};

// Names the current phase for the viewer; rewritten only on a change.
void set_status_text(const char* text);

#endif
