// The options a person types, answered only as the first argument and before
// BOINC's diagnostics take standard error; anywhere else they change nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cv_proc.h"
#include "cv_version.h"

namespace {

using namespace cvtest;

struct Asked {
    std::string stdout_text;
    Outcome outcome;
    std::vector<std::string> files;  // what the run left in its folder
};

// Runs a built program in a fresh folder, without an X display.
Asked ask(const std::string& program, const std::vector<std::string>& args) {
    TempDir dir("about"), logs("about_out");
    std::vector<std::string> argv{bin_path(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    Asked a;
    a.outcome = run(argv, dir.path(), 60, logs / "stdout", "/dev/null", {"DISPLAY="});
    a.stdout_text = read_file(logs / "stdout");
    a.files = list_dir(dir.path());
    std::sort(a.files.begin(), a.files.end());
    return a;
}

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

struct AboutCase {
    const char* program;
    const char* option;
    std::string first_line;
    std::vector<std::string> mentions;  // in the text
};

void PrintTo(const AboutCase& c, std::ostream* os) { *os << c.program << " " << c.option; }

class AboutOption : public testing::TestWithParam<AboutCase> {};

// The viewer is not built everywhere (CV_BUILD_VIEWER=OFF).
bool built(const char* program) { return is_executable(bin_path(program)); }

TEST_P(AboutOption, PrintsOnStandardOutputAndExitsZeroLeavingNothing) {
    const AboutCase& c = GetParam();
    if (!built(c.program)) GTEST_SKIP() << c.program << " is not built";
    const Asked a = ask(c.program, {c.option});
    ASSERT_TRUE(a.outcome.exited) << a.outcome.describe();
    EXPECT_EQ(a.outcome.status, 0);
    EXPECT_EQ(first_line(a.stdout_text), c.first_line) << a.stdout_text;
    for (const auto& m : c.mentions) EXPECT_NE(a.stdout_text.find(m), std::string::npos) << m << "\n" << a.stdout_text;
    // Answered before BOINC's diagnostics or the search started: no
    // stderr.txt, no shared record, no lock file.
    EXPECT_TRUE(a.files.empty()) << a.files.front();
}

const std::string kVersion = CV_VERSION;
const std::vector<std::string> kClientHelp = {"-standalone", "-reset", "-dm_chunk_largeN", "-ffa_thresh_multX",
                                              "--version", "-1 incomplete write", "-4 invalid work unit",
                                              "-202 shared memory not", "-389 state file", "1 conflicting options",
                                              "modulo 256"};
const std::vector<std::string> kViewerHelp = {"--fullscreen", "--version", "Exit status: 0", "1 when no X display"};

INSTANTIATE_TEST_SUITE_P(
    Programs, AboutOption,
    testing::Values(AboutCase{"corvane", "--version", "corvane " + kVersion, {}},
                    AboutCase{"corvane", "--help", "Usage: corvane [options]", kClientHelp},
                    AboutCase{"corvane", "-h", "Usage: corvane [options]", kClientHelp},
                    AboutCase{"cv_graphics", "--version", "cv_graphics " + kVersion, {}},
                    AboutCase{"cv_graphics", "--help", "Usage: cv_graphics [options]", kViewerHelp},
                    AboutCase{"cv_graphics", "-h", "Usage: cv_graphics [options]", kViewerHelp}),
    [](const testing::TestParamInfo<AboutCase>& param) {
        std::string n = std::string(param.param.program) + "_" + param.param.option;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(AboutOption, VersionIsExactlyOneLine) {
    EXPECT_EQ(ask("corvane", {"--version"}).stdout_text, "corvane " + kVersion + "\n");
    if (built("cv_graphics")) {
        EXPECT_EQ(ask("cv_graphics", {"--version"}).stdout_text, "cv_graphics " + kVersion + "\n");
    }
}

// Elsewhere on the line, or not exactly the option, the programs do what
// they do without it: the search in an empty folder fails for want of its
// work unit, the viewer for want of a display, with the same status.
TEST(AboutOption, AnywhereButFirstChangesNothing) {
    struct Case {
        const char* program;
        std::vector<std::string> plain, with_option;
    } cases[] = {
        {"corvane", {"-standalone"}, {"-standalone", "--version"}},
        {"corvane", {"-standalone"}, {"-standalone", "--help"}},
        {"corvane", {"-standalone"}, {"-standalone", "-h"}},
        {"corvane", {}, {"--versions"}},
        {"corvane", {}, {"-help"}},
        {"cv_graphics", {"--fullscreen"}, {"--fullscreen", "--version"}},
        {"cv_graphics", {"--fullscreen"}, {"--fullscreen", "-h"}},
        {"cv_graphics", {}, {"--helpme"}},
    };
    for (const Case& c : cases) {
        if (!built(c.program)) continue;
        const std::string what = std::string(c.program) + " " + testing::PrintToString(c.with_option);
        const Asked plain = ask(c.program, c.plain), with = ask(c.program, c.with_option);
        ASSERT_TRUE(plain.outcome.exited && with.outcome.exited) << what;
        EXPECT_NE(plain.outcome.status, 0) << what;
        EXPECT_EQ(with.outcome.status, plain.outcome.status) << what;
        EXPECT_EQ(with.stdout_text.find(kVersion + "\n"), std::string::npos) << what << ": " << with.stdout_text;
        EXPECT_EQ(with.stdout_text.find("Usage:"), std::string::npos) << what << ": " << with.stdout_text;
        EXPECT_EQ(with.files, plain.files) << what;
    }
}

}  // namespace
