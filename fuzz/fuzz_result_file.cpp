// The tools' result file reader on arbitrary text: it never throws or stops
// the process, and what it returns stays within what the text can hold.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cv_result_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    result_file out;
    std::string error;
    if (!parse_result_text(text, "fuzz", out, error)) {
        if (error.empty() || !out.signals.empty()) abort();
        return 0;
    }
    // Each element holds at least its start tag.
    if (out.signals.size() + out.best.size() > size / 11 + 1) abort();
    // Best pulses come only from a best_pulses element.
    if (!out.best.empty() && text.find("best_pulses") == std::string::npos) abort();
    if (out.wu_name.size() > 127) abort();
    for (const cv_signal& s : out.signals)
        if (s.time_series.data.size() > size) abort();
    return 0;
}
