#include "cv_platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "boinc_api.h"
#include "util.h"

static int boinc_time_to_checkpoint_call() { return boinc_time_to_checkpoint(); }
static void boinc_checkpoint_completed_call() { boinc_checkpoint_completed(); }
static int boinc_is_standalone_call() { return boinc_is_standalone(); }
static void boinc_sleep_call(double s) { boinc_sleep(s); }
static void boinc_finish_call(int status) { boinc_finish(status); }

platform_calls boinc_platform() {
    return {boinc_time_to_checkpoint_call, boinc_checkpoint_completed_call,
            boinc_is_standalone_call, boinc_sleep_call, boinc_finish_call};
}

platform_calls platform = boinc_platform();

namespace {

int echo_fd = -1;
constexpr std::size_t TAIL_MAX = 4096;

// The end of what this process wrote to standard error since the echo
// began; never destroyed, since exit handlers may still write.
std::string& stderr_tail() {
    static std::string* tail = new std::string;
    return *tail;
}

void write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

#ifdef __GLIBC__
// Standard error's writes, as before to descriptor 2, and kept in the tail.
// Called under the stream's lock.
ssize_t tee_write(void*, const char* buf, size_t n) {
    write_all(2, buf, n);
    std::string& tail = stderr_tail();
    tail.append(buf, n);
    if (tail.size() > TAIL_MAX) tail.erase(0, tail.size() - TAIL_MAX);
    return static_cast<ssize_t>(n);
}
#endif

// The final message: from the last of the last 8 lines that begins with
// "Error" (a message and what it goes on to print), else the last line.
std::string final_message(const std::string& tail) {
    std::vector<std::size_t> starts;
    std::size_t end = tail.size();
    while (end > 0 && tail[end - 1] == '\n') end--;
    if (end == 0) return std::string();
    for (std::size_t p = end; starts.size() < 8;) {
        const std::size_t nl = p == 0 ? std::string::npos : tail.rfind('\n', p - 1);
        const std::size_t b = nl == std::string::npos ? 0 : nl + 1;
        starts.push_back(b);
        if (b == 0) break;
        p = nl;
    }
    std::size_t from = starts.front();
    for (std::size_t b : starts) {
        if (tail.compare(b, 5, "Error") == 0) {
            from = b;
            break;
        }
    }
    return tail.substr(from, end - from) + "\n";
}

}  // namespace

void cv_echo_fatal_to(int fd) {
    if (fd < 0) return;
    struct stat a, b;
    const bool same =
        fstat(fd, &a) == 0 && fstat(2, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
#ifdef __GLIBC__
    if (!same && echo_fd < 0) {
        cookie_io_functions_t io = {nullptr, tee_write, nullptr, nullptr};
        if (FILE* tee = fopencookie(nullptr, "w", io)) {
            fflush(stderr);
            setvbuf(tee, nullptr, _IONBF, 0);
            stderr = tee;  // glibc's standard streams are plain variables
            echo_fd = fd;
            return;
        }
    }
#else
    (void)same;
#endif
    close(fd);
}

void cv_exit(int status) {
    fflush(stdout);
    fflush(stderr);
    if (echo_fd >= 0) {
        const std::string m = final_message(stderr_tail());
        write_all(echo_fd, m.data(), m.size());
    }
    exit(status);
}
