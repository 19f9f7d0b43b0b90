// The real program on cv_mkwu work units: start-up messages, a rejected
// header, and the files a finished run leaves.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cv_test_util.h"

namespace {

const std::string BIN = CV_BIN_DIR;

class ClientRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access((BIN + "/cv_mkwu").c_str(), X_OK) != 0 ||
            access((BIN + "/corvane").c_str(), X_OK) != 0)
            GTEST_SKIP() << "programs not built";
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
        const std::string cmd = "cd '" + dir_ + "' && '" + BIN + "/corvane' " + args +
                                " > stdout.txt 2> console.txt < /dev/null";
        return cvtest::run_shell(cmd, -1000);
    }
    std::string read(const std::string& name) const { return cvtest::read_file(dir_ + "/" + name); }
    bool exists(const std::string& name) const { return cvtest::exists(dir_ + "/" + name); }
    std::optional<cvtest::TempDir> tmp_;
    std::string dir_;
};

TEST_F(ClientRunTest, RejectedHeaderEndsWithMinusFourBeforeAnyState) {
    make_wu("--dm-chunk-small 6");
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
        std::size_t at = 0;
        for (const char* s : steps) {
            at = stream.find(std::string("In cv_client_main, in Client::init(), ") + s + "\n", at);
            EXPECT_NE(at, std::string::npos) << s;
            if (at == std::string::npos) break;
        }
        EXPECT_EQ(stream.find("reading signal_vector"), std::string::npos);
    }
}

}  // namespace
