// Runs corvane -standalone on every malformed work unit that cv_badwu makes
// (each in a fresh folder) and checks the way it ends: never by a signal,
// a hang or a sanitizer report; a defined status with a message, or a
// normal result where the input is acceptable.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "cv_proc.h"

namespace {

using namespace cvtest;

#if defined(__SANITIZE_ADDRESS__)
constexpr double kRunLimit = 300;  // sanitizer builds are several times slower
#else
constexpr double kRunLimit = 120;
#endif
constexpr double kLongRunGrace = 15;  // "run" cases: searches far beyond a test

struct BadCase {
    std::string name, expect, message;
};

std::vector<BadCase> load_cases() {
    std::vector<BadCase> cases;
    const std::string gen = bin_path("cv_badwu");
    if (!is_executable(gen)) return cases;
    FILE* p = popen((gen + " --list").c_str(), "r");
    if (!p) return cases;
    char line[4096];
    while (fgets(line, sizeof line, p)) {
        std::istringstream in(line);
        BadCase c;
        in >> c.name >> c.expect;
        std::getline(in >> std::ws, c.message);
        while (!c.message.empty() && (c.message.back() == '\n' || c.message.back() == '\r')) c.message.pop_back();
        if (!c.name.empty() && !c.expect.empty()) cases.push_back(c);
    }
    pclose(p);
    return cases;
}

// Test names carry the case name; keep the parameter print short too.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadWorkunit : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadWorkunit, EndsInOrder) {
    const BadCase& c = GetParam();
    TempDir dir("badwu");
    ASSERT_FALSE(dir.path().empty());
    std::string why;
    if (make_workunit(dir / "base.wu", {}, &why).empty()) GTEST_SKIP() << why;
    Outcome g = run({bin_path("cv_badwu"), "--base", dir / "base.wu", "--case", c.name, "--out", dir / "in.dat"},
                    dir.path(), 120, dir / "gen.log", dir / "gen.log");
    ASSERT_TRUE(g.exited && g.status == 0) << "cv_badwu " << c.name << ": " << g.describe() << "\n"
                                           << read_file(dir / "gen.log");
    unlink((dir / "base.wu").c_str());

    const bool long_ok = c.expect == "run";
    Outcome o = run({corvane_path(), "-standalone"}, dir.path(), long_ok ? kLongRunGrace : kRunLimit, dir / "stdout.txt",
                    dir / "console.txt", sanitizer_env(dir.path()));
    const std::string err = read_file(dir / "stderr.txt") + read_file(dir / "console.txt");
    const std::string ctx = "case " + c.name + " (" + c.expect + "): " + o.describe() + "\nstderr:\n" +
                            err.substr(0, 4000);

    EXPECT_FALSE(o.signaled) << ctx;
    EXPECT_EQ(sanitizer_reports(dir.path()), "") << ctx;
    if (o.timed_out) {
        EXPECT_TRUE(long_ok) << "hang: " << ctx;
        return;
    }
    if (o.signaled) return;

    const std::string out = read_file(dir / "pulse.out");
    // A finished result repeats the header and closes its frame.
    const bool finished = o.status == 0 && exists(dir / "boinc_finish_called") &&
                          out.rfind("<corvane_output>\n<workunit_header>\n", 0) == 0 &&
                          out.find("</workunit_header>\n<pulses>\n") != std::string::npos && out.size() >= 18 &&
                          out.compare(out.size() - 18, 18, "</corvane_output>\n") == 0;
    const bool failed_in_order = o.status != 0 && !own_stderr_lines(dir.path()).empty();

    if (c.expect == "ok") {
        EXPECT_TRUE(finished) << "expected a normal result; " << ctx;
    } else if (c.expect == "error") {
        EXPECT_TRUE(failed_in_order) << "expected a non-zero status and a message; " << ctx;
    } else if (c.expect == "defined" || c.expect == "run") {
        EXPECT_TRUE(finished || failed_in_order) << "expected a result or an orderly failure; " << ctx;
    } else {
        EXPECT_EQ(o.status, std::stoi(c.expect)) << ctx;
        EXPECT_TRUE(failed_in_order) << "no message; " << ctx;
        if (!c.message.empty()) {
            EXPECT_NE(err.find(c.message), std::string::npos) << ctx;
        }
    }
    if (o.status != 0) {
        // A failed run must not leave a result that looks finished.
        EXPECT_EQ(out.find("</corvane_output>"), std::string::npos) << ctx;
    }
}

std::string case_name(const ::testing::TestParamInfo<BadCase>& p) {
    std::string n = p.param.name;
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Corpus, BadWorkunit, ::testing::ValuesIn(load_cases()), case_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(BadWorkunit);

TEST(BadWorkunitCorpus, GeneratorListsCases) {
    if (!is_executable(bin_path("cv_badwu"))) GTEST_SKIP() << "cv_badwu not built";
    EXPECT_GE(load_cases().size(), 50u);
}

}  // namespace
