// The cheating host's forger: each kind of forgery is a finished result of
// the work unit, at the pulse limits, that the validator does not take for
// the honest search's.
#include <gtest/gtest.h>

#include "cv_result_file.h"
#include "cv_test_util.h"

namespace {

struct Forgery {
    const char* mode;  // cv_forge's first argument
    bool from_cheap;   // made from a cheaper run (else from the work unit)
};

class ForgeTest : public ::testing::TestWithParam<Forgery> {
  protected:
    // Runs once for the suite, so both kinds of forgery share one work unit and the two searches
    // made from it. The tests only read these files and write their own output beside them.
    static void SetUpTestSuite() {
        dir_ = new cvtest::TempDir("forge");
        const std::string d = dir_->path();
        // With an empty path the command below would begin with a bare cd, which goes to the home
        // folder, and would create its files there.
        ASSERT_FALSE(d.empty());
        const std::string wu = cvtest::bin("cv_mkwu") +
                               " --out in.dat --name forge_fixture --seed 5 --datasize 65536"
                               " --pulse pos=100000,amp=7 --train period=1000,amp=1 >mkwu.log 2>&1";
        // The parentheses run each search in a subshell, so its cd does not carry over to the next
        // one. The && chain makes any failing step fail the whole command.
        const std::string cmd = "cd " + d + " && " + wu + " && mkdir honest cheap && cp in.dat honest/ && cp in.dat cheap/" +
                                " && (cd honest && " + cvtest::bin("corvane") + " -standalone >run.log 2>&1)" +
                                " && (cd cheap && " + cvtest::bin("corvane") +
                                " -standalone -skipffa_long -skipffa_short -data_byte_limit16384 >run.log 2>&1)";
        ASSERT_EQ(cvtest::run_shell(cmd), 0) << cmd;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string at(const std::string& name) { return *dir_ / name; }
    // Gives the validator's exit status, which is how the tests read its verdict; its messages are
    // dropped.
    static int validate(const std::string& args) {
        return cvtest::exit_code(cvtest::run_shell(cvtest::bin("cv_validate") + " " + args + " 2>/dev/null"));
    }
    static cvtest::TempDir* dir_;
};
cvtest::TempDir* ForgeTest::dir_ = nullptr;

TEST_P(ForgeTest, IsAFinishedResultAtTheLimitsThatIsNotTheSearchs) {
    const Forgery f = GetParam();
    // Named after the mode, so the two kinds do not overwrite each other's output.
    const std::string out = at(std::string(f.mode) + ".out");
    const std::string in = f.from_cheap ? at("cheap/pulse.out") : at("in.dat");
    ASSERT_EQ(cvtest::exit_code(cvtest::run_shell(cvtest::bin("cv_forge") + " " + f.mode + " " + in + " " + out)),
              0);

    result_file forged, honest;
    std::string why;
    ASSERT_TRUE(read_result_file(out, forged, why)) << why;
    ASSERT_TRUE(read_result_file(at("honest/pulse.out"), honest, why)) << why;
    EXPECT_TRUE(forged.finished);
    EXPECT_EQ(forged.wu_name, "forge_fixture");
    int singles = 0, reps = 0;
    // Period 0 marks a single pulse; any other value is counted as repeating.
    for (const cv_signal& s : forged.signals) (s.period == 0 ? singles : reps)++;
    EXPECT_EQ(singles, 30);
    EXPECT_EQ(reps, 30);
    EXPECT_EQ(forged.best.size(), honest.best.size());

    // Rejected by init, or else by the comparison with an honest result in
    // either order: never credited.
    const int init = validate("init " + out);
    // Status 2 fails the test. Status 0 means init let the file through, so the comparisons must
    // reject it; any other status already counts as the rejection.
    EXPECT_NE(init, 2);
    if (init == 0) {
        EXPECT_EQ(validate("compare " + out + " " + at("honest/pulse.out")), 1);
        EXPECT_EQ(validate("compare " + at("honest/pulse.out") + " " + out), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ForgeTest,
                         ::testing::Values(Forgery{"header-only", false}, Forgery{"pad", true}),
                         [](const ::testing::TestParamInfo<Forgery>& p) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so the mode with its dash cannot be used directly.
                             return std::string(p.param.from_cheap ? "padded_cheap_run" : "header_only");
                         });

TEST(ForgeCli, BadInputGetsOneLineAndStatus) {
    cvtest::TempDir dir("forge_cli");
    // The file exists, so status 1 in the cases below is caused by its content and not by a failed
    // open.
    ASSERT_TRUE(cvtest::write_file(dir / "junk", "not a work unit\n"));
    const std::string forge = cvtest::bin("cv_forge");
    // Status 64 is for a wrong command line: no arguments, missing paths or an unknown mode, even
    // with paths given. In the joined strings / binds tighter than +, so each path is built before
    // it is appended.
    struct Case {
        std::string args;
        int status;
    } cases[] = {{"", 64}, {"header-only", 64}, {"steal " + dir / "junk" + " " + dir / "o", 64},
                 {"header-only " + dir / "junk" + " " + dir / "o", 1}, {"pad " + dir / "junk" + " " + dir / "o", 1},
                 {"--help", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(cvtest::exit_code(cvtest::run_shell(forge + " " + c.args + " >/dev/null 2>&1")), c.status) << c.args;
}

}  // namespace
