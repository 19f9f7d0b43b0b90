// What the tools say to a person who typed something wrong: --version, a
// wrong command line (status 2), and a file that is a folder, empty or
// missing (one line and the documented status, never a crash).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cv_test_util.h"
#include "cv_version.h"

namespace {

using namespace cvtest;

// A program run in a fresh folder holding "folder/" and "empty" (no
// "missing"): its status and what it wrote.
struct Said {
    Outcome o;
    std::string out, err;
};

// The tool runs inside the temporary folder, so rows can name "folder", "empty" and "missing" by
// relative path, and the messages repeat those names as typed. Both output texts are copied into
// the returned value before the folder object goes out of scope.
Said run_in_fresh_folder(const std::string& program, const std::vector<std::string>& args) {
    Said s;
    TempDir work("tool_errors");
    // The helper returns a value, so gtest's ASSERT macros, which need a void function, cannot be
    // used here; the failure is recorded by hand and an unfilled Said goes back.
    if (work.path().empty() || mkdir((work / "folder").c_str(), 0755) != 0 || !write_file(work / "empty", "")) {
        ADD_FAILURE() << "cannot make the working folder";
        return s;
    }
    // The program is started by its full path, while the expected messages begin with its bare
    // name, so a tool that printed argv[0] as it stands would fail the rows.
    std::vector<std::string> argv = {bin_path(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    // The two streams go to separate files, so a test can demand text on one and none on the
    // other. The run is limited to 60 seconds.
    s.o = run(argv, work.path(), 60, work / "out.txt", work / "err.txt");
    s.out = read_file(work / "out.txt");
    s.err = read_file(work / "err.txt");
    return s;
}

// Newline characters are counted, not pieces of text: "a\n" gives 1 and "a" gives 0, so a message
// that lacks its final newline does not pass as one line.
long lines(const std::string& s) { return std::count(s.begin(), s.end(), '\n'); }

struct Row {
    const char* program;
    std::vector<std::string> args;
    int status;
    // Must not be null, as expect_one_line reads its first character; a row without a text to
    // compare has to give "" and not leave the field out.
    const char* message;  // the whole standard error, or "" where only its form is checked
};

// gtest finds this by argument type, so it must stay in Row's namespace; without it a failing row
// would be shown as raw bytes. Arguments are joined without quotes, so the value " 5" shows up as
// two spaces before the 5.
void PrintTo(const Row& r, std::ostream* os) {
    *os << r.program;
    for (const std::string& a : r.args) *os << " " << a;
}

// The body shared by the usage and file tests. ASSERT and GTEST_SKIP return from this function
// only, not from the calling test, so a caller that added steps after it would still run them.
void expect_one_line(const Row& r) {
    const std::string prog = bin_path(r.program);
    if (!is_executable(prog)) GTEST_SKIP() << r.program << " is not built";
    const Said s = run_in_fresh_folder(r.program, r.args);
    // Checked first and fatally, because the exit status means something only when the program
    // ended by itself; otherwise the description of its end and its standard error are reported.
    ASSERT_TRUE(s.o.exited) << s.o.describe() << "\n" << s.err;
    EXPECT_EQ(s.o.status, r.status) << s.err;
    EXPECT_EQ(lines(s.err), 1) << s.err;
    // rfind with position 0 can match only at the very start, so this is a prefix test: the line
    // must open with the program's name, a colon and a space.
    EXPECT_EQ(s.err.rfind(std::string(r.program) + ": ", 0), 0u) << s.err;
    // Rows with "" stop at the checks of form above; the others must match to the last character,
    // the newline included.
    if (*r.message) {
        EXPECT_EQ(s.err, std::string(r.message) + "\n");
    }
}

// gtest wants unique names of letters, digits and underscores. The index keeps rows of one program
// apart, as in "0_cv_summary" and "1_cv_summary"; inserting a row renumbers those after it, which
// matters to saved test filters.
std::string row_name(const ::testing::TestParamInfo<Row>& info) {
    std::string n = std::to_string(info.index) + "_" + info.param.program;
    // The cast is needed because isalnum is undefined for negative char values.
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
}

// --version: "<program> <version>" on standard output, status 0.
class VersionTest : public ::testing::TestWithParam<const char*> {};

TEST_P(VersionTest, PrintsNameAndVersion) {
    const std::string prog = bin_path(GetParam());
    if (!is_executable(prog)) GTEST_SKIP() << GetParam() << " is not built";
    const Said s = run_in_fresh_folder(GetParam(), {"--version"});
    ASSERT_TRUE(s.o.exited) << s.o.describe();
    EXPECT_EQ(s.o.status, 0);
    // The whole output is compared, so a banner or a second line would fail too.
    EXPECT_EQ(s.out, std::string(GetParam()) + " " + CV_VERSION + "\n");
    EXPECT_EQ(s.err, "");
}

// With no name generator given, gtest numbers these tests by position, starting with 0 for
// corvane.
INSTANTIATE_TEST_SUITE_P(Programs, VersionTest,
                         ::testing::Values("corvane", "cv_graphics", "cv_summary", "cv_plot", "cv_badwu",
                                           "cv_sensitivity", "cv_mkwu", "cv_split", "cv_chirp_table", "cv_mkart",
                                           "cv_validate", "cv_tamper", "cv_forge", "cv_catalog"));

// Wrong command lines: status 2 and one line naming the fault.
class UsageErrorTest : public ::testing::TestWithParam<Row> {};

TEST_P(UsageErrorTest, OneLineAndStatusTwo) { expect_one_line(GetParam()); }

// Names such as "a.out" or "r.out" do not exist in the run folder, so these rows also require the
// command line to be judged before files are opened. Likewise "--case nosuch" must be reported
// although its base is an empty file. The --fft-len rows separate two checks: "x" is no number,
// while 100 lies within 64 to 4194304 but leaves 4 when divided by 8.
const Row kUsageRows[] = {
    {"cv_summary", {}, 2, "cv_summary: no result file given (see --help)"},
    {"cv_summary", {"--bogus", "empty"}, 2, "cv_summary: unknown option --bogus (see --help)"},
    {"cv_summary", {"--top", "5x", "empty"}, 2,
     "cv_summary: --top: a whole number from 0 to 1000000, not \"5x\" (see --help)"},
    {"cv_summary", {"--top"}, 2, "cv_summary: --top needs a value (N) (see --help)"},
    {"cv_plot", {"a.out", "b.out"}, 2, "cv_plot: more than one result file given (see --help)"},
    {"cv_plot", {"--out"}, 2, "cv_plot: --out needs a value (FILE) (see --help)"},
    {"cv_badwu", {}, 2, "cv_badwu: --base WU is required (or --list) (see --help)"},
    {"cv_badwu", {"--list=yes"}, 2, "cv_badwu: --list takes no value (see --help)"},
    {"cv_badwu", {"--base", "empty", "--case", "nosuch", "--out", "x"}, 2,
     "cv_badwu: no case named nosuch; --list names them (see --help)"},
    {"cv_badwu", {"--base", "empty", "--case"}, 2, "cv_badwu: --case needs a value (NAME) (see --help)"},
    {"cv_sensitivity", {"--jobs", "0"}, 2, "cv_sensitivity: --jobs: a whole number from 1 to 256, not \"0\" (see --help)"},
    {"cv_sensitivity", {"extra"}, 2, "cv_sensitivity: unexpected argument extra (see --help)"},
    {"cv_mkwu", {"--out", "x", "--bogus", "1"}, 2, "cv_mkwu: unknown option --bogus (see --help)"},
    {"cv_mkwu", {}, 2, "cv_mkwu: --out FILE (or --guppi FILE) is required (see --help)"},
    {"cv_mkwu", {"--out", "x", "--seed", " 5"}, 2, "cv_mkwu: --seed: not an integer:  5 (see --help)"},
    {"cv_mkwu", {"--out=x", "--ra0=0x10"}, 2, "cv_mkwu: --ra0: not a number: 0x10 (see --help)"},
    {"cv_mkwu", {"--out", "x", "--no-length=1"}, 2, "cv_mkwu: --no-length takes no value (see --help)"},
    {"cv_mkwu", {"--out", "x", "extra"}, 2, "cv_mkwu: unexpected argument extra (see --help)"},
    {"cv_split", {"--bogus", "1"}, 2, "cv_split: unknown option --bogus (see --help)"},
    {"cv_split", {"empty"}, 2, "cv_split: --out DIR is required (see --help)"},
    {"cv_split", {"empty", "--out=o", "--datasize=1e3"}, 2, "cv_split: --datasize: not an integer: 1e3 (see --help)"},
    {"cv_split", {"empty", "--out", "o", "--chan", "9x"}, 2, "cv_split: --chan: a channel number or all, not 9x (see --help)"},
    {"cv_chirp_table", {"--fft-len", "x"}, 2,
     "cv_chirp_table: --fft-len: a whole number from 64 to 4194304, not \"x\" (see --help)"},
    {"cv_chirp_table", {"--fft-len=100"}, 2, "cv_chirp_table: --fft-len: a multiple of 8, not 100 (see --help)"},
    {"cv_chirp_table", {"0.7"}, 2, "cv_chirp_table: not a ratio in (0, 0.5): 0.7 (see --help)"},
    {"cv_mkart", {}, 2, "cv_mkart: no folder given (see --help)"},
    {"cv_mkart", {"a", "b"}, 2, "cv_mkart: more than one folder given (see --help)"},
    {"cv_catalog", {}, 2, "cv_catalog: no subcommand given (see --help)"},
    {"cv_catalog", {"merge", "--db", "x"}, 2, "cv_catalog: unknown subcommand merge (see --help)"},
    {"cv_catalog", {"list", "--db=x", "--limit", "5x"}, 2,
     "cv_catalog: --limit: a whole number from 0 to 1e+12, not \"5x\" (see --help)"},
    {"cv_catalog", {"list", "--db", "x", "--manifest", "m"}, 2, "cv_catalog: unknown option --manifest (see --help)"},
    {"cv_catalog", {"ingest", "--db", "x", "--limits", "30, 30", "r.out"}, 2,
     "cv_catalog: --limits needs S,R (two counts), not 30, 30 (see --help)"},
    {"cv_validate", {"--limits=30", "init", "r.out"}, 2,
     "cv_validate: --limits takes S,R (two counts, 0 for none), not \"30\" (see --help)"},
    {"cv_validate", {}, 2, "cv_validate: no command (see --help)"},
    {"cv_tamper", {"r.out"}, 2, "cv_tamper: needs RESULT and OUTDIR (see --help)"},
    {"cv_forge", {"--bogus"}, 2, "cv_forge: unknown option --bogus (see --help)"},
    {"cv_forge", {"pad", "a", "b"}, 2, "cv_forge: wrong number of files for pad (see --help)"},
    // The others' tools that already answer so.
    {"cv_validate", {"--bogus"}, 2, ""},
    {"cv_tamper", {"--bogus"}, 2, ""},
};

INSTANTIATE_TEST_SUITE_P(Tools, UsageErrorTest, ::testing::ValuesIn(kUsageRows), row_name);

// Files that are no input: one line, the documented status.
class FileErrorTest : public ::testing::TestWithParam<Row> {};

// The expected status comes from the row: cv_validate gives 2 for a folder or a missing file but 1
// for an empty one.
TEST_P(FileErrorTest, OneLineAndTheDocumentedStatus) { expect_one_line(GetParam()); }

// These rows depend on the entries run_in_fresh_folder makes, so rename them together. In the
// cv_badwu rows the "empty" after --case is the name of a case, not the file. The "No such file or
// directory" ending is the system's own error text.
const Row kFileRows[] = {
    {"cv_summary", {"folder"}, 1, "cv_summary: folder is a folder, not a result file"},
    {"cv_summary", {"empty"}, 1, "cv_summary: empty is empty, not a result file"},
    {"cv_summary", {"missing"}, 1, "cv_summary: cannot open missing: No such file or directory"},
    {"cv_plot", {"folder"}, 1, "cv_plot: folder is a folder, not a result file"},
    {"cv_plot", {"empty"}, 1, "cv_plot: empty is empty, not a result file"},
    {"cv_plot", {"missing"}, 1, "cv_plot: cannot open missing: No such file or directory"},
    {"cv_badwu", {"--base", "folder", "--case", "empty", "--out", "x"}, 1, "cv_badwu: folder is a folder, not a work unit"},
    {"cv_badwu", {"--base", "empty", "--case", "empty", "--out", "x"}, 1, "cv_badwu: empty is empty, not a work unit"},
    {"cv_badwu", {"--base", "missing", "--case", "empty", "--out", "x"}, 1,
     "cv_badwu: cannot read missing: No such file or directory"},
    // The others' tools that already answer so (their own statuses).
    {"cv_split", {"folder", "--out", "o"}, 1, ""},
    {"cv_split", {"empty", "--out", "o"}, 1, ""},
    {"cv_split", {"missing", "--out", "o"}, 1, ""},
    {"cv_validate", {"init", "folder"}, 2, ""},
    {"cv_validate", {"init", "empty"}, 1, ""},
    {"cv_validate", {"init", "missing"}, 2, ""},
};

// The prefix "Tools" can be used again because the suite name is part of the full test name.
INSTANTIATE_TEST_SUITE_P(Tools, FileErrorTest, ::testing::ValuesIn(kFileRows), row_name);

}  // namespace
