// corvane under the real BOINC client (Debian boinc-client, no project
// server, private network namespace): to completion, through a suspend and
// resume, and through a crash and restart of the whole client. Each run must
// end with status 0 and a "pulse.out" byte-identical to the standalone run.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cv_harness.h"

namespace {

using namespace cvtest;

// A work unit that runs a good number of seconds, so that a suspend and a
// client kill land in the middle of the search: several large DM chunks of
// the maker's small default.
const std::vector<std::string> kWuOpts = {"--dm-low", "256", "--dm-high", "2176", "--seed", "7", "--pulse", "pos=30000",
                                          "--pulse", "pos=80000,sign=-1,amp=4"};

class UnderBoinc : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = harness_unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        ASSERT_FALSE(dir_.path().empty());
        wu_ = make_workunit(dir_ / "wu.xml", kWuOpts, &why);
        if (wu_.empty()) GTEST_SKIP() << why;
    }

    // The job under the client, then the standalone reference planned from
    // the wisdom the job's slot held.
    HarnessRun run_job(const std::vector<std::string>& opts) {
        HarnessRun r = run_harness(corvane_path(), dir_ / "wu.xml", dir_ / "job", opts, 900, dir_ / "wisdom.dat");
        mkdir((dir_ / "ref").c_str(), 0755);
        std::string why;
        reference_ = standalone_result(dir_ / "ref", wu_, &why, read_file(dir_ / "wisdom.dat"));
        EXPECT_FALSE(reference_.empty()) << why;
        return r;
    }

    // What every run must show: success, the standalone result, a rising
    // fraction done and checkpoints the client registered.
    void expect_sound(const HarnessRun& r) {
        EXPECT_TRUE(r.outcome.exited && r.outcome.status == 0) << r.describe();
        EXPECT_EQ(r.keys.count("status") ? r.keys.at("status") : "", "0") << r.describe();
        EXPECT_EQ(r.keys.count("result_state") ? r.keys.at("result_state") : "", "5") << r.describe();
        EXPECT_EQ(r.keys.count("exit_status") ? r.keys.at("exit_status") : "", "0") << r.describe();
        EXPECT_FALSE(r.output.empty()) << r.describe();
        EXPECT_TRUE(r.output == reference_) << "result differs from the standalone run ("
                                            << r.output.size() << " vs " << reference_.size() << " bytes)\n"
                                            << r.describe();

        const std::vector<double> frac = log_values(r.log, "fraction");
        ASSERT_GE(frac.size(), 2u) << r.log;
        EXPECT_GT(*std::max_element(frac.begin(), frac.end()), 0.5) << r.log;
        EXPECT_LT(frac.front(), *std::max_element(frac.begin(), frac.end())) << "fraction done never rose\n" << r.log;
        EXPECT_GT(std::stod(r.keys.count("max_fraction_done") ? r.keys.at("max_fraction_done") : "0"), 0.5);

        const std::vector<double> ckpt = log_values(r.log, "ckpt_cpu");
        EXPECT_TRUE(std::any_of(ckpt.begin(), ckpt.end(), [](double c) { return c > 0; }))
            << "the client saw no checkpoint\n" << r.log;
        EXPECT_NE(r.client_messages.find("checkpointed"), std::string::npos) << r.client_messages.substr(0, 4000);
        EXPECT_EQ(r.app_stderr.find("runtime error:"), std::string::npos) << r.app_stderr;
        EXPECT_EQ(r.app_stderr.find("AddressSanitizer"), std::string::npos) << r.app_stderr;
    }

    TempDir dir_{"harness"};
    std::string wu_, reference_;
};

TEST_F(UnderBoinc, RunsToCompletion) {
    HarnessRun r = run_job({"--checkpoint-period", "1"});
    expect_sound(r);
    EXPECT_EQ(count_words(r.keys["app_pids"]), 1) << r.describe();
    // The slot held the graphics record the viewer attaches to.
    EXPECT_NE(r.keys["graphics_shmem_files"].find("boinc_corvane_"), std::string::npos) << r.describe();
}

