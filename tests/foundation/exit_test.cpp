// The exit funnel: every kind of end the search client has, triggered the
// way the client meets it, with its status and its exact message.
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cv_client.h"
#include "cv_exit.h"
#include "cv_options.h"
#include "cv_platform.h"
#include "cv_test_util.h"

namespace {

using cvtest::exit_code;
using cvtest::re_quote;
using cvtest::write_file;

// A row pairs one way of ending with the status as the client names it, before the system cuts it
// down: a parent sees only the low eight bits, so -4 arrives as 252, and exit_code does that
// conversion at the comparison. The label becomes part of the test's name, so it may hold only
// letters, digits and underscores and must be unique.
struct ExitCase {
    const char* label;
    std::function<void()> trigger;  // runs in the death test's child
    int status;
    std::string message;            // all of standard error, as a pattern
};

// Taken by value because argv points into these strings. The program name goes in first, since
// inserting after the pointers are taken could move the strings they refer to. The count passed on
// leaves out the closing null pointer.
void parse(std::vector<std::string> args) {
    args.insert(args.begin(), "corvane");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    parse_command_line(static_cast<int>(args.size()), argv.data());
}

// Long enough that a message cut at a small fixed buffer would fail its row. It must stay above
// exit_cases, whose initializer reads it.
const std::string long_text(600, 'x');

// Patterns are anchored at both ends, so any extra output on standard error fails a row, and "^$"
// demands silence.
const ExitCase exit_cases[] = {
    {"formats", [] { cv_fatal(exit_status::bad_header, "value %d of %s\n", 7, "eight"); },
     -4, "^value 7 of eight\n$"},
    {"long_message",
     [] { cv_fatal(exit_status::cannot_open, "%s|\n", long_text.c_str()); }, -3,
     "^" + long_text + "\\|\n$"},
    {"boinc_status",
     [] { cv_fatal(exit_status{113}, "boinc_init failed: %d (try -standalone for testing)\n", 113); }, 113,
     "^" + re_quote("boinc_init failed: 113 (try -standalone for testing)\n") + "$"},
    {"quiet_end", [] { cv_exit(exit_status::raw_conversion); }, -2, "^$"},
    {"lcgf_conflict", [] { parse({"-write_lcgf_short", "-write_lcgf_long"}); }, 1,
     "^" + re_quote("Error: can't write both lcgf_short and lcgf_long.\n") + "$"},
    {"fold_level_zero_prints_state", [] { fold_level(0); }, -4,
     "^Error calculating fold_level\\.\n\n\\*+state file \\*+\nchar recvname\\[64\\]: \n(.|\n)*"
     "enum code_segment: 0\n\n\\*+\n$"},
    {"short_state_file",
     [] {
         write_file("cv_state.dat", "short");
         client.statefile.read();
     },
     -5, "^Error reading from statefile: wanted 2832 bytes, got 5\n$"},
    {"missing_work_unit", [] { client.wufile.init(); }, -3,
     "^Error opening wufile in\\.dat: No such file or directory\n$"},
    {"inconsistent_phase",
     [] {
         // The fold is entered while the record says dedispersion, a mismatch that ends the
         // process with status 0, so only the message tells it from a normal end.
         cv_state().code_segment = SEG_DEDISPERSE;
         std::vector<float> buf(16, 0.0f);
         fold_params p;
         p.limit_single = p.limit_rep = 30;
         client.science.fast_fold(buf.data(), p);
     },
     0, "^Error: state\\.code_segment is inconsistent\n$"},
    {"pulse_limits",
     [] {
         // Assigned inside the trigger, so the replacement lives only in the child. It turns two
         // conditions into one status: 0 when the result file has its closing tag and the status
         // passed in is 0, otherwise 9.
         platform.finish = [](int status) {
             // boinc_finish's status, and the completed result file.
             const bool done = cvtest::read_file("pulse.out").find("</corvane_output>") != std::string::npos;
             _exit(done && status == 0 ? 0 : 9);
         };
         cv_state().result_count_single = 30;
         cv_state().result_count_rep = 2;
         pulse_limit_exit(cv_state());
     },
     0, "^Found 30 single pulses and 2 repeating pulses, exiting\\.\n$"},
};

// Rows depend on the directory being fresh: missing_work_unit needs in.dat to be absent, and
// pulse_limits must find only the pulse.out it wrote itself.
class ExitFunnel : public ::testing::TestWithParam<ExitCase> {
protected:
    cvtest::TempDir dir{"exit", cvtest::TempDir::enter_now};
    cvtest::SharedRecord shm;
};

TEST_P(ExitFunnel, StatusAndMessage) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    const ExitCase& c = GetParam();
    EXPECT_EXIT(c.trigger(), ::testing::ExitedWithCode(exit_code(c.status)), c.message);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExitFunnel, ::testing::ValuesIn(exit_cases),
                         [](const ::testing::TestParamInfo<ExitCase>& i) { return std::string(i.param.label); });

static_assert(process_status(exit_status::pulse_limits) == 0, "the early finish ends with 0");
// The value stays signed and wider than a byte at this level; a parent process would see 123,
// which is -389 plus 512.
static_assert(process_status(exit_status::zeroed_state) == -389, "statuses are the process's own");

}  // namespace
