// Running corvane under the real BOINC client through the project's
// harness (../shared/boinc-harness/run_job.sh beside the repository), and
// the standalone reference runs the harness results are compared with.
#ifndef CV_TEST_HARNESS_H
#define CV_TEST_HARNESS_H

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "cv_proc.h"

namespace cvtest {

constexpr const char* kHarnessOutput = "projects/127.0.0.1_38080_harness/harness_wu_0_r0";

// The client keeps only the end of a long app stderr; the tests keep the
// slot's whole file while the task runs.
inline std::string slot_stderr_copy(const std::string& workdir) { return workdir + ".slot_stderr.txt"; }

inline std::string harness_script() {
    const char* env = getenv("CV_BOINC_HARNESS");
    if (env && *env) return std::string(env) + "/run_job.sh";
    return std::string(CV_SOURCE_DIR) + "/../shared/boinc-harness/run_job.sh";
}

inline bool on_path(const char* prog) {
    const char* path = getenv("PATH");
    std::istringstream in(path ? path : "/usr/bin:/bin");
    std::string d;
    while (std::getline(in, d, ':'))
        if (!d.empty() && is_executable(d + "/" + prog)) return true;
    return false;
}

// Empty when the harness can run here, else the reason to skip.
inline std::string harness_unavailable() {
    if (!is_executable(harness_script()) && !exists(harness_script()))
        return "BOINC harness not found at " + harness_script();
    if (!on_path("boinc") || !on_path("boinccmd")) return "boinc-client is not installed (boinc, boinccmd)";
    if (!on_path("unshare")) return "unshare is not available";
    if (geteuid() != 0) {
        // The harness falls back to a user namespace; check that one works.
        Outcome o = run({"/usr/bin/unshare", "--user", "--map-root-user", "--net", "true"}, "", 20);
        if (!o.exited || o.status != 0) return "not root and no user namespaces: the harness cannot run";
    }
    return "";
}

inline std::map<std::string, std::string> read_keys(const std::string& path) {
    std::map<std::string, std::string> keys;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
}

inline int count_words(const std::string& s) {
    std::istringstream in(s);
    std::string w;
    int n = 0;
    while (in >> w) ++n;
    return n;
}

// Values of "key=" in the harness's per-second log lines, in order.
inline std::vector<double> log_values(const std::string& log, const std::string& key) {
    std::vector<double> v;
    const std::string pat = " " + key + "=";
    for (size_t p = 0; (p = log.find(pat, p)) != std::string::npos; p += pat.size()) {
        const char* s = log.c_str() + p + pat.size();
        char* end = nullptr;
        double x = strtod(s, &end);
        if (end != s) v.push_back(x);
    }
    return v;
}

struct HarnessRun {
    Outcome outcome;
    std::map<std::string, std::string> keys;
    std::string workdir, output, log, app_stderr, client_messages, console;
    std::string slot_stderr;  // the slot's whole stderr.txt as last seen
    std::string describe() const {
        std::string s = "harness " + outcome.describe() + "\n";
        for (const auto& kv : keys) s += "  " + kv.first + "=" + kv.second + "\n";
        s += "--- app stderr ---\n" + app_stderr.substr(0, 3000);
        s += "\n--- harness console (tail) ---\n" + console.substr(console.size() > 3000 ? console.size() - 3000 : 0);
        return s;
    }
};

// Starts the harness in the background; its console goes to console_file.
// The client's idle detection connects to every X display it finds in
// /tmp/.X11-unix, and Xlib ends the client when such a display goes away:
// the viewer tests' Xvfb servers come and go beside these tests. As root the
// harness therefore runs in a mount namespace of its own whose
// /tmp/.X11-unix is empty (where mounting is refused it runs as it is).
inline pid_t start_harness(const std::string& app, const std::string& input, const std::string& workdir,
                           const std::vector<std::string>& opts, const std::string& console_file) {
    std::vector<std::string> argv;
    if (geteuid() == 0 && on_path("unshare"))
        argv = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                "{ [ -d /tmp/.X11-unix ] || { mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix; }; } 2>/dev/null;"
                " mount -t tmpfs -o mode=1777,size=64k cv_no_displays /tmp/.X11-unix 2>/dev/null; exec \"$@\"",
                "sh"};
    for (const std::string& a : {std::string("/bin/bash"), harness_script(), std::string("--app"), app,
                                 std::string("--input"), input, std::string("--workdir"), workdir})
        argv.push_back(a);
    argv.insert(argv.end(), opts.begin(), opts.end());
    return spawn(argv, "", console_file, console_file);
}

