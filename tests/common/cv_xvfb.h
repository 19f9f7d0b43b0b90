// A private X display (Xvfb, which picks a free display number itself and
// reports it) and screenshots of it as RGB pixels, for tests that show a
// viewer. Header-only; skips are the caller's (available() tells).
#ifndef CV_XVFB_H
#define CV_XVFB_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "cv_test_util.h"

namespace cvtest {

// The full path of a program on PATH, or empty.
inline std::string find_on_path(const char* name) {
    // An unset PATH falls back to /usr/bin:/bin.
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    // Directories are tried in PATH order and the first hit wins. Empty entries, as in
    // "/usr/bin::/bin", are skipped and do not stand for the current folder.
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && is_executable(dir + "/" + name)) return dir + "/" + name;
    return "";
}

// A default Picture is 0 by 0 and fails ok(), which is how screenshot() reports a failed step.
// Check ok() before counting pixels.
struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;  // 3 bytes a pixel, rows from the top
    // The byte count must match exactly: 1024 by 768 needs 2359296 bytes, so a shorter dump fails.
    bool ok() const { return width > 0 && rgb.size() == size_t(width) * height * 3; }
    const unsigned char* at(int x, int y) const { return &rgb[(size_t(y) * width + x) * 3]; }
    // Pixels in the rectangle that are clearly saturated (logos, graph,
    // panels) or bright grey (text, axes, stars).
    int coloured(int x0, int y0, int w, int h) const { return count(x0, y0, w, h, true); }
    int white(int x0, int y0, int w, int h) const { return count(x0, y0, w, h, false); }

private:
    // Clamps the rectangle to the picture, so at() gets coordinates inside it and a rectangle
    // wholly outside counts 0.
    int count(int x0, int y0, int w, int h, bool colour) const {
        int n = 0;
        for (int y = std::max(0, y0); y < std::min(height, y0 + h); ++y)
            for (int x = std::max(0, x0); x < std::min(width, x0 + w); ++x) {
                const unsigned char* q = at(x, y);
                const int mx = std::max({q[0], q[1], q[2]}), mn = std::min({q[0], q[1], q[2]});
                // (200, 40, 60) has a spread of 160 and counts as coloured; (200, 190, 195) has
                // minimum 190 and spread 10 and counts as white. Dark grey counts as neither, and
                // no pixel can be both.
                n += colour ? (mx > 90 && mx - mn > 80) : (mn > 170 && mx - mn < 40);
            }
        return n;
    }
};

// Owns the server process from constructor to destructor. Any failed step while starting leaves
// display_ empty.
class Xvfb {
public:
    static constexpr int kWidth = 1024, kHeight = 768;

    Xvfb() {
        const std::string xvfb = find_on_path("Xvfb");
        xwd_ = find_on_path("xwd");
        convert_ = find_on_path("convert");
        if (xvfb.empty() || xwd_.empty() || convert_.empty()) return;
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            // The server is told to report on descriptor 3. If the pipe already sits there it must
            // stay open, so the close is skipped.
            if (fds[1] != 3) {
                dup2(fds[1], 3);
                close(fds[1]);
            }
            const int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) {
                dup2(devnull, 1);
                dup2(devnull, 2);
            }
            const std::string screen = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
            execl(xvfb.c_str(), xvfb.c_str(), "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten",
                  "tcp", "-noreset", static_cast<char*>(nullptr));
            // _exit keeps the forked child from running the test program's exit handlers or
            // flushing its copied output buffers.
            _exit(127);
        }
        // While the parent held its own write end, read() would never see the end of the pipe if
        // the child died early.
        close(fds[1]);
        std::string number;
        pollfd pfd{fds[0], POLLIN, 0};
        // The number may arrive in pieces, so reading goes on until a line feed, the end of the
        // pipe, or 15 seconds without data. A failed fork skips the loop.
        while (pid_ > 0 && number.find('\n') == std::string::npos && poll(&pfd, 1, 15000) > 0) {
            char buf[16];
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, static_cast<size_t>(n));
        }
        close(fds[0]);
        // Without the line feed the number may be cut short, so it is not used; "12\n" gives
        // ":12".
        if (!number.empty() && number.find('\n') != std::string::npos) display_ = ":" + std::to_string(std::atoi(number.c_str()));
    }
    ~Xvfb() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // Reaps the child so that no zombie stays behind.
            waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would stop the same process a second time.
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool available() const { return !display_.empty(); }
    const std::string& display() const { return display_; }

    // The whole screen; also kept as png_path when one is given.
    Picture screenshot(const std::string& work_dir, const std::string& png_path = "") const {
        Picture p;
        const std::string xwd = work_dir + "/shot.xwd", raw = work_dir + "/shot.rgb";
        // Closes one quoted shell argument and opens the next. The paths must therefore contain no
        // single quote.
        const std::string q = "' '";
        if (run_shell("'" + xwd_ + "' -root -silent -display " + display_ + " -out '" + xwd + "'") != 0) return p;
        // The result is ignored: the kept PNG is a by-product and the returned picture does not
        // depend on it.
        if (!png_path.empty()) run_shell("'" + convert_ + q + xwd + q + png_path + "'");
        if (run_shell("'" + convert_ + q + xwd + "' -depth 8 'rgb:" + raw + "'") != 0) return p;
        const std::string bytes = read_file(raw);
        // The raw dump has no header, so the size comes from the constants the server was started
        // with.
        p.width = kWidth;
        p.height = kHeight;
        p.rgb.assign(bytes.begin(), bytes.end());
        return p;
    }

private:
    pid_t pid_ = -1;
    std::string display_, xwd_, convert_;
};

}  // namespace cvtest

#endif
