// The built corvane in a fresh folder: start-up order, option messages,
// exit statuses, and a whole standalone run on a made work unit.
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cv_test_util.h"

namespace {

using cvtest::exists;
using cvtest::exit_code;
using cvtest::read_file;

const std::string bin_dir = CV_BIN_DIR;

// Runs program with args in the current folder, standard output appended
// to "stdout.txt"; returns the exit status, or -1000 when it did not exit.
int run(const std::string& program, const std::vector<std::string>& args) {
    return cvtest::run_program(program, args, "stdout.txt", true);
}

int corvane(const std::vector<std::string>& args) { return run(bin_dir + "/corvane", args); }

// Starts corvane -standalone and kills it once its first state file is in
// place; true when it was killed with the state file present.
bool kill_after_first_checkpoint() {
    cvtest::SpawnOptions o;
    o.out_file = "stdout.txt";
    o.keep_stderr = true;
    o.own_group = false;
    const pid_t pid = cvtest::spawn({bin_dir + "/corvane", "-standalone"}, o);
    if (pid < 0) return false;
    int status = 0;
    while (!cvtest::exists("cv_state.dat")) {
        if (waitpid(pid, &status, WNOHANG) == pid) return false;
        usleep(1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && cvtest::exists("cv_state.dat");
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class EntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(access((bin_dir + "/corvane").c_str(), X_OK), 0) << "corvane not built";
    }
    cvtest::TempDir dir{"foundation", cvtest::TempDir::enter_now};
};

TEST_F(EntryTest, LcgfConflictEndsWithStatusOneAfterEarlierOptions) {
    cvtest::write_file("cv_state.dat", "x");
    cvtest::write_file("pulse.out", "x");
    // The conflict ends the run before any work, so the messages of the
    // options before it are all there is to see.
    int status = corvane({"-standalone", "-reset", "-thresh0", "30", "-skipffa_long",
                          "-skipffa_short", "-debug_msg", "-debug_loop_msg", "-pulsegraphs",
                          "-dm_chunk_large129", "-dm_chunk_small8", "-dm3", "-pulse_limit_single5",
                          "-pulse_limit_rep6", "-data_byte_limit1024", "-ffa_thresh_mult1.5",
                          "-unknown", "-write_lcgf_short", "-write_lcgf_long", "-dm4"});
    EXPECT_EQ(status, 1);
    std::string err = read_file("stderr.txt");
    EXPECT_TRUE(contains(err,
                         "In cv_gfx_main: in cv_graphics_init(): Starting client.\n"
                         "## debug standalone mode\n"
                         "## resetting cv_state.dat and pulse.out\n"
                         "## thresh[0] = 30.000000\n"
                         "Skipping the long ffa\n"
                         "Skipping the short ffa\n"
                         "Debugging messages on\n"
                         "Debugging loop messages on\n"
                         "Printing pulsegraphs.\n"
                         "Running on a single large dm chunk: 129\n"
                         "Running on a single small dm chunk: 8\n"
                         "Running on a single dm: 3\n"
                         "Running on pulse limit single 5\n"
                         "Running on pulse limit rep 6\n"
                         "Running on data chunks starting up to: 1024\n"
                         "Multiplying ffa threshold by: 1.500000\n"
                         "Error: can't write both lcgf_short and lcgf_long.\n"))
        << err;
    EXPECT_FALSE(contains(err, "single dm: 4"));
    // By hand the terminal gets the trace only once the options are in.
    EXPECT_EQ(read_file("stdout.txt"), "");
    EXPECT_FALSE(exists("cv_state.dat"));
    EXPECT_FALSE(exists("pulse.out"));
    // The shared record exists under BOINC's name for slot 0.
    struct stat st;
    ASSERT_EQ(stat("boinc_corvane_0", &st), 0);
    EXPECT_EQ(st.st_size, 266136);
}

TEST_F(EntryTest, SharedRecordThatCannotBeCreatedEndsWithMinus202) {
    ASSERT_EQ(mkdir("boinc_corvane_0", 0755), 0);
    EXPECT_EQ(corvane({"-standalone"}), exit_code(-202));
    std::string err = read_file("stderr.txt");
    EXPECT_TRUE(contains(err, "In cv_gfx_main: in cv_graphics_init(): Starting client.\n"
                              "boinc_graphics_make_shmem failed: "))
        << err;
    EXPECT_FALSE(contains(err, "## debug standalone mode"));
}

TEST_F(EntryTest, InitDataIsReadBeforeTheSharedRecordIsNamed) {
    // The segment's name carries the slot number from the init data.
    cvtest::write_file("init_data.xml", "<app_init_data>\n<slot>3</slot>\n</app_init_data>\n");
    EXPECT_EQ(corvane({"-write_lcgf_long", "-write_lcgf_short"}), 1);
    EXPECT_TRUE(exists("boinc_corvane_3"));
    EXPECT_FALSE(exists("boinc_corvane_0"));
}

TEST_F(EntryTest, MessagesAppendToStderrFile) {
    cvtest::write_file("stderr.txt", "earlier run\n");
    EXPECT_EQ(corvane({"-write_lcgf_long", "-write_lcgf_short"}), 1);
    std::string err = read_file("stderr.txt");
    EXPECT_EQ(err.compare(0, 12, "earlier run\n"), 0);
    EXPECT_TRUE(contains(err, "Error: can't write both lcgf_short and lcgf_long.\n"));
}

class StandaloneRunTest : public EntryTest {
protected:
    void SetUp() override {
        EntryTest::SetUp();
        if (HasFatalFailure()) return;
        std::string mkwu = bin_dir + "/cv_mkwu";
        if (access(mkwu.c_str(), X_OK) != 0) GTEST_SKIP() << "cv_mkwu not built";
        if (run(mkwu, {"--out", "in.dat"}) != 0 || !exists("in.dat")) {
            GTEST_SKIP() << "cv_mkwu made no work unit";
        }
    }
};

TEST_F(StandaloneRunTest, RunsToTheEndAndCleansUp) {
    EXPECT_EQ(corvane({"-standalone", "-debug_msg"}), 0);
    std::string err = read_file("stderr.txt");
    EXPECT_TRUE(contains(err, "## debug standalone mode\n")) << err;
    EXPECT_TRUE(contains(err, "running in standalone mode")) << err;
    std::string in = "In cv_client_main: at Corvane::client.init()\n";
    std::string loop = "In cv_client_main: at Corvane::client.science.mainloop()\n";
    std::string fin = "In cv_client_main: at Corvane::client.finish()\n";
    size_t a = err.find(in), b = err.find(loop), c = err.find(fin);
    ASSERT_NE(a, std::string::npos) << err;
    ASSERT_NE(b, std::string::npos) << err;
    ASSERT_NE(c, std::string::npos) << err;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_TRUE(contains(err, "called boinc_finish(0)")) << err;
    EXPECT_TRUE(contains(read_file("stdout.txt"), fin));

    EXPECT_TRUE(exists("pulse.out"));
    EXPECT_TRUE(exists("boinc_finish_called"));
    EXPECT_FALSE(exists("cv_state.dat"));
    EXPECT_FALSE(exists("cv_state.dat.tmp"));
    EXPECT_FALSE(exists("fold.dat"));
}

TEST_F(StandaloneRunTest, KilledRunResumesPastStaleTemporaryToTheSameResult) {
    ASSERT_EQ(corvane({"-standalone"}), 0);
    const std::string whole = read_file("pulse.out");
    ::remove("pulse.out");
    ::remove("stderr.txt");

    if (!kill_after_first_checkpoint()) GTEST_SKIP() << "run ended before it could be killed";
    // What a kill in the middle of a later checkpoint would leave beside it.
    cvtest::write_file("cv_state.dat.tmp", std::string(300, '\x01'));
    EXPECT_EQ(corvane({"-standalone"}), 0);
    EXPECT_TRUE(contains(read_file("stderr.txt"), "## Warning: resuming in standalone mode\n"));
    EXPECT_EQ(read_file("pulse.out"), whole);
    EXPECT_FALSE(exists("cv_state.dat"));
    EXPECT_FALSE(exists("cv_state.dat.tmp"));
}

TEST_F(StandaloneRunTest, ShortStateFileEndsWithMinusFive) {
    cvtest::write_file("cv_state.dat", std::string(1000, '\x01'));
    EXPECT_EQ(corvane({"-standalone"}), exit_code(-5));
    EXPECT_TRUE(contains(read_file("stderr.txt"),
                         "Error reading from statefile: wanted 2832 bytes, got 1000\n"));
}

// What a run by hand shows on the terminal (standard output): a progress
// line per large DM chunk, and the trace only with -debug_msg; stderr.txt
// holds the trace either way.
TEST_F(StandaloneRunTest, TerminalShowsProgressAndTheTraceOnRequest) {
    const std::string start = "In cv_gfx_main: in cv_graphics_init(): Starting client.\n";
    const std::string chunk = "In cv_client_main: in mainloop(): at dm_chunk_large ";
    const std::regex progress("Progress: 50\\.0% done, [0-9]+:[0-9]{2}:[0-9]{2} elapsed, about "
                              "[0-9]+:[0-9]{2}:[0-9]{2} left\n"
                              "Progress: 100\\.0% done, [0-9]+:[0-9]{2}:[0-9]{2} elapsed, finishing\n");
    // Two large chunks of 16: DM 256 .. 287.
    ASSERT_EQ(run(bin_dir + "/cv_mkwu", {"--out", "in.dat", "--dm-high", "288"}), 0);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool init_data;  // present, but no client to attach to
        bool trace;      // the trace on the terminal too
    } cases[] = {
        {"plain", {"-standalone"}, false, false},
        {"debug_msg", {"-standalone", "-debug_msg"}, false, true},
        {"init_data_without_client", {"-standalone"}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* f : {"stdout.txt", "stderr.txt", "pulse.out", "init_data.xml"}) ::remove(f);
        if (c.init_data) cvtest::write_file("init_data.xml", "<app_init_data>\n</app_init_data>\n");
        ASSERT_EQ(corvane(c.args), 0);
        const std::string out = read_file("stdout.txt"), err = read_file("stderr.txt");
        std::string progress_lines;
        std::string rest;
        for (size_t b = 0; b < out.size();) {
            const size_t e = out.find('\n', b) + 1;
            (out.compare(b, 10, "Progress: ") == 0 ? progress_lines : rest) += out.substr(b, e - b);
            b = e;
        }
        EXPECT_TRUE(std::regex_match(progress_lines, progress)) << out;
        EXPECT_EQ(contains(rest, start), c.trace) << out;
        EXPECT_EQ(contains(rest, chunk + "256\n") && contains(rest, chunk + "272\n"), c.trace) << out;
        if (!c.trace) {
            EXPECT_EQ(rest, "") << out;
        }
        EXPECT_TRUE(contains(err, start)) << err;
        EXPECT_TRUE(contains(err, chunk + "256\n") && contains(err, chunk + "272\n")) << err;
        EXPECT_FALSE(contains(err, "Progress: ")) << err;
    }
}

}  // namespace
