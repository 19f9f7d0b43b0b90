// Helpers every test area uses: temporary folders, whole-file reads and
// writes, starting programs (spawn, run, run_program, run_shell), the built
// programs, the kernel path cap, scripted platform calls, and a zero-filled
// shared record installed as the client's. Header-only; an area's own
// fixture header adds only what that area needs.
#ifndef CV_TEST_UTIL_H
#define CV_TEST_UTIL_H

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
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cv_client.h"
#include "cv_shmem.h"
#include "cv_kernels.h"
#include "cv_platform.h"

namespace cvtest {

// A built program, by name.
inline std::string bin_path(const std::string& name) { return std::string(CV_BIN_DIR) + "/" + name; }
inline std::string bin(const std::string& name) { return bin_path(name); }

inline bool is_executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

inline bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Size in bytes, or -1 when there is no such file.
inline long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// The whole file; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

// Removes a file or a whole folder; links are removed, never followed.
inline void remove_tree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* e = readdir(d)) {
                if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
                remove_tree(path + "/" + e->d_name);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

inline std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Runs a shell command line and returns its exit status. A command that
// could not be started or did not exit gives `abnormal` when one is given,
// else -1 (not started) or 128 + the signal that ended it.
inline int run_shell(const std::string& cmd, std::optional<int> abnormal = std::nullopt) {
    const int rc = std::system(cmd.c_str());
    if (rc != -1 && WIFEXITED(rc)) return WEXITSTATUS(rc);
    if (abnormal) return *abnormal;
    return rc == -1 ? -1 : 128 + WTERMSIG(rc);
}

// Exit status of a shell command line; 128 + the signal that ended it.
inline int run(const std::string& cmd) { return run_shell(cmd); }

// How a started program ended.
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

// Where a started program runs and what it writes to. Its standard input
// is /dev/null.
struct SpawnOptions {
    std::string cwd;               // "" = the current folder
    std::string out_file;          // standard output, appended to ("" = /dev/null)
    std::string err_file;          // standard error, appended to ("" = /dev/null)
    bool keep_stderr = false;      // standard error stays the parent's (err_file unused)
    bool own_group = true;         // its own process group, so a kill reaches all it starts
    std::vector<std::string> env;  // entries added to its environment
};

// The one way the tests start a program (argv[0] a path, no shell).
inline pid_t spawn(const std::vector<std::string>& argv, const SpawnOptions& o) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (o.own_group) setpgid(0, 0);
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(127);
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, 0);
    int out = open(o.out_file.empty() ? "/dev/null" : o.out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) dup2(out, 1);
    if (!o.keep_stderr) {
        int err = open(o.err_file.empty() ? "/dev/null" : o.err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (err >= 0) dup2(err, 2);
    }
    for (const auto& e : o.env) putenv(const_cast<char*>(e.c_str()));
    execv(args[0], args.data());
    _exit(127);
}

// Starts argv[0] in folder cwd with standard output and error going to the
// given files (or /dev/null), extra environment entries added.
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd,
                   const std::string& out_file = "", const std::string& err_file = "",
                   const std::vector<std::string>& env = {}) {
    return spawn(argv, SpawnOptions{cwd, out_file, err_file, false, true, env});
}

