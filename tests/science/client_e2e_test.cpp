// The real program on cv_mkwu work units: start-up messages, a rejected
// header, the files a finished run leaves, and make bench's timed run.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cv_test_util.h"

namespace {

// Starts the built cv_mkwu and corvane programs through the shell in a temporary folder and judges
// them from outside, by exit status, output text and the files they leave. A test first calls
// make_wu to write in.dat, then run to search it, and then reads what appeared in the folder. The
// probe tests run one work unit twice, without and with an environment variable, and compare the
// two results before they check the timing figures.
const std::string BIN = CV_BIN_DIR;

class ClientRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access((BIN + "/cv_mkwu").c_str(), X_OK) != 0 ||
            access((BIN + "/corvane").c_str(), X_OK) != 0)
            GTEST_SKIP() << "programs not built";
        // Made only once both programs are known to exist. gtest calls TearDown after a skip too,
        // and the empty optional then tells it that there is no folder to remove.
        tmp_.emplace("science_e2e");
        ASSERT_FALSE(tmp_->path().empty());
        dir_ = tmp_->path();
    }
    void TearDown() override {
        if (tmp_) {
            ASSERT_TRUE(tmp_->remove());
        }
    }
    void make_wu(const std::string& args) {
        const std::string cmd = "cd '" + dir_ + "' && '" + BIN + "/cv_mkwu' --out in.dat --unchecked " + args +
                                " > maker.log 2>&1";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // The exit status of the program run in the folder.
    int run(const std::string& args) {
        // The shell sends the error stream to console.txt. The stderr.txt that the tests read is a
        // file the program itself writes in the folder.
        const std::string cmd = "cd '" + dir_ + "' && '" + BIN + "/corvane' " + args +
                                " > stdout.txt 2> console.txt < /dev/null";
        return cvtest::run_shell(cmd, -1000);
    }
    std::string read(const std::string& name) const { return cvtest::read_file(dir_ + "/" + name); }
    bool remove(const std::string& name) const { return unlink((dir_ + "/" + name).c_str()) == 0; }
    bool exists(const std::string& name) const { return cvtest::exists(dir_ + "/" + name); }
    std::optional<cvtest::TempDir> tmp_;
    std::string dir_;
};

TEST_F(ClientRunTest, RejectedHeaderEndsWithMinusFourBeforeAnyState) {
    make_wu("--dm-chunk-small 6");
    // An exit status keeps the low eight bits, so -4 arrives as 256 - 4 = 252.
    EXPECT_EQ(run(""), 252);
    EXPECT_NE(read("stderr.txt").find("Error parsing WU header: dm_chunk_large=16 is not a "
                                      "multiple of dm_chunk_small=6\n"),
              std::string::npos);
    EXPECT_FALSE(exists("cv_state.dat"));
}

TEST_F(ClientRunTest, FinishedRunLeavesOnlyTheResultFile) {
    make_wu("--datasize 8192 --fft-len 1024 --dm-high 264");
    EXPECT_EQ(run("-debug_msg"), 0);
    EXPECT_FALSE(exists("cv_state.dat"));
    EXPECT_FALSE(exists("fold.dat"));
    EXPECT_TRUE(exists("wisdom.dat"));
    EXPECT_NE(read("pulse.out").find("</corvane_output>"), std::string::npos);
    // The start-up steps announce themselves in order, on both streams.
    const char* steps[] = {"at statefile.read()", "at wufile.init()", "at science.init()",
                           "at foldfile.read()", "at wufile.read_raw_data()", "at wufile.finish()",
                           "at statefile.write()"};
    for (const std::string& stream : {read("stdout.txt"), read("stderr.txt")}) {
        // Each search starts where the step before was found, so a step that comes too early
        // counts as missing. After a miss the loop stops, since a search from npos would fail for
        // the later steps as well.
        std::size_t at = 0;
        for (const char* s : steps) {
            at = stream.find(std::string("In cv_client_main, in Client::init(), ") + s + "\n", at);
            EXPECT_NE(at, std::string::npos) << s;
            if (at == std::string::npos) break;
        }
        EXPECT_EQ(stream.find("reading signal_vector"), std::string::npos);
    }
}

// make bench's mode (CORVANE_FFT_PROBE): fft_probe.txt's key/value lines in
// order, and the same result bytes as without it.
struct probe_case {
    const char* flags;
    long long long_reads, short_reads;  // two clock reads per fast folding search
};

