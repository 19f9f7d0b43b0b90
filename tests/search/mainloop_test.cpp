// The whole loop at unit level, in child processes with scripted
// checkpoints: the progress fraction, a kill after a checkpoint and the
// resumed run, and the loop trace.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cv_client.h"
#include "cv_mainloop.h"
#include "cv_options.h"
#include "search_fixture.h"

namespace {

// Runs fn in a child process in folder dir; returns the wait status.
int in_child(const std::string& dir, const std::function<void()>& fn) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(101);
        if (!freopen("child_stderr.txt", "a", stderr)) _exit(102);
        fn();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// Script of the child's checkpoint permission: checkpoint at the given
// calls, and SIGKILL the process at call kill_at (0: never). Besides, a
// checkpoint at the first opportunity at which the next of `moments` holds
// for the state; the checkpoint of the last moment is killed as it opens
// the temporary file `kill_before` (null: not killed).
using moment = bool (*)(const state_t&);
std::vector<long> ckpt_calls;
long kill_at = 0;
long call_no = 0;
std::vector<moment> moments;
std::size_t moments_taken = 0;
const char* kill_before = nullptr;

int scripted_time_to_checkpoint() {
    ++call_no;
    if (kill_at && call_no == kill_at) raise(SIGKILL);
    for (long c : ckpt_calls)
        if (c == call_no || (c < 0 && call_no % -c == 0)) return 1;
    if (moments_taken < moments.size() && moments[moments_taken](cv_state())) {
        ++moments_taken;
        return 1;
    }
    return 0;
}

// The program's own, taken when the first run starts (the platform table
// is another file's static).
FILE* (*real_open_file)(const char*, const char*) = nullptr;

FILE* scripted_open_file(const char* path, const char* mode) {
    if (kill_before && !moments.empty() && moments_taken == moments.size() && strcmp(path, kill_before) == 0)
        raise(SIGKILL);
    return real_open_file(path, mode);
}

void record_frac() {
    FILE* f = fopen("frac.txt", "a");
    fprintf(f, "%.17g\n", cv_state().frac_done);
    fclose(f);
}

// One run of the search client's phases on "in.dat" in the working folder.
void search_run() {
    static cv_shmem* shm = new cv_shmem();
    memset(shm, 0, sizeof *shm);
    construct_shmem(*shm);
    client.shmem = shm;
    platform.time_to_checkpoint = scripted_time_to_checkpoint;
    if (platform.open_file != scripted_open_file) real_open_file = platform.open_file;
    platform.open_file = scripted_open_file;
    platform.checkpoint_completed = record_frac;
    platform.is_standalone = [] { return 0; };
    platform.finish = [](int status) { _exit(status); };
    client.init();
    client.science.mainloop();
    client.finish();
    FILE* f = fopen("status.txt", "w");
    fputs(client.shmem->status_text, f);
    fclose(f);
    record_frac();
}

class MainLoop : public ::testing::Test {
protected:
    std::string sub(const std::string& name) {
        std::string d = dir_.path() + "/" + name;
        mkdir(d.c_str(), 0755);
        return d;
    }
    void make_wu_in(const std::string& d, const std::string& args) {
        ASSERT_EQ(stest::run("cd '" + d + "' && " + stest::bin("cv_mkwu") + " --out in.dat " + args +
                             " >mkwu.txt 2>&1"),
                  0);
    }
    void TearDown() override { opt = saved_opt_; }

    stest::TempDir dir_;
    cv_options saved_opt_ = opt;
};

void expect_same_result(const std::string& got, const std::string& expected) {
    if (got == expected) return;
    size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) at++;
    const size_t from = at > 200 ? at - 200 : 0;
    ADD_FAILURE() << "result differs after resume at byte " << at << ":\n--- expected\n"
                  << expected.substr(from, 400) << "\n--- resumed\n"
                  << got.substr(from, 400);
}

const char* kWorkUnit = "--seed 12 --pulse dm=257,sign=1,pos=50000,width=2,amp=20 "
                        "--train dm=256,sign=1,period=400,amp=1";

