// Kill soak: the search runs under the real BOINC client with a checkpoint
// period of one second, and corvane is killed with SIGKILL again and again
// at seeded random instants, some of them right after a checkpoint file has
// changed (that is, in the middle of a checkpoint: result file written,
// fold file or state file not yet). The client restarts it in its slot each
// time. The final "pulse.out" must equal the uninterrupted run's byte for
// byte.
//
// CV_SOAK_KILLS and CV_SOAK_SEED override the number of kills and the seed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cv_harness.h"

namespace {

using namespace cvtest;
using clk = std::chrono::steady_clock;

timespec mtime_of(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return timespec{};
    return st.st_mtim;
}

// Running and not a zombie the client has yet to reap.
bool alive(pid_t pid) {
    const std::string st = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto rp = st.rfind(')');
    return rp != std::string::npos && rp + 2 < st.size() && st[rp + 2] != 'Z';
}

bool same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

int env_int(const char* name, int dflt) {
    const char* v = getenv(name);
    return v && *v ? atoi(v) : dflt;
}

struct SoakFigures {
    int kills = 0, in_checkpoint = 0, runs = 0;
    double seconds = 0;
};

// The ways a kill instant is chosen.
enum class Trigger { random_delay, after_result_write, after_fold_write, after_state_write };

const char* trigger_name(Trigger t) {
    switch (t) {
        case Trigger::random_delay: return "random instant";
        case Trigger::after_result_write: return "right after the result file changed";
        case Trigger::after_fold_write: return "right after the fold file changed";
        case Trigger::after_state_write: return "right after the state file changed";
    }
    return "";
}

void soak(int kills, unsigned seed, const std::vector<std::string>& wu_opts) {
    std::string why = harness_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    TempDir dir("soak");
    ASSERT_FALSE(dir.path().empty());
    const std::string wu = make_workunit(dir / "wu.xml", wu_opts, &why);
    if (wu.empty()) GTEST_SKIP() << why;
    const std::string job = dir / "job";
    const std::string console = dir / "console.txt";
    const auto t0 = clk::now();
    pid_t harness = start_harness(corvane_path(), dir / "wu.xml", job,
                                  {"--checkpoint-period", "1", "--timeout", "1500"}, console);
    ASSERT_GT(harness, 0);

    std::mt19937 rng(seed);
    SoakFigures fig;
    std::vector<std::string> journal;
    const std::string result_path = job + "/" + kHarnessOutput;
    pid_t last = 0;
    int harness_ws = 0;
    bool harness_done = false;
    while (fig.kills < kills) {
        // Wait for the next process of the task.
        pid_t pid = 0;
        while (!(harness_done = waitpid(harness, &harness_ws, WNOHANG) == harness)) {
            pid = find_app_pid(job, "corvane");
            if (pid != 0 && pid != last) break;
            pid = 0;
            capture_wisdom(job, dir / "wisdom.dat");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (harness_done) break;
        last = pid;
        ++fig.runs;

        const std::string slot = "/proc/" + std::to_string(pid) + "/cwd";
        const auto start = clk::now();
        // Every third kill waits for a checkpoint file to change; the others
        // come after a random delay long enough for the search to advance.
        Trigger trig = Trigger::random_delay;
        if (rng() % 3 == 0) trig = static_cast<Trigger>(1 + rng() % 3);
        const double delay = std::uniform_real_distribution<double>(0.8, 3.0)(rng);
        const std::string watched = trig == Trigger::after_result_write ? result_path
                                    : trig == Trigger::after_fold_write  ? slot + "/fold.dat"
                                                                         : slot + "/cv_state.dat";
        const timespec before = mtime_of(watched);
        bool fire = false;
        while (!fire) {
            if (!alive(pid)) break;  // ended by itself
            const double since = std::chrono::duration<double>(clk::now() - start).count();
            if (trig == Trigger::random_delay) {
                fire = since >= delay;
            } else {
                // After a short start, the first change of the file is a
                // checkpoint in progress; give up waiting after 8 s.
                fire = (since > 0.3 && !same(mtime_of(watched), before)) || since > 8.0;
            }
            if (!fire) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (!fire) continue;
        if (kill(pid, SIGKILL) == 0) {
            ++fig.kills;
            if (trig != Trigger::random_delay) ++fig.in_checkpoint;
            char line[160];
            snprintf(line, sizeof line, "kill %d: pid %d after %.2f s, %s", fig.kills, pid,
                     std::chrono::duration<double>(clk::now() - start).count(), trigger_name(trig));
            journal.push_back(line);
        }
    }
    while (!harness_done && !(harness_done = waitpid(harness, &harness_ws, WNOHANG) == harness)) {
        capture_wisdom(job, dir / "wisdom.dat");
        if (std::chrono::duration<double>(clk::now() - t0).count() > 1700) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Outcome o = harness_done ? decode_wait_status(harness_ws) : stop_harness(harness);
    fig.seconds = std::chrono::duration<double>(clk::now() - t0).count();
    HarnessRun r = collect_harness(job, o, console);

    // The uninterrupted run, planned from the wisdom the task used.
    mkdir((dir / "ref").c_str(), 0755);
    const std::string reference = standalone_result(dir / "ref", wu, &why, read_file(dir / "wisdom.dat"));
    ASSERT_FALSE(reference.empty()) << why;

    std::string all;
    for (const auto& l : journal) all += l + "\n";
    printf("%s", all.c_str());
    printf("soak: %d kills (%d inside checkpoints), %d app processes, %.0f s, seed %u\n", fig.kills,
           fig.in_checkpoint, fig.runs + 1, fig.seconds, seed);
    ::testing::Test::RecordProperty("kills", fig.kills);
    ::testing::Test::RecordProperty("kills_in_checkpoint", fig.in_checkpoint);
    ::testing::Test::RecordProperty("seconds", static_cast<int>(fig.seconds));

    EXPECT_EQ(fig.kills, kills) << "the task finished before all kills were made; make the work unit longer\n" << all;
    EXPECT_TRUE(o.exited && o.status == 0) << r.describe() << all;
    EXPECT_EQ(r.keys["exit_status"], "0") << r.describe();
    // The harness samples the task once a second and misses short-lived
    // processes; the soak counts its own.
    EXPECT_GE(count_words(r.keys["app_pids"]), 2) << r.describe();
    EXPECT_EQ(r.app_stderr.find("runtime error:"), std::string::npos) << r.app_stderr;
    EXPECT_TRUE(r.output == reference) << "result after " << fig.kills << " kills differs from the uninterrupted run ("
                                       << r.output.size() << " vs " << reference.size() << " bytes); kept in "
                                       << job << " with CV_KEEP_TMP\n"
                                       << all << r.describe();
    if (r.output != reference && getenv("CV_KEEP_TMP")) write_file(dir / "reference_pulse.out", reference);
}

// A work unit of many large DM chunks of the maker's default, so every
// kill lands in the middle of the search. Both pulse limits end it early,
// near the DM of the injected signals (the middle of the range): with
// --dm-high 896 after 20 chunks, some 4 seconds of an idle core, which
// ten resumed runs could outlast; 3072 gave 87 chunks, some 15 seconds,
// until the fast folding search became faster (5 seconds: four kills).
// Transforms of 8192 reach twice the DM: 8192 ended near DM 4200 after
// some 15 seconds again, until the DM trials became faster (9 kills).
// Transforms of 16384 reach twice as far again.
TEST(KillSoak, Short) {
    soak(env_int("CV_SOAK_KILLS", 10), static_cast<unsigned>(env_int("CV_SOAK_SEED", 20261222)),
         {"--dm-low", "256", "--dm-high", "16384", "--fft-len", "16384", "--seed", "11", "--pulse", "pos=20000",
          "--pulse", "pos=60000,amp=4", "--pulse", "pos=90000,sign=-1", "--train", "period=3000,amp=1.5"});
}

// The same for fifty kills: with --dm-high 2304 the search ended after 63
// chunks, when 43 kills had been made; 3584 gave 104 chunks (the signals
// near DM 1920, still inside the transform's reach) until the fast folding
// search became faster. Transforms of 16384 reach four times as far:
// 16384 ended near DM 8300 after some 30 seconds of a core, until the DM
// trials became faster (29 kills); transforms of 32768 reach twice as far
// again, and 32768 ended near DM 16500, until the DM trials became faster
// (36 kills). Transforms of 65536 reach twice as far again.
TEST(KillSoak, Long) {
    soak(env_int("CV_SOAK_KILLS", 50), static_cast<unsigned>(env_int("CV_SOAK_SEED", 4242)),
         {"--dm-low", "256", "--dm-high", "65536", "--fft-len", "65536", "--seed", "12", "--pulse", "pos=20000",
          "--pulse", "pos=60000,amp=4", "--pulse", "pos=90000,sign=-1", "--train", "period=3000,amp=1.5"});
}

}  // namespace