inline HarnessRun collect_harness(const std::string& workdir, const Outcome& o, const std::string& console_file) {
    HarnessRun r;
    r.outcome = o;
    r.workdir = workdir;
    r.keys = read_keys(workdir + "/harness_result.txt");
    r.output = read_file(workdir + "/" + kHarnessOutput);
    r.log = read_file(workdir + "/harness.log");
    r.app_stderr = read_file(workdir + "/app_stderr.txt");
    r.client_messages = read_file(workdir + "/stdoutdae.txt");
    r.console = read_file(console_file);
    r.slot_stderr = read_file(slot_stderr_copy(workdir));
    return r;
}

// Past its deadline: SIGTERM lets the harness stop its client in order.
inline Outcome stop_harness(pid_t pid) {
    kill(-pid, SIGTERM);
    Outcome o = wait_for(pid, 90);
    o.timed_out = true;
    return o;
}

// The FFT wisdom the task's slot holds, kept in dest. Measured plans vary
// from run to run and with them the last bits of the powers, so a reference
// run must plan from the same wisdom to be comparable byte for byte.
inline void capture_wisdom(const std::string& workdir, const std::string& dest) {
    for (const auto& slot : list_dir(workdir + "/slots")) {
        std::string w = read_file(workdir + "/slots/" + slot + "/wisdom.dat");
        while (!w.empty() && isspace(static_cast<unsigned char>(w.back()))) w.pop_back();
        // A file in the middle of its rewrite is cut; a whole one ends with ')'.
        if (!w.empty() && w.back() == ')' && w.size() >= static_cast<size_t>(std::max(0L, file_size(dest))))
            write_file(dest, w + "\n");
    }
}


inline void capture_slot_stderr(const std::string& workdir) {
    for (const auto& slot : list_dir(workdir + "/slots")) {
        const std::string f = workdir + "/slots/" + slot + "/stderr.txt";
        if (file_size(f) > file_size(slot_stderr_copy(workdir))) write_file(slot_stderr_copy(workdir), read_file(f));
    }
}

inline HarnessRun run_harness(const std::string& app, const std::string& input, const std::string& workdir,
                              const std::vector<std::string>& opts, double timeout_s,
                              const std::string& wisdom_copy = "") {
    const std::string console = workdir + ".console.txt";
    pid_t pid = start_harness(app, input, workdir, opts, console);
    Outcome o;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
        int ws = 0;
        if (waitpid(pid, &ws, WNOHANG) == pid) {
            o = decode_wait_status(ws);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            o = stop_harness(pid);
            break;
        }
        if (!wisdom_copy.empty()) capture_wisdom(workdir, wisdom_copy);
        capture_slot_stderr(workdir);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return collect_harness(workdir, o, console);
}

// The uninterrupted standalone run of a work unit: its "pulse.out", or
// empty with the reason in why.
inline std::string standalone_result(const std::string& dir, const std::string& wu_text, std::string* why,
                                     const std::string& wisdom = "", const std::vector<std::string>& args = {}) {
    write_file(dir + "/in.dat", wu_text);
    if (!wisdom.empty()) write_file(dir + "/wisdom.dat", wisdom);
    std::vector<std::string> argv{corvane_path(), "-standalone"};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome o = run(argv, dir, 600, dir + "/stdout.txt", dir + "/console.txt", sanitizer_env(dir));
    const std::string out = read_file(dir + "/pulse.out");
    if (!o.exited || o.status != 0 || out.find("</corvane_output>") == std::string::npos) {
        if (why)
            *why = "standalone run did not finish (" + o.describe() + "):\n" + read_file(dir + "/stderr.txt").substr(0, 3000);
        return "";
    }
    return out;
}

// The PID of the app that the harness in workdir runs now (0 if none): the
// process whose program is the copy in the project folder.
inline pid_t find_app_pid(const std::string& workdir, const std::string& app_name) {
    char real[4096];
    std::string want = workdir + "/projects/127.0.0.1_38080_harness/" + app_name;
    if (realpath(want.c_str(), real)) want = real;
    for (const auto& n : list_dir("/proc")) {
        if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
        char exe[4096];
        ssize_t len = readlink(("/proc/" + n + "/exe").c_str(), exe, sizeof exe - 1);
        if (len <= 0) continue;
        exe[len] = '\0';
        if (want == exe) {
            // Skip zombies: a killed app the client has not reaped yet.
            std::string st = read_file("/proc/" + n + "/stat");
            auto rp = st.rfind(')');
            if (rp != std::string::npos && rp + 2 < st.size() && st[rp + 2] == 'Z') continue;
            return static_cast<pid_t>(std::stol(n));
        }
    }
    return 0;
}

}  // namespace cvtest

#endif