// A work unit that fails under the client: the message reaches the task's
// stderr (the slot's stderr.txt) and nothing else, since the terminal echo
// of standalone runs stays off there.
TEST_F(UnderBoinc, FailureMessageOnlyInTheTasksStderr) {
    std::string wu = wu_;
    const std::size_t at = wu.find("<fft_len>");
    ASSERT_NE(at, std::string::npos);
    wu.replace(at, wu.find("</fft_len>", at) - at, "<fft_len>banana");
    write_file(dir_ / "bad.xml", wu);
    HarnessRun r = run_harness(corvane_path(), dir_ / "bad.xml", dir_ / "bad", {}, 300);
    EXPECT_EQ(r.keys["exit_status"], "252") << r.describe();  // -4
    const std::string line = "analysis_cfg.fft_len=banana is not a valid number for this field";
    EXPECT_NE(r.app_stderr.find("Error parsing WU header.\n" + line), std::string::npos) << r.describe();
    for (const char* f : {"stderrdae.txt", "stdoutdae.txt", "client_console.txt"})
        EXPECT_EQ(read_file(dir_ / "bad" + "/" + f).find(line), std::string::npos) << f;
}

TEST_F(UnderBoinc, SurvivesSuspendAndResume) {
    // By default a suspended task that has checkpointed is told to quit and
    // is started again on resume, so the second process resumes from the
    // checkpoint.
    HarnessRun r = run_job({"--checkpoint-period", "1", "--suspend-after", "4", "--resume-after", "3", "--args",
                            "-debug_msg"});
    expect_sound(r);
    EXPECT_EQ(r.keys["suspend_requested"], "1") << r.describe();
    EXPECT_NE(r.keys["suspend_seen"], "no") << r.describe();
    EXPECT_EQ(r.keys["resume_requested"], "1") << r.describe();
    EXPECT_GE(count_words(r.keys["app_pids"]), 2) << r.describe();
    EXPECT_NE(r.slot_stderr.find("reading signal_vector"), std::string::npos)
        << "the restarted app did not resume from its state file\n" << r.describe();
}

TEST_F(UnderBoinc, SurvivesSuspendInMemory) {
    HarnessRun r = run_job({"--checkpoint-period", "1", "--suspend-after", "4", "--resume-after", "3",
                            "--leave-in-memory"});
    expect_sound(r);
    EXPECT_EQ(r.keys["suspend_seen"], "SUSPENDED") << r.describe();
    EXPECT_EQ(count_words(r.keys["app_pids"]), 1) << r.describe();
}

TEST_F(UnderBoinc, SurvivesClientCrashAndRestart) {
    HarnessRun r = run_job({"--checkpoint-period", "1", "--kill-client-after", "5", "--kill-signal", "KILL", "--args",
                            "-debug_msg"});
    expect_sound(r);
    EXPECT_EQ(r.keys["client_killed"], "1") << r.describe();
    EXPECT_EQ(r.keys["client_starts"], "2") << r.describe();
    EXPECT_GE(count_words(r.keys["app_pids"]), 2) << r.describe();
    EXPECT_GT(std::stod(r.keys.count("kill_checkpoint_cpu") && !r.keys["kill_checkpoint_cpu"].empty()
                            ? r.keys["kill_checkpoint_cpu"]
                            : "0"),
              0.0)
        << "no checkpoint before the client died\n" << r.describe();
    EXPECT_NE(r.slot_stderr.find("BOINC client no longer exists"), std::string::npos) << r.describe();
    EXPECT_NE(r.slot_stderr.find("reading signal_vector"), std::string::npos)
        << "the restarted app did not resume from its state file\n" << r.describe();
}

TEST_F(UnderBoinc, SurvivesClientShutdown) {
    // Twice the DM range: the restarted process must live through several
    // of the harness's polls (once a second); the work unit above took 10
    // s of a core once the DM trials ran in rows, and a task restarted late
    // could end between two polls, unseen.
    std::vector<std::string> opts = kWuOpts;
    opts[3] = "4096";
    std::string why;
    wu_ = make_workunit(dir_ / "wu.xml", opts, &why);
    ASSERT_FALSE(wu_.empty()) << why;
    // A clean client exit tells the app to quit without a checkpoint.
    HarnessRun r = run_job({"--checkpoint-period", "1", "--kill-client-after", "5", "--kill-signal", "TERM"});
    expect_sound(r);
    EXPECT_EQ(r.keys["client_starts"], "2") << r.describe();
    EXPECT_GE(count_words(r.keys["app_pids"]), 2) << r.describe();
}

}  // namespace