// Waits for pid; past the deadline (seconds, < 0: none) it is killed with
// SIGKILL, its process group too.
inline Outcome wait_for(pid_t pid, double timeout_s) {
    using clk = std::chrono::steady_clock;
    const auto deadline = clk::now() + std::chrono::duration<double>(timeout_s);
    int ws = 0;
    if (timeout_s < 0) {
        while (waitpid(pid, &ws, 0) < 0)
            if (errno != EINTR) return Outcome{};
        return decode_wait_status(ws);
    }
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

// Runs program with args (no shell) in the current folder, its standard
// output into `out` (appended to, or written afresh), its standard error
// the test's; returns the exit status (0 .. 255), or -1000 when it did not
// exit.
inline int run_program(const std::string& program, const std::vector<std::string>& args,
                       const char* out, bool append = false) {
    if (!append) {
        int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) close(fd);
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions o;
    o.out_file = out;
    o.keep_stderr = true;
    o.own_group = false;
    const pid_t pid = spawn(argv, o);
    if (pid < 0) return -1000;
    const Outcome r = wait_for(pid, -1);
    return r.exited ? (r.status & 0xff) : -1000;
}

// While it lives, the kernels take at most the given path (the processor's
// own when that is narrower), so a test checks every path on one processor.
class KernelPath {
public:
    explicit KernelPath(kernel_path cap) : saved_(kernel_path_cap) { kernel_path_cap = cap; }
    ~KernelPath() { kernel_path_cap = saved_; }
    KernelPath(const KernelPath&) = delete;
    KernelPath& operator=(const KernelPath&) = delete;

private:
    kernel_path saved_;
};

constexpr kernel_path all_kernel_paths[] = {kernel_path::avx512, kernel_path::avx, kernel_path::sse2,
                                            kernel_path::scalar};

inline const char* path_name(kernel_path p) {
    return p == kernel_path::avx512 ? "avx512 path"
           : p == kernel_path::avx  ? "avx path"
           : p == kernel_path::sse2 ? "sse2 path"
                                    : "scalar path";
}

// The eight-float paths (wide) or the four-float baseline.
class SimdPaths : public KernelPath {
public:
    explicit SimdPaths(bool wide) : KernelPath(wide ? kernel_path::avx : kernel_path::sse2) {}
};

// The status a POSIX parent (or a death test) sees for an exit status.
constexpr int exit_code(int status) { return status & 0xff; }

// A fresh folder "cv_<tag>_XXXXXX" under TMPDIR (else /tmp), removed with
// everything in it when the object goes, unless CV_KEEP_TMP is set (for
// looking at a failure). Made with `enter_now`, it is also the working
// folder until the object goes, and a folder that cannot be made or
// entered aborts the test program. Otherwise path() is empty on failure.
class TempDir {
public:
    enum Mode { stay, enter_now };

    explicit TempDir(const std::string& tag, Mode mode = stay) {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/cv_" + tag + "_XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path_ = buf.data();
        if (mode == enter_now && !enter()) std::abort();
    }
    ~TempDir() {
        if (entered_ && !leave()) return;  // never delete the folder we are still in
        remove();
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Makes the folder the working folder, remembering the one before.
    bool enter() {
        if (path_.empty()) return false;
        char* old = getcwd(nullptr, 0);
        if (!old) return false;
        old_ = old;
        free(old);
        if (chdir(path_.c_str()) != 0) return false;
        entered_ = true;
        return true;
    }
    // Back to the working folder from before enter().
    bool leave() {
        if (!entered_) return true;
        if (chdir(old_.c_str()) != 0) return false;
        entered_ = false;
        return true;
    }
    // Deletes the folder now (unless CV_KEEP_TMP is set); true when it is
    // gone or kept on request.
    bool remove() {
        if (path_.empty() || getenv("CV_KEEP_TMP")) return true;
        remove_tree(path_);
        const bool gone = !exists(path_);
        if (gone) path_.clear();
        return gone;
    }

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    std::string old_;
    bool entered_ = false;
};

// A zero-filled shared record installed as client.shmem, constructed whole
// or only its state record; uninstalled on destruction.
class SharedRecord {
public:
    enum Construct { whole, state_only };

    explicit SharedRecord(Construct how = whole) : how_(how) { renew(); }
    ~SharedRecord() { client.shmem = nullptr; }
    SharedRecord(const SharedRecord&) = delete;
    SharedRecord& operator=(const SharedRecord&) = delete;

    // A fresh record in place of the old one, as a new process would have.
    void renew() {
        shm_.reset(new cv_shmem());
        if (how_ == whole)
            construct_shmem(*shm_);
        else
            construct_state(shm_->state);
        client.shmem = shm_.get();
    }
    cv_shmem& get() { return *shm_; }

private:
    Construct how_;
    std::unique_ptr<cv_shmem> shm_;
};

// Platform calls that never checkpoint and never finish the process through
// BOINC (a finish ends the process at once); restored on destruction.
class QuietPlatform {
public:
    QuietPlatform() : saved_(platform) {
        platform.time_to_checkpoint = [] { return 0; };
        platform.checkpoint_completed = [] {};
        platform.is_standalone = [] { return 0; };
        platform.finish = [](int status) {
            fflush(stdout);
            fflush(stderr);
            _exit(status);
        };
    }
    ~QuietPlatform() { platform = saved_; }
    QuietPlatform(const QuietPlatform&) = delete;
    QuietPlatform& operator=(const QuietPlatform&) = delete;

private:
    platform_calls saved_;
};

// The raw bytes of a state record.
inline std::string bytes_of(const state_t& st) {
    return std::string(reinterpret_cast<const char*>(&st), sizeof st);
}

// Escapes a literal text for a death test's regular expression.
inline std::string re_quote(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace cvtest

#endif