TEST_F(MainLoop, ProgressNeverFallsAndEndsNearOne) {
    const std::string d = sub("progress");
    make_wu_in(d, kWorkUnit);
    ckpt_calls = {-397};  // every 397th opportunity
    kill_at = 0;
    int status = in_child(d, search_run);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << stest::read_file(d + "/child_stderr.txt");
    std::vector<double> frac;
    FILE* f = fopen((d + "/frac.txt").c_str(), "r");
    ASSERT_NE(f, nullptr);
    for (double v; fscanf(f, "%lf", &v) == 1;) frac.push_back(v);
    fclose(f);
    ASSERT_GT(frac.size(), 20u);
    for (size_t k = 1; k < frac.size(); k++) EXPECT_GE(frac[k], frac[k - 1]) << "checkpoint " << k;
    EXPECT_GE(frac.back(), 0.95);
    EXPECT_LE(frac.back(), 1.0);
    EXPECT_EQ(stest::read_file(d + "/status.txt"), "Search complete");
    EXPECT_TRUE(stest::is_complete(stest::read_file(d + "/pulse.out")));
    EXPECT_FALSE(stest::exists(d + "/cv_state.dat"));
    EXPECT_FALSE(stest::exists(d + "/fold.dat"));
}

// Killed a little after a checkpoint, in the de-dispersion and inside the
// short fast folding search; the restarted run must end exactly like one
// that was never interrupted.
TEST_F(MainLoop, KilledAfterCheckpointResumesToTheSameResult) {
    const std::string ref = sub("ref");
    make_wu_in(ref, kWorkUnit);
    ckpt_calls = {};
    kill_at = 0;
    int status = in_child(ref, search_run);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << stest::read_file(ref + "/child_stderr.txt");
    const std::string expected = stest::read_file(ref + "/pulse.out");
    ASSERT_TRUE(stest::is_complete(expected));
    ASSERT_FALSE(stest::signals_in(expected, "pulses").empty());

    struct Case {
        long ckpt, kill;
    } cases[] = {{300, 360}, {2500, 2900}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ckpt);
        const std::string d = sub("kill" + std::to_string(c.ckpt));
        make_wu_in(d, kWorkUnit);
        // Measured plans may differ between processes in their last bits;
        // the task's wisdom file keeps them the same, as in a slot.
        ASSERT_EQ(stest::run("cp '" + ref + "/wisdom.dat' '" + d + "/'"), 0);
        ckpt_calls = {c.ckpt};
        kill_at = c.kill;
        status = in_child(d, search_run);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        ASSERT_TRUE(stest::exists(d + "/cv_state.dat"));
        ASSERT_TRUE(stest::exists(d + "/fold.dat"));
        ASSERT_FALSE(stest::is_complete(stest::read_file(d + "/pulse.out")));

        ckpt_calls = {};
        kill_at = 0;
        status = in_child(d, search_run);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << stest::read_file(d + "/child_stderr.txt");
        expect_same_result(stest::read_file(d + "/pulse.out"), expected);
    }
}

