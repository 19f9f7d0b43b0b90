// Command-line parsing: every option, value rules, order rules, conflicts.
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "cv_options.h"
#include "cv_test_util.h"

namespace {

// The tuple holds references, so comparing two of them compares the listed fields of two live
// objects in one step. A field left out of this list is never checked by the table, so a new
// option has to be added here too.
auto fields(const cv_options& o) {
    return std::tie(o.only_dm_chunk_large, o.only_dm_chunk_small, o.only_dm, o.fold_dm,
                    o.fold_dm_chunk_small, o.data_byte_limit, o.pulse_limit_single,
                    o.pulse_limit_rep, o.ffa_thresh_mult, o.debug_msg, o.debug_loop_msg,
                    o.skipffa_long, o.skipffa_short, o.write_lcgf_long, o.write_lcgf_short,
                    o.print_best, o.pulsegraphs);
}

// The parser writes to the global opt, so it is reset on both sides of a test; otherwise a flag
// set here would leak into later tests of the same program.
class OptionsTest : public ::testing::Test {
protected:
    void SetUp() override { opt = cv_options(); }
    void TearDown() override { opt = cv_options(); }

    // Parses args (program name prepended) and returns what went to stderr.
    std::string parse(std::vector<std::string> args) {
        ::testing::internal::CaptureStderr();
        // This has to return for the capture to be closed, so argument lists that end the process
        // go through parse_raw instead.
        parse_raw(std::move(args));
        return ::testing::internal::GetCapturedStderr();
    }
    // Death tests call this directly, because EXPECT_EXIT collects the child's standard error
    // itself and a capture in between would take the text away from it.
    static void parse_raw(std::vector<std::string> args) {
        args.insert(args.begin(), "corvane");
        std::vector<char*> argv;
        // The pointers stay valid only while args is neither resized nor destroyed, which holds
        // until the parser returns.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        parse_command_line(static_cast<int>(args.size()), argv.data());
    }

