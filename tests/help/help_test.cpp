// Each program answers --help and -h with its usage on standard output
// (first line "Usage: <program> ...", a list of its exit statuses), status
// 0, nothing on standard error and no file made in its working folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cv_proc.h"

namespace {

using namespace cvtest;

struct HelpCase {
    const char* program;
    const char* flag;
    const char* first_line;
};

// One row per program and flag; add a program's two rows with the program.
const HelpCase kCases[] = {
    {"cv_sensitivity", "--help", "Usage: cv_sensitivity [options]"},
    {"cv_sensitivity", "-h", "Usage: cv_sensitivity [options]"},
    {"cv_badwu", "--help", "Usage: cv_badwu --list"},
    {"cv_badwu", "-h", "Usage: cv_badwu --list"},
    {"cv_mkart", "--help", "Usage: cv_mkart FOLDER"},
    {"cv_mkart", "-h", "Usage: cv_mkart FOLDER"},
};

void PrintTo(const HelpCase& c, std::ostream* os) { *os << c.program << " " << c.flag; }

class HelpTest : public ::testing::TestWithParam<HelpCase> {};

TEST_P(HelpTest, PrintsUsageWithExitStatusesAndExitsZero) {
    const HelpCase& c = GetParam();
    const std::string prog = bin_path(c.program);
    if (!is_executable(prog)) GTEST_SKIP() << c.program << " is not built";
    TempDir logs("help_logs"), work("help_run");
    ASSERT_FALSE(logs.path().empty());
    ASSERT_FALSE(work.path().empty());

    const Outcome o = run({prog, c.flag}, work.path(), 30, logs / "out.txt", logs / "err.txt");
    const std::string out = read_file(logs / "out.txt");
    ASSERT_TRUE(o.exited) << o.describe();
    EXPECT_EQ(o.status, 0) << out;
    EXPECT_EQ(out.substr(0, out.find('\n')), c.first_line);
    EXPECT_NE(out.find("Exit status"), std::string::npos) << "usage lists no exit statuses:\n" << out;
    EXPECT_EQ(read_file(logs / "err.txt"), "");
    EXPECT_TRUE(list_dir(work.path()).empty()) << "help made files in its working folder";
}

std::string case_name(const ::testing::TestParamInfo<HelpCase>& info) {
    std::string n = std::string(info.param.program) + info.param.flag;
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Programs, HelpTest, ::testing::ValuesIn(kCases), case_name);

}  // namespace
