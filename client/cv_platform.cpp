// The real platform: BOINC's runtime calls and the process exit.
#include "cv_platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "boinc_api.h"
#include "filesys.h"
#include "util.h"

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

// The final message: from the last line that begins with "Error" to the end
// (a message and what it goes on to print), else the last line. What follows
// such a line beyond a few lines is only counted, with the last line shown.
std::string final_message(const std::string& tail) {
    std::vector<std::string> lines;
    for (std::size_t b = 0; b < tail.size();) {
        std::size_t nl = tail.find('\n', b);
        if (nl == std::string::npos) nl = tail.size();
        if (nl > b) lines.push_back(tail.substr(b, nl - b));
        b = nl + 1;
    }
    if (lines.empty()) return std::string();
    std::size_t from = lines.size() - 1;
    for (std::size_t i = lines.size(); i-- > 0;) {
        if (lines[i].compare(0, 5, "Error") == 0) {
            from = i;
            break;
        }
    }
    const std::size_t after = lines.size() - 1 - from;
    std::string m;
    if (after <= 7) {
        for (std::size_t i = from; i < lines.size(); i++) m += lines[i] + "\n";
    } else {
        m = lines[from] + "\n(" + std::to_string(after) + " more lines in stderr.txt; the last:)\n" +
            lines.back() + "\n";
    }
    return m;
}

int time_to_checkpoint_call() { return boinc_time_to_checkpoint(); }
void checkpoint_completed_call() { boinc_checkpoint_completed(); }
int is_standalone_call() { return boinc_is_standalone(); }
void sleep_call(double s) { boinc_sleep(s); }
void finish_call(int status) { boinc_finish(status); }
void end_process_call(int status) {
    fflush(stdout);
    fflush(stderr);
    if (echo_fd >= 0) {
        const std::string m = final_message(stderr_tail());
        write_all(echo_fd, m.data(), m.size());
    }
    exit(status);
}
FILE* open_file_call(const char* path, const char* mode) { return boinc_fopen(path, mode); }
void fraction_done_call(double f) { boinc_fraction_done(f); }
void wu_cpu_time_call(double& s) { boinc_wu_cpu_time(s); }

}  // namespace

platform_calls boinc_platform() {
    return {time_to_checkpoint_call,
            checkpoint_completed_call,
            is_standalone_call,
            sleep_call,
            finish_call,
            end_process_call,
            open_file_call,
            fraction_done_call,
            wu_cpu_time_call};
}

platform_calls platform = boinc_platform();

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