    // The -reset option deletes files by relative name, so the tests must run inside a directory
    // of their own.
    cvtest::TempDir dir{"foundation", cvtest::TempDir::enter_now};
    cvtest::SharedRecord shm;
};

// The expectation is written as a change to default options, so a row names only what differs and
// every other compared field is checked to be untouched. The threshold has its own member because
// -thresh0 changes the state record, not the options.
struct OptionCase {
    const char* label;
    std::vector<std::string> args;
    std::function<void(cv_options&)> expect;  // applied to the defaults
    double thresh0;                           // expected thresh[0]
    const char* messages;                     // expected standard error
};

const double T0 = default_thresholds[0];

// Most values are glued to the option name and read as far as they make a number:
// "-pulse_limit_single12abc" gives 12, while "-dmx7" and a bare "-dm" give 0. The exception is
// -thresh0, which takes the next argument whatever it looks like and counts only after
// -standalone. Names are case sensitive, and unknown arguments pass without a message. Expected
// messages follow the order of the arguments.
const OptionCase option_cases[] = {
    {"none", {}, [](cv_options&) {}, T0, ""},
    {"skipffa_long", {"-skipffa_long"}, [](cv_options& o) { o.skipffa_long = true; }, T0,
     "Skipping the long ffa\n"},
    {"skipffa_short", {"-skipffa_short"}, [](cv_options& o) { o.skipffa_short = true; }, T0,
     "Skipping the short ffa\n"},
    {"debug_msg", {"-debug_msg"}, [](cv_options& o) { o.debug_msg = true; }, T0,
     "Debugging messages on\n"},
    {"debug_loop_msg", {"-debug_loop_msg"}, [](cv_options& o) { o.debug_loop_msg = true; }, T0,
     "Debugging loop messages on\n"},
    {"write_lcgf_long", {"-write_lcgf_long"}, [](cv_options& o) { o.write_lcgf_long = true; }, T0,
     ""},
    {"write_lcgf_short", {"-write_lcgf_short"}, [](cv_options& o) { o.write_lcgf_short = true; },
     T0, ""},
    {"same lcgf twice is no conflict", {"-write_lcgf_long", "-write_lcgf_long"},
     [](cv_options& o) { o.write_lcgf_long = true; }, T0, ""},
    {"print_best", {"-print_best"}, [](cv_options& o) { o.print_best = true; }, T0, ""},
    {"pulsegraphs", {"-pulsegraphs"}, [](cv_options& o) { o.pulsegraphs = true; }, T0,
     "Printing pulsegraphs.\n"},
    {"dm_chunk_large", {"-dm_chunk_large129"}, [](cv_options& o) { o.only_dm_chunk_large = 129; },
     T0, "Running on a single large dm chunk: 129\n"},
    {"dm_chunk_large without value", {"-dm_chunk_large"},
     [](cv_options& o) { o.only_dm_chunk_large = 0; }, T0,
     "Running on a single large dm chunk: 0\n"},
    {"dm_chunk_small sets both", {"-dm_chunk_small16"},
     [](cv_options& o) { o.only_dm_chunk_small = o.fold_dm_chunk_small = 16; }, T0,
     "Running on a single small dm chunk: 16\n"},
    {"dm_chunk_small negative", {"-dm_chunk_small-8"},
     [](cv_options& o) { o.only_dm_chunk_small = o.fold_dm_chunk_small = -8; }, T0,
     "Running on a single small dm chunk: -8\n"},
    {"dm sets both", {"-dm5"}, [](cv_options& o) { o.only_dm = o.fold_dm = 5; }, T0,
     "Running on a single dm: 5\n"},
    {"dm without value", {"-dm"}, [](cv_options& o) { o.only_dm = o.fold_dm = 0; }, T0,
     "Running on a single dm: 0\n"},
    {"dm with text value", {"-dmx7"}, [](cv_options& o) { o.only_dm = o.fold_dm = 0; }, T0,
     "Running on a single dm: 0\n"},
    {"pulse_limit_single stops at non-digits", {"-pulse_limit_single12abc"},
     [](cv_options& o) { o.pulse_limit_single = 12; }, T0, "Running on pulse limit single 12\n"},
    {"pulse_limit_single without value", {"-pulse_limit_single"},
     [](cv_options& o) { o.pulse_limit_single = 0; }, T0, "Running on pulse limit single 0\n"},
    {"pulse_limit_rep", {"-pulse_limit_rep7"}, [](cv_options& o) { o.pulse_limit_rep = 7; }, T0,
     "Running on pulse limit rep 7\n"},
    {"data_byte_limit", {"-data_byte_limit4096"},
     [](cv_options& o) { o.data_byte_limit = 4096; }, T0,
     "Running on data chunks starting up to: 4096\n"},
    {"ffa_thresh_mult", {"-ffa_thresh_mult1.5"}, [](cv_options& o) { o.ffa_thresh_mult = 1.5; },
     T0, "Multiplying ffa threshold by: 1.500000\n"},
    {"ffa_thresh_mult exponent", {"-ffa_thresh_mult2e1"},
     [](cv_options& o) { o.ffa_thresh_mult = 20.0; }, T0,
     "Multiplying ffa threshold by: 20.000000\n"},
    {"ffa_thresh_mult without value", {"-ffa_thresh_mult"},
     [](cv_options& o) { o.ffa_thresh_mult = 0.0; }, T0, "Multiplying ffa threshold by: 0.000000\n"},
    {"last valued occurrence wins", {"-dm3", "-pulse_limit_rep4", "-dm9", "-pulse_limit_rep0"},
     [](cv_options& o) {
         // Later values replace earlier ones even when the later one is 0, so 4 does not survive
         // "-pulse_limit_rep0". Each occurrence still prints its own line.
         o.only_dm = o.fold_dm = 9;
         o.pulse_limit_rep = 0;
     },
     T0,
     "Running on a single dm: 3\nRunning on pulse limit rep 4\nRunning on a single dm: 9\n"
     "Running on pulse limit rep 0\n"},
    {"unknown and misspelt arguments", {"foo", "12", "-skipffa", "-debug_msgs", "-DM5", "dm5",
                                        "-standalonex", "--dm5", "-thresh"},
     [](cv_options&) {}, T0, ""},
    {"thresh0 before standalone is not an option",
     {"-thresh0", "40", "-standalone"}, [](cv_options&) {}, T0, "## debug standalone mode\n"},
    {"thresh0 after standalone", {"-standalone", "-thresh0", "40"}, [](cv_options&) {}, 40.0,
     "## debug standalone mode\n## thresh[0] = 40.000000\n"},
    {"thresh0 value read as integer", {"-standalone", "-thresh0", "12.7"}, [](cv_options&) {},
     12.0, "## debug standalone mode\n## thresh[0] = 12.000000\n"},
    {"thresh0 consumes its value even when it looks like an option",
     {"-standalone", "-thresh0", "-dm5", "-skipffa_long"},
     [](cv_options& o) { o.skipffa_long = true; }, 0.0,
     "## debug standalone mode\n## thresh[0] = 0.000000\nSkipping the long ffa\n"},
    {"thresh0 as last argument is ignored", {"-standalone", "-thresh0"}, [](cv_options&) {}, T0,
     "## debug standalone mode\n"},
    {"mixed", {"-standalone", "-debug_msg", "-dm_chunk_large1", "-dm_chunk_small0", "-dm2",
               "-ffa_thresh_mult0.25", "-data_byte_limit8"},
     [](cv_options& o) {
         // This row also guards against prefix clashes: if "-dm_chunk_large1" were matched as
         // "-dm", its tail would read as 0 and an extra single dm line would appear.
         o.debug_msg = true;
         o.only_dm_chunk_large = 1;
         o.only_dm_chunk_small = o.fold_dm_chunk_small = 0;
         o.only_dm = o.fold_dm = 2;
         o.ffa_thresh_mult = 0.25;
         o.data_byte_limit = 8;
     },
     T0,
     "## debug standalone mode\nDebugging messages on\nRunning on a single large dm chunk: 1\n"
     "Running on a single small dm chunk: 0\nRunning on a single dm: 2\n"
     "Multiplying ffa threshold by: 0.250000\nRunning on data chunks starting up to: 8\n"},
};

TEST_F(OptionsTest, Table) {
    for (const OptionCase& c : option_cases) {
        SCOPED_TRACE(c.label);
        // Options and threshold are both put back for each row, since one fixture serves the whole
        // loop and parsing changes only what its arguments name. Without this, a row after
        // "-thresh0 40" would start from 40.
        opt = cv_options();
        cv_state().thresh[0] = default_thresholds[0];
        std::string err = parse(c.args);
        cv_options want;
        c.expect(want);
        // The left side is what the parser stored and the right side is the defaults with the
        // row's change applied.
        EXPECT_EQ(fields(opt), fields(want));
        EXPECT_EQ(cv_state().thresh[0], c.thresh0);
        EXPECT_EQ(err, c.messages);
        // Nothing but thresh[0] of the state is touched.
        EXPECT_EQ(cv_state().thresh[1], default_thresholds[1]);
        // The value 128 is the constructed default. An argument such as "-dm_chunk_large129" must
        // land in the option only_dm_chunk_large and leave the record's field of similar name
        // alone.
        EXPECT_EQ(cv_state().dm_chunk_large, 128);
    }
}

TEST_F(OptionsTest, ResetDeletesStateAndResultFilesOnly) {
    // The first two files are the ones -reset removes. The other two stand beside them to show
    // that the directory is not simply emptied.
    for (const char* f : {"cv_state.dat", "pulse.out", "fold.dat", "in.dat"}) {
        cvtest::write_file(f, "x");
    }
    // The -dm4 that follows shows that resetting does not end the parse.
    EXPECT_EQ(parse({"-reset", "-dm4"}),
              "## resetting cv_state.dat and pulse.out\nRunning on a single dm: 4\n");
    EXPECT_FALSE(cvtest::exists("cv_state.dat"));
    EXPECT_FALSE(cvtest::exists("pulse.out"));
    EXPECT_TRUE(cvtest::exists("fold.dat"));
    EXPECT_TRUE(cvtest::exists("in.dat"));
    // With nothing to delete it still reports and goes on.
    EXPECT_EQ(parse({"-reset"}), "## resetting cv_state.dat and pulse.out\n");
}

using OptionsDeathTest = OptionsTest;

TEST_F(OptionsDeathTest, BothLcgfWritesEndWithStatusOne) {
    // Both orders are tried, one with another option in between, because the conflict must be
    // noticed whichever flag comes first.
    for (auto args : {std::vector<std::string>{"-write_lcgf_long", "-write_lcgf_short"},
                      std::vector<std::string>{"-write_lcgf_short", "-dm3", "-write_lcgf_long"}}) {
        // The pattern is open at the start, since the second list can report its -dm3 before the
        // conflict is met, but closed at the end, so nothing may follow the error.
        EXPECT_EXIT(parse_raw(args), ::testing::ExitedWithCode(1),
                    "Error: can't write both lcgf_short and lcgf_long.\n$");
    }
}

TEST(DebugPrint, GoesToStdoutAndStderr) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Both captures are open before the call, so one call has to deliver the complete formatted
    // line to each stream.
    debug_print("In %s: at %d\n", "cv_client_main", 7);
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "In cv_client_main: at 7\n");
    EXPECT_EQ(err, "In cv_client_main: at 7\n");
}

}  // namespace
