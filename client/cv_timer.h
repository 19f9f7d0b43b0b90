// Stopwatch of processor ticks and wall-clock seconds.
#ifndef CV_TIMER_H
#define CV_TIMER_H

#include <cstdint>
#include <ctime>

class Timer {
public:
    Timer() { reset(); }
    void reset();
    void start();
    void stop();
    // Completed intervals only: time since the last start() is missing until stop() adds it.
    int ticks() const { return acc_ticks_; }
    int seconds() const { return acc_seconds_; }
    int since_reset() const;
    void print_since_start();

private:
    int acc_ticks_ = 0;
    clock_t start_ticks_ = 0;
    int acc_seconds_ = 0;
    int32_t start_time_ = 0;
    // Wall-clock mark of the last reset(); start() and stop() leave it alone.
    int32_t reset_time_ = 0;
};

#endif
