/*
 * Sums processor ticks and wall-clock seconds over start/stop intervals; stop() leaves the start
 * marks in place, so each stop() needs a fresh start() before it.
 */
#include "cv_timer.h"

#include <cstdio>

void Timer::reset() {
    acc_ticks_ = 0;
    acc_seconds_ = 0;
    reset_time_ = static_cast<int32_t>(time(nullptr));
}

void Timer::start() {
    start_ticks_ = clock();
    start_time_ = static_cast<int32_t>(time(nullptr));
}

void Timer::stop() {
    acc_ticks_ += static_cast<int>(clock() - start_ticks_);
    acc_seconds_ += static_cast<int>(static_cast<int32_t>(time(nullptr)) - start_time_);
}

int Timer::since_reset() const {
    return static_cast<int>(static_cast<int32_t>(time(nullptr)) - reset_time_);
}

void Timer::print_since_start() {
    stop();
    // The total since reset(), not just the interval closed above: 90061 prints as 1, 1, 1, 1.
    long s = acc_seconds_;
    printf("Time since start: %d days, %d hours, %ld minutes, %ld seconds\n",
           static_cast<int>(s / 86400), static_cast<int>((s / 3600) % 24), (s / 60) % 60, s % 60);
    start();
}
