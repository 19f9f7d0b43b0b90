// Each program answers --help and -h with its usage on standard output
// (first line "Usage: <program> ...", a list of its exit statuses), status
// 0, nothing on standard error and no file made in its working folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cv_proc.h"

namespace {

using namespace cvtest;

// Table-driven check of the programs' help output: each row of kCases pairs a program and a flag
// with the exact first line its usage must print. The rows become separate test instances, named
// by case_name and printed by PrintTo, and the test body runs the program once per row through
// run() and inspects its exit, its two output streams and its working folder.
struct HelpCase {
    const char* program;
    const char* flag;
    // Compared with the whole first line, without its line end, so a prefix is not enough.
    const char* first_line;
};

// One row per program and flag; add a program's two rows with the program.
const HelpCase kCases[] = {
    {"corvane", "--help", "Usage: corvane [options]"},
    {"corvane", "-h", "Usage: corvane [options]"},
    {"cv_graphics", "--help", "Usage: cv_graphics [options]"},
    {"cv_graphics", "-h", "Usage: cv_graphics [options]"},
    {"cv_mkwu", "--help", "Usage: cv_mkwu --out FILE [options]"},
    {"cv_mkwu", "-h", "Usage: cv_mkwu --out FILE [options]"},
    {"cv_summary", "--help", "Usage: cv_summary [--top N] FILE"},
    {"cv_summary", "-h", "Usage: cv_summary [--top N] FILE"},
    {"cv_plot", "--help", "Usage: cv_plot [-o PNG] RESULT_FILE"},
    {"cv_plot", "-h", "Usage: cv_plot [-o PNG] RESULT_FILE"},
    {"cv_split", "--help", "Usage: cv_split RECORDING... --out DIR [options]"},
    {"cv_split", "-h", "Usage: cv_split RECORDING... --out DIR [options]"},
    {"cv_chirp_table", "--help", "Usage: cv_chirp_table [--fft-len N] [RATIO...]"},
    {"cv_chirp_table", "-h", "Usage: cv_chirp_table [--fft-len N] [RATIO...]"},
    {"cv_validate", "--help", "Usage: cv_validate [--limits S,R] init RESULT"},
    {"cv_validate", "-h", "Usage: cv_validate [--limits S,R] init RESULT"},
    {"cv_tamper", "--help", "Usage: cv_tamper [--other OTHER_RESULT] RESULT OUTDIR"},
    {"cv_tamper", "-h", "Usage: cv_tamper [--other OTHER_RESULT] RESULT OUTDIR"},
    {"cv_forge", "--help", "Usage: cv_forge [--limits S,R] header SOURCE OUT"},
    {"cv_forge", "-h", "Usage: cv_forge [--limits S,R] header SOURCE OUT"},
    {"cv_catalog", "--help", "Usage: cv_catalog ingest --db DB RESULT..."},
    {"cv_catalog", "-h", "Usage: cv_catalog ingest --db DB RESULT..."},
    {"cv_sensitivity", "--help", "Usage: cv_sensitivity [options]"},
    {"cv_sensitivity", "-h", "Usage: cv_sensitivity [options]"},
    {"cv_badwu", "--help", "Usage: cv_badwu --list"},
    {"cv_badwu", "-h", "Usage: cv_badwu --list"},
    {"cv_mkart", "--help", "Usage: cv_mkart FOLDER"},
    {"cv_mkart", "-h", "Usage: cv_mkart FOLDER"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HelpCase; without it a failing case would be shown as raw bytes.
void PrintTo(const HelpCase& c, std::ostream* os) { *os << c.program << " " << c.flag; }

class HelpTest : public ::testing::TestWithParam<HelpCase> {};

TEST_P(HelpTest, PrintsUsageWithExitStatusesAndExitsZero) {
    const HelpCase& c = GetParam();
    const std::string prog = bin_path(c.program);
    if (!is_executable(prog)) GTEST_SKIP() << c.program << " is not built";
    // The logs get their own folder, since captured output placed in the working folder would
    // break the check that it stays empty.
    TempDir logs("help_logs"), work("help_run");
    ASSERT_FALSE(logs.path().empty());
    ASSERT_FALSE(work.path().empty());

    // The child changes to the working folder before it opens the log files, so relative log paths
    // would land there.
    const Outcome o = run({prog, c.flag}, work.path(), 30, logs / "out.txt", logs / "err.txt");
    const std::string out = read_file(logs / "out.txt");
    // Must precede the status check: an Outcome for a signal or a timeout keeps status 0 and would
    // pass it.
    ASSERT_TRUE(o.exited) << o.describe();
    EXPECT_EQ(o.status, 0) << out;
    // Without a line end, find gives npos and the whole output is compared.
    EXPECT_EQ(out.substr(0, out.find('\n')), c.first_line);
    EXPECT_NE(out.find("Exit status"), std::string::npos) << "usage lists no exit statuses:\n" << out;
    EXPECT_EQ(read_file(logs / "err.txt"), "");
    EXPECT_TRUE(list_dir(work.path()).empty()) << "help made files in its working folder";
}

std::string case_name(const ::testing::TestParamInfo<HelpCase>& info) {
    std::string n = std::string(info.param.program) + info.param.flag;
    // GoogleTest accepts only letters, digits and underscores here, and names must be unique:
    // "cv_mkwu" with "--help" gives "cv_mkwu__help", with "-h" "cv_mkwu_h".
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Programs, HelpTest, ::testing::ValuesIn(kCases), case_name);

}  // namespace
