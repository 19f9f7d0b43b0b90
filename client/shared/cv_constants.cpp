#include "cv_constants.h"

#include <charconv>
#include <cstdlib>

double default_threshold_as_written(int level) {
    if (level < 0 || level >= DEFAULT_THRESHOLD_LEVELS) return 0.0;
    // The shortest decimal that gives the float back is the table's text.
    char text[32];
    const std::to_chars_result r = std::to_chars(text, text + sizeof text - 1, default_thresholds[level]);
    *r.ptr = '\0';
    return std::strtod(text, nullptr);
}
