// Small result files in the writer's layout: the frame lines around signal
// elements written by the records' own print_xml, as the search writes them.
#ifndef CV_PLOT_FIXTURE_H
#define CV_PLOT_FIXTURE_H

#include <string>
#include <vector>

#include "records.h"

namespace plot_test {

// A single pulse (period 0) or, with a period, a repeating pulse; its time
// series peaks at 255 in the middle over a baseline of 63.
inline cv_signal make_pulse(int dm, int peak_bin, double power, int scale, double period = 0,
                            double sigma = -100) {
    cv_signal s;
    s.fft_num = peak_bin & ~4095;
    s.peak_bin = peak_bin;
    s.peak_power = power;
    s.scale = scale;
    s.dm = dm;
    s.period = period;
    s.num_std_devs = sigma;
    s.time_series_len = 64;
    s.time_series.data.assign(64, 63);
    s.time_series.data[32] = 255;
    s.time_series.data[31] = s.time_series.data[33] = 140;
    return s;
}

inline std::string signal_text(const cv_signal& s) { return s.print_xml(false, false, true, "cv_signal"); }

// The whole file: finished (closing tags and best pulses) or in the form a
// checkpoint leaves.
inline std::string result_text(const std::string& wu_name, const std::vector<cv_signal>& list,
                               const std::vector<cv_signal>& best, bool finished) {
    std::string t = "<corvane_output>\n<workunit_header>\n  <name>" + wu_name +
                    "</name>\n  <data_desc>\n    <nsamples>4194304</nsamples>\n  </data_desc>\n"
                    "</workunit_header>\n<pulses>\n";
    for (const cv_signal& s : list) t += signal_text(s);
    if (!finished) return t;
    t += "</pulses>\n<best_pulses>\n";
    for (const cv_signal& s : best) t += signal_text(s);
    return t + "</best_pulses>\n</corvane_output>\n";
}

}  // namespace plot_test

#endif
