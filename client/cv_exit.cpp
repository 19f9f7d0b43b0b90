// The exit funnel: every message that ends the run is written here.
#include "cv_exit.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cv_client.h"
#include "cv_platform.h"

namespace {

// Tries a stack buffer first and formats a second time only for longer text; if formatting fails,
// the raw format string is returned.
std::string vformat(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
std::string vformat(const char* fmt, va_list ap) {
    va_list again;
    // The first vsnprintf leaves ap unusable, so the second pass needs its own copy.
    va_copy(again, ap);
    char small[512];
    const int n = vsnprintf(small, sizeof small, fmt, ap);
    std::string text;
    if (n < 0) {
        text = fmt;
    } else if (static_cast<std::size_t>(n) < sizeof small) {
        text.assign(small, static_cast<std::size_t>(n));
    } else {
        // The count excludes the terminator: 511 characters still fit the stack buffer, while 512
        // need 513 bytes here, cut back to 512 afterwards.
        text.resize(static_cast<std::size_t>(n) + 1);
        vsnprintf(&text[0], text.size(), fmt, again);
        text.resize(static_cast<std::size_t>(n));
    }
    va_end(again);
    return text;
}

}  // namespace

void cv_exit(exit_status status) {
    platform.end_process(process_status(status));
    // Reached only when a test scripts a returning end.
    std::exit(process_status(status));
}

void cv_fatal(exit_status status, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string text = vformat(fmt, ap);
    va_end(ap);
    std::fputs(text.c_str(), stderr);
    // finish_early does not return, so this status never reaches the cv_exit below.
    if (status == exit_status::pulse_limits) {
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
        client.finish_early();
    }
    cv_exit(status);
}
