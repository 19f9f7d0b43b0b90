// Helpers of the search tests: the shared ones (cv_test_util.h) under the
// names the tests use, scripted platform calls, the maker and the client as
// programs, and a small reader for the signals of a result file.
#ifndef CV_SEARCH_FIXTURE_H
#define CV_SEARCH_FIXTURE_H

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cv_client.h"
#include "cv_platform.h"
#include "cv_shmem.h"
#include "cv_test_util.h"

namespace stest {

using cvtest::exists;
using cvtest::read_file;
using cvtest::SharedRecord;

// A fresh folder that is the working folder while the test runs.
class TempDir : public cvtest::TempDir {
public:
    TempDir() : cvtest::TempDir("search", enter_now) {}
};

using cvtest::QuietPlatform;

using cvtest::bin;
using cvtest::run;

// Writes a work unit "in.dat" in the working folder.
inline void make_wu(const std::string& args) {
    ASSERT_EQ(run(bin("cv_mkwu") + " --out in.dat " + args + " >mkwu.txt 2>&1"), 0)
        << read_file("mkwu.txt");
}

struct found_signal {
    int peak_bin = 0;
    double peak_power = 0;
    int scale = 0;
    int dm = 0;
    double period = 0;
    int ffa_scale = 0;
    double num_std_devs = 0;
};

inline std::string field(const std::string& block, const std::string& tag) {
    const std::string open = "<" + tag + ">";
    size_t a = block.find(open);
    if (a == std::string::npos) return "";
    a += open.size();
    size_t b = block.find("</" + tag + ">", a);
    return b == std::string::npos ? "" : block.substr(a, b - a);
}

// The cv_signal elements between the open and close tag of a section
// ("pulses" or "best_pulses") of a result file.
inline std::vector<found_signal> signals_in(const std::string& text, const std::string& section) {
    std::vector<found_signal> out;
    size_t a = text.find("<" + section + ">");
    if (a == std::string::npos) return out;
    size_t end = text.find("</" + section + ">", a);
    if (end == std::string::npos) end = text.size();
    for (;;) {
        size_t s = text.find("<cv_signal>", a);
        if (s == std::string::npos || s >= end) break;
        size_t e = text.find("</cv_signal>", s);
        if (e == std::string::npos) break;
        const std::string block = text.substr(s, e - s);
        found_signal f;
        f.peak_bin = atoi(field(block, "peak_bin").c_str());
        f.peak_power = atof(field(block, "peak_power").c_str());
        f.scale = atoi(field(block, "scale").c_str());
        f.dm = atoi(field(block, "dm").c_str());
        f.period = atof(field(block, "period").c_str());
        f.ffa_scale = atoi(field(block, "ffa_scale").c_str());
        f.num_std_devs = atof(field(block, "num_std_devs").c_str());
        out.push_back(f);
        a = e;
    }
    return out;
}

inline bool is_complete(const std::string& text) {
    return text.find("</best_pulses>\n</corvane_output>\n") != std::string::npos;
}

}  // namespace stest

#endif
