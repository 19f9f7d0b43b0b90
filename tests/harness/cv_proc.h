// Process and folder helpers for the tests that run the built programs:
// bad work units, damaged checkpoints, the kill soak and the runs under the
// BOINC client. Header-only; each of those areas includes it. The file and
// folder helpers are the shared ones of cv_test_util.h.
#ifndef CV_TEST_PROC_H
#define CV_TEST_PROC_H

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cv_test_util.h"

namespace cvtest {

struct Outcome {
    bool exited = false;     // ended by exit()
    int status = 0;          // exit status as the program gave it (signed byte)
    bool signaled = false;   // ended by a signal
    int signal = 0;
    bool timed_out = false;  // still running at the deadline (then killed)
    std::string describe() const {
        if (timed_out) return "still running at the deadline";
        if (signaled) return std::string("killed by signal ") + strsignal(signal);
        return "exit status " + std::to_string(status);
    }
};

inline Outcome decode_wait_status(int ws) {
    Outcome o;
    if (WIFEXITED(ws)) {
        o.exited = true;
        o.status = static_cast<int8_t>(WEXITSTATUS(ws));
    } else if (WIFSIGNALED(ws)) {
        o.signaled = true;
        o.signal = WTERMSIG(ws);
    }
    return o;
}

// Starts argv[0] in folder cwd with standard output and error going to the
// given files (or /dev/null), extra environment entries added.
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd,
                   const std::string& out_file = "", const std::string& err_file = "",
                   const std::vector<std::string>& env = {}) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    // Child: own process group, so a kill reaches everything it starts.
    setpgid(0, 0);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, 0);
    int out = open(out_file.empty() ? "/dev/null" : out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int err = open(err_file.empty() ? "/dev/null" : err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) dup2(out, 1);
    if (err >= 0) dup2(err, 2);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    execv(args[0], args.data());
    _exit(127);
}

// Waits for pid; past the deadline it is killed with SIGKILL.
inline Outcome wait_for(pid_t pid, double timeout_s) {
    using clk = std::chrono::steady_clock;
    const auto deadline = clk::now() + std::chrono::duration<double>(timeout_s);
    int ws = 0;
    for (;;) {
        pid_t r = waitpid(pid, &ws, WNOHANG);
        if (r == pid) return decode_wait_status(ws);
        if (r < 0 && errno != EINTR) return Outcome{};
        if (clk::now() >= deadline) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, &ws, 0);
            Outcome o;
            o.timed_out = true;
            return o;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

inline Outcome run(const std::vector<std::string>& argv, const std::string& cwd, double timeout_s,
                   const std::string& out_file = "", const std::string& err_file = "",
                   const std::vector<std::string>& env = {}) {
    pid_t pid = spawn(argv, cwd, out_file, err_file, env);
    if (pid < 0) return Outcome{};
    return wait_for(pid, timeout_s);
}

// Sanitizer reports of the programs go to files in the run folder, so a
// report is seen even where the program has redirected its standard error.
inline std::vector<std::string> sanitizer_env(const std::string& dir) {
    return {"ASAN_OPTIONS=detect_leaks=0:log_path=" + dir + "/sanitizer",
            "UBSAN_OPTIONS=print_stacktrace=1:log_path=" + dir + "/sanitizer"};
}

inline std::string sanitizer_reports(const std::string& dir) {
    std::string all;
    for (const auto& n : list_dir(dir))
        if (n.rfind("sanitizer", 0) == 0) all += read_file(dir + "/" + n);
    const std::string err = read_file(dir + "/stderr.txt");
    for (const char* mark : {"runtime error:", "AddressSanitizer", "LeakSanitizer"}) {
        auto p = err.find(mark);
        if (p != std::string::npos) all += err.substr(p > 200 ? p - 200 : 0, 1200);
    }
    return all;
}

// Lines of stderr.txt that the program wrote itself: without BOINC's own
// standalone and finish notices and the "##" option echoes.
inline std::vector<std::string> own_stderr_lines(const std::string& dir) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir + "/stderr.txt"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line.rfind("##", 0) == 0) continue;
        if (line.find("Can't open init data file") != std::string::npos) continue;
        if (line.find("boinc_finish") != std::string::npos) continue;
        lines.push_back(line);
    }
    return lines;
}

// Makes a work unit with the project's maker; empty text when it wrote
// nothing (maker missing or still a placeholder).
inline std::string make_workunit(const std::string& path, const std::vector<std::string>& opts,
                                 std::string* why = nullptr) {
    const std::string mk = bin_path("cv_mkwu");
    if (!is_executable(mk)) {
        if (why) *why = "cv_mkwu not built";
        return "";
    }
    std::vector<std::string> argv{mk, "--out", path};
    argv.insert(argv.end(), opts.begin(), opts.end());
    unlink(path.c_str());
    const std::string log = path + ".mkwu.log";
    Outcome o = run(argv, "", 120, log, log);
    std::string text = exists(path) ? read_file(path) : "";
    if (why) {
        if (!o.exited || o.status != 0)
            *why = "cv_mkwu failed (" + o.describe() + "): " + read_file(log);
        else if (text.find("</workunit_header>") == std::string::npos)
            *why = "cv_mkwu wrote no work unit (placeholder?)";
    }
    if (text.find("</workunit_header>") == std::string::npos) return "";
    return text;
}

// True when the corvane binary does real work (not the placeholder): a
// work unit run leaves "boinc_finish_called" or an error message.
inline std::string corvane_path() { return bin_path("corvane"); }

}  // namespace cvtest

#endif
