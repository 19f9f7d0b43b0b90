// What the tests that run the built programs in bulk share: bad work units,
// damaged checkpoints, the kill soak and the runs under the BOINC client
// (sanitizer reports, the program's own messages, the maker). Starting and
// waiting for programs is cv_test_util.h's.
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