// Files of one checkpoint replace each other one by one (result, fold,
// state); a kill between two of them leaves files of two checkpoints. The
// moments are chosen so that the two checkpoints hold different contents
// of a fold buffer: the long one of two large DM chunks, the short one of
// two small chunks, the long one in the middle of its filling. Whichever
// file the kill comes before, the resumed run ends like the uninterrupted
// one; with the fold file of the later checkpoint and the state file of the
// earlier one, the resumed fold search would label the later chunk's
// repeating pulses with the earlier chunk's DM.
TEST_F(MainLoop, KilledBetweenTheFilesOfACheckpointResumesToTheSameResult) {
    const char* wu =
        "--dm-low 256 --dm-high 304 --seed 11 --pulse pos=20000 "
        "--train dm=288,period=3000,amp=1.5";
    const std::string ref = sub("ref");
    make_wu_in(ref, wu);
    ckpt_calls = {};
    kill_at = 0;
    moments = {};
    int status = in_child(ref, search_run);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << stest::read_file(ref + "/child_stderr.txt");
    const std::string expected = stest::read_file(ref + "/pulse.out");
    ASSERT_TRUE(stest::is_complete(expected));

    // Halfway through the base octave of a fold search, or through the
    // data of a small chunk.
    const moment long_fold_256 = [](const state_t& st) {
        return st.code_segment == SEG_LONG_FOLD && st.dm_chunk_large_now == 256 &&
               st.freq > 1.5f * st.min_freq;
    };
    const moment long_fold_288 = [](const state_t& st) {
        return st.code_segment == SEG_LONG_FOLD && st.dm_chunk_large_now == 288 &&
               st.freq > 1.5f * st.min_freq;
    };
    const moment short_fold_0 = [](const state_t& st) {
        return st.code_segment == SEG_SHORT_FOLD && st.dm_chunk_large_now == 288 &&
               st.dm_chunk_small_now == 0 && st.freq > 1.5f * st.min_freq;
    };
    const moment short_fold_8 = [](const state_t& st) {
        return st.code_segment == SEG_SHORT_FOLD && st.dm_chunk_large_now == 288 &&
               st.dm_chunk_small_now == 8 && st.freq > 1.5f * st.min_freq;
    };
    const moment filling_256 = [](const state_t& st) {
        return st.code_segment == SEG_DEDISPERSE && st.dm_chunk_large_now == 256 &&
               st.dm_chunk_small_now == 0 && st.data_chunk_now == st.datasize / 2;
    };
    const moment filling_272 = [](const state_t& st) {
        return st.code_segment == SEG_DEDISPERSE && st.dm_chunk_large_now == 272 &&
               st.dm_chunk_small_now == 0 && st.data_chunk_now == st.datasize / 2;
    };
    struct Case {
        const char* name;
        moment first, second;
        const char* kill_before;
    } cases[] = {
        {"long fold searches of two large chunks, killed before the state file", long_fold_256, long_fold_288,
         "cv_state.dat.tmp"},
        {"long fold searches of two large chunks, killed before the fold file", long_fold_256, long_fold_288,
         "fold.dat.tmp"},
        {"short fold searches of two small chunks, killed before the state file", short_fold_0, short_fold_8,
         "cv_state.dat.tmp"},
        {"long buffer half filled in two large chunks, killed before the state file", filling_256,
         filling_272, "cv_state.dat.tmp"},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string d = sub("case" + std::to_string(++k));
        make_wu_in(d, wu);
        ASSERT_EQ(stest::run("cp '" + ref + "/wisdom.dat' '" + d + "/'"), 0);
        moments = {c.first, c.second};
        moments_taken = 0;
        kill_before = c.kill_before;
        status = in_child(d, search_run);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << status << stest::read_file(d + "/child_stderr.txt");

        moments = {};
        kill_before = nullptr;
        status = in_child(d, search_run);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << stest::read_file(d + "/child_stderr.txt");
        expect_same_result(stest::read_file(d + "/pulse.out"), expected);
    }
}

TEST_F(MainLoop, StepsThatCannotAdvanceAreRefused) {
    stest::SharedRecord shm;
    cv_state().dm_chunk_small = 0;
    EXPECT_EXIT(client.science.mainloop(), ::testing::ExitedWithCode(252),
                "Error: cannot search with dm_chunk_large=128, dm_chunk_small=0, fft_len=32768\n");
}

TEST(LoopTrace, ShowsTheFirstTwoIterations) {
    loop_tracer trace(true);
    testing::internal::CaptureStderr();
    trace.at(0, 0);
    trace.at(2, 3);
    trace.at(5, 0);
    trace.at(5, 0);
    trace.at(5, 0);  // third iteration: quiet, and so is all that follows
    trace.at(5, 13);
    trace.at(3, 1);
    trace.at(4, 10);  // the inner loop is over: its count starts afresh
    trace.at(5, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string L = "In cv_client_main, Science::mainloop, loop level ";
    EXPECT_EQ(err, L + "0, number 0\n" + "* * " + L + "2, number 3\n" + "* * * * * " + L + "5, number 0\n" +
                       "* * * * * " + L + "5, number 0\n" + "* * * * " + L + "4, number 10\n" + "* * * * * " + L +
                       "5, number 0\n");
    loop_tracer off(false);
    testing::internal::CaptureStderr();
    off.at(0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
