// Without a BOINC client standard error is redirected to "stderr.txt"; a run
// that fails must still show its final message on the terminal, while
// "stderr.txt" keeps the same lines. (Under a client nothing changes; the
// harness tests run there.)
#include <gtest/gtest.h>

#include <string>

#include "cv_proc.h"

namespace {

using namespace cvtest;

struct TerminalCase {
    const char* name;
    const char* from;  // text of the valid work unit to replace; nullptr: no in.dat
    const char* to;
    int status;
    const char* terminal;  // what the terminal's standard error shows (N: a count)
};

const TerminalCase kCases[] = {
    {"no_workunit", nullptr, nullptr, -3, "Error opening wufile in.dat: No such file or directory\n"},
    {"fft_len_banana", "<fft_len>4096</fft_len>", "<fft_len>banana</fft_len>", -4,
     "Error parsing WU header.\nanalysis_cfg.fft_len=banana is not a valid number for this field\n"},
    {"threshold_nan", "<threshold>21.5</threshold>", "<threshold>nan</threshold>", -4,
     "Error parsing WU header.\nanalysis_cfg.thresholds.threshold_t[0].threshold=nan is not a valid number "
     "for this field\n"},
    {"dm_range_empty", "<dm_high>272</dm_high>", "<dm_high>256</dm_high>", -4,
     "Error parsing WU header: dm_hi=256 <= dm_low=256\n"},
    {"truncated_data", "</data>", "", -4, "Error reading raw data: data element has no end tag.\n"},
    // The message, then the state record it prints: counted, not repeated.
    {"fold_level", "<dm_chunk_small>4</dm_chunk_small>", "<dm_chunk_small>0</dm_chunk_small>", -4,
     "Error calculating fold_level.\n(N more lines in stderr.txt; the last:)\n"
     "********************************************\n"},
    {"valid", "", "", 0, ""},
};

void PrintTo(const TerminalCase& c, std::ostream* os) { *os << c.name; }

class TerminalMessage : public ::testing::TestWithParam<TerminalCase> {
protected:
    // Runs corvane in a fresh folder holding the case's work unit; false
    // when no work unit could be made.
    bool run_case(const TerminalCase& c) {
        if (dir_.path().empty() || logs_.path().empty()) return false;
        if (c.from) {
            std::string wu = make_workunit(logs_ / "base.wu", {});
            if (wu.empty()) return false;
            const std::size_t at = wu.find(c.from);
            if (at == std::string::npos) return false;
            wu.replace(at, std::string(c.from).size(), c.to);
            write_file(dir_ / "in.dat", wu);
        }
        outcome_ = run({corvane_path()}, dir_.path(), 120, logs_ / "stdout.txt", logs_ / "terminal.txt");
        return true;
    }

    TempDir dir_{"terminal"}, logs_{"terminal_logs"};
    Outcome outcome_;
};

TEST_P(TerminalMessage, StandaloneShowsTheFinalMessageOnTheTerminal) {
    const TerminalCase& c = GetParam();
    if (!run_case(c)) GTEST_SKIP() << "no work unit";
    const std::string terminal = read_file(logs_ / "terminal.txt");
    const std::string log = read_file(dir_ / "stderr.txt");
    ASSERT_TRUE(outcome_.exited) << outcome_.describe();
    EXPECT_EQ(outcome_.status, c.status) << log;
    const std::string want = c.terminal;
    const std::size_t n = want.find("(N more");
    if (n == std::string::npos) {
        EXPECT_EQ(terminal, want);
    } else {
        // A summarised message; the count follows what was printed after it.
        const std::size_t rest = n + 2;
        ASSERT_GT(terminal.size(), n);
        EXPECT_EQ(terminal.substr(0, n + 1), want.substr(0, n + 1));
        const std::size_t digits = terminal.find_first_not_of("0123456789", n + 1);
        EXPECT_GT(digits, n + 1) << terminal;
        EXPECT_EQ(terminal.substr(digits), want.substr(rest)) << terminal;
    }
    if (c.status == 0) return;
    // "stderr.txt" is as it was: the message is there once, at its end (a
    // summarised one: its first line there, its last line at the end).
    EXPECT_NE(log.find("Starting client."), std::string::npos) << log;
    if (n == std::string::npos) {
        ASSERT_GE(log.size(), terminal.size());
        EXPECT_EQ(log.substr(log.size() - terminal.size()), terminal) << log;
        EXPECT_EQ(log.find(terminal), log.size() - terminal.size()) << log;
    } else {
        const std::string first = terminal.substr(0, terminal.find('\n') + 1);
        const std::string last = terminal.substr(terminal.rfind('\n', terminal.size() - 2) + 1);
        EXPECT_NE(log.find(first), std::string::npos) << log;
        ASSERT_GE(log.size(), last.size());
        EXPECT_EQ(log.substr(log.size() - last.size()), last) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TerminalMessage, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TerminalCase>& i) {
                             return std::string(i.param.name);
                         });

// Init data without a client to attach to (a copy left for the viewer): the
// runtime falls back to standalone, and so does the terminal message.
TEST(TerminalMessageWithInitData, NoClientStillShowsTheMessage) {
    TempDir dir("terminal_init"), logs("terminal_init_logs");
    ASSERT_FALSE(dir.path().empty());
    write_file(dir / "init_data.xml",
               "<app_init_data>\n<project_preferences>\n</project_preferences>\n</app_init_data>\n");
    const Outcome o = run({corvane_path()}, dir.path(), 120, logs / "stdout.txt", logs / "terminal.txt");
    ASSERT_TRUE(o.exited) << o.describe();
    EXPECT_EQ(o.status, -3);
    EXPECT_EQ(read_file(logs / "terminal.txt"), "Error opening wufile in.dat: No such file or directory\n");
    EXPECT_NE(read_file(dir / "stderr.txt").find("Error opening wufile in.dat"), std::string::npos);
}

}  // namespace