class ProbeRunTest : public ClientRunTest, public ::testing::WithParamInterface<probe_case> {};

TEST_P(ProbeRunTest, TimesThePartsBesidesTheTrialsAndLeavesTheResultAlone) {
    // One large DM chunk of 16 DMs, four small ones, 63 data chunks.
    make_wu("--fft-len 4096 --datasize 32768 --dm-low 256 --dm-high 272 --dm-chunk-large 16 "
            "--dm-chunk-small 4 --fold-buf-bytes-short 16384 --seed 7");
    const std::string flags = std::string("-standalone ") + GetParam().flags;
    ASSERT_EQ(run(flags), 0) << read("stderr.txt");
    EXPECT_FALSE(exists("fft_probe.txt"));
    const std::string plain = read("pulse.out");
    // Otherwise a second run that wrote nothing would leave the first run's file to be compared
    // with itself.
    ASSERT_TRUE(remove("pulse.out"));
    // The child inherits the variable through the shell. It is unset before rc is checked, since a
    // failed ASSERT returns at once and would leave it set for later tests.
    ASSERT_EQ(setenv("CORVANE_FFT_PROBE", "1", 1), 0);
    const int rc = run(flags);
    unsetenv("CORVANE_FFT_PROBE");
    ASSERT_EQ(rc, 0) << read("stderr.txt");
    EXPECT_NE(plain.find("</corvane_output>"), std::string::npos);
    EXPECT_TRUE(read("pulse.out") == plain);

    std::istringstream in(read("fft_probe.txt"));
    std::vector<std::string> keys;
    std::map<std::string, long long> v;
    std::string key;
    long long x;
    while (in >> key >> x) {
        keys.push_back(key);
        v[key] = x;
    }
    const std::vector<std::string> want = {"count",
                                           "fft_ns",
                                           "read_ns",
                                           "cpu_ns",
                                           "fast_fold_long_ns",
                                           "fast_fold_long_reads",
                                           "fast_fold_short_ns",
                                           "fast_fold_short_reads",
                                           "graph_row_ns",
                                           "graph_row_reads",
                                           "checkpoint_ns",
                                           "checkpoint_reads"};
    // Fatal, because v[...] below would insert a zero for a missing key. The vector also shows
    // order and repeats, which the map loses.
    ASSERT_EQ(keys, want);
    for (const auto& [k, value] : v) EXPECT_GE(value, 0) << k;
    // 16 DMs at two signs in 63 data chunks are 2016 trials. graph_row_reads comes to 2016 as
    // well, but there the 2 is the pair of clock reads around a row.
    EXPECT_EQ(v["count"], 16 * 2 * 63);
    // A graph row per DM at the sign +1 trial of every data chunk.
    EXPECT_EQ(v["graph_row_reads"], 2 * 16 * 63);
    EXPECT_GT(v["graph_row_ns"], 0);
    EXPECT_EQ(v["fast_fold_long_reads"], GetParam().long_reads);
    EXPECT_EQ(v["fast_fold_short_reads"], GetParam().short_reads);
    EXPECT_EQ(v["fast_fold_long_ns"] > 0, GetParam().long_reads > 0);
    EXPECT_EQ(v["fast_fold_short_ns"] > 0, GetParam().short_reads > 0);
    EXPECT_EQ(v["checkpoint_reads"] % 2, 0);
    EXPECT_EQ(v["checkpoint_ns"] > 0, v["checkpoint_reads"] > 0);
    // The separately timed parts have to fit inside cpu_ns; a part counted twice could push the
    // sum over it. read_ns is not in the sum.
    EXPECT_LT(v["fft_ns"] + v["fast_fold_long_ns"] + v["fast_fold_short_ns"] + v["graph_row_ns"] +
                  v["checkpoint_ns"],
              v["cpu_ns"]);
}

// One large chunk gives one long search, hence 2 reads; its four small chunks give four short
// ones, hence 8. A skipped kind must show zero reads and zero time.
INSTANTIATE_TEST_SUITE_P(Folds, ProbeRunTest,
                         ::testing::Values(probe_case{"", 2, 2 * 4},
                                           probe_case{"-skipffa_long -skipffa_short", 0, 0},
                                           probe_case{"-skipffa_short", 2, 0}));

}  // namespace
