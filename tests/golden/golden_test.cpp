// The search's results, byte for byte. A fixed work unit (made by cv_mkwu
// with a fixed seed: noise, dispersed pulses of both signs and a pulse train)
// run with fixed options must give exactly the checked-in expected_pulse.out,
// so a faster kernel that changes a single rounding shows up here. After a
// deliberate change of the results, regenerate the file with
//   CV_GOLDEN_UPDATE=1 ctest -R Golden
// and say in the commit why the results changed.
//
// FFTW_MEASURE picks among transforms that round differently, by timing;
// the checked-in wisdom.dat (written by the run that made the expected
// file) pins the plans so the comparison does not depend on the machine's
// load. On a machine whose FFTW cannot use that wisdom (other version or
// instruction set) the plans, and so the last digits, may differ.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cv_test_util.h"

namespace {

namespace fs = std::filesystem;

const std::string bin_dir = CV_BIN_DIR;
const fs::path golden_dir = fs::path(CV_SOURCE_DIR) / "tests/golden";
const fs::path expected_file = golden_dir / "expected_pulse.out";
const fs::path wisdom_file = golden_dir / "wisdom.dat";

// The work unit: the maker's small geometry, spelt out so a change of the
// maker's defaults cannot change it; high-pass on; thresholds low enough
// that noise and the injected signals give single and repeating pulses.
const std::vector<std::string> mkwu_args = {
    "--out", "in.dat", "--seed", "20261222", "--name", "golden",
    "--fft-len", "4096", "--datasize", "32768",
    "--dm-low", "256", "--dm-high", "272", "--dm-chunk-large", "16", "--dm-chunk-small", "4",
    "--max-coadd", "8", "--fold-buf-bytes-short", "16384", "--high-pass", "2000",
    "--ra0", "23.5", "--ra1", "0.5", "--dec0", "12.25", "--dec1", "12.5",
    "--jd0", "2461000.5", "--jd1", "2461000.5000152",
    "--threshold", "0=14", "--threshold", "1=17", "--threshold", "2=21",
    "--pulse", "dm=262,sign=1,pos=20000,width=16,amp=3",
    "--pulse", "dm=266,sign=-1,pos=90000,width=32,amp=2",
    "--train", "dm=264,sign=1,period=1500.5,width=24,amp=1,phase=300",
};

// The search: no pulse limit, so the whole range is searched.
const std::vector<std::string> corvane_args = {
    "-standalone", "-pulse_limit_single0", "-pulse_limit_rep0",
};

std::string read_file(const fs::path& p) { return cvtest::read_file(p.string()); }

int run(const std::string& program, const std::vector<std::string>& args, const char* out) {
    return cvtest::run_program(program, args, out);
}

// Line number and both texts of the first line that differs.
std::string first_difference(const std::string& a, const std::string& b) {
    std::istringstream sa(a), sb(b);
    std::string la, lb;
    for (int line = 1;; line++) {
        bool ga = static_cast<bool>(std::getline(sa, la));
        bool gb = static_cast<bool>(std::getline(sb, lb));
        if (!ga && !gb) return "files differ only in the last line end";
        if (!ga || !gb || la != lb)
            return "line " + std::to_string(line) + ": expected \"" + (ga ? la : "<end>") +
                   "\", got \"" + (gb ? lb : "<end>") + "\"";
    }
}

class GoldenTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cv_golden.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        old_ = fs::current_path();
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(old_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

private:
    fs::path dir_, old_;
};

TEST_F(GoldenTest, FixedWorkUnitGivesTheCheckedInResultFile) {
    if (!fs::exists(bin_dir + "/cv_mkwu")) GTEST_SKIP() << "cv_mkwu is not built";
    ASSERT_EQ(run(bin_dir + "/cv_mkwu", mkwu_args, "mkwu.txt"), 0) << read_file("mkwu.txt");
    if (fs::exists(wisdom_file)) fs::copy_file(wisdom_file, "wisdom.dat");
    ASSERT_EQ(run(bin_dir + "/corvane", corvane_args, "stdout.txt"), 0) << read_file("stderr.txt");
    const std::string got = read_file("pulse.out");
    ASSERT_NE(got.find("</corvane_output>\n"), std::string::npos) << "pulse.out is not finished";
    // The run must not leave its checkpoint files behind.
    EXPECT_FALSE(fs::exists("cv_state.dat"));
    EXPECT_FALSE(fs::exists("fold.dat"));

    const char* update = getenv("CV_GOLDEN_UPDATE");
    if (update && std::string(update) == "1") {
        std::ofstream(expected_file, std::ios::binary) << got;
        if (!fs::exists(wisdom_file)) fs::copy_file("wisdom.dat", wisdom_file);
        GTEST_SKIP() << "wrote " << expected_file;
    }
    ASSERT_TRUE(fs::exists(expected_file)) << expected_file << " is missing";
    const std::string want = read_file(expected_file);
    // The file must hold both kinds of detection, or it checks too little.
    EXPECT_NE(want.find("<ffa_scale>1</ffa_scale>"), std::string::npos);
    EXPECT_NE(want.find("<dm>-"), std::string::npos);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << first_difference(want, got);
}

// make bench's mode of the search: a bare transform after every DM trial,
// timed, with the same result bytes and one transform per trial counted.
TEST_F(GoldenTest, TimedTransformsBetweenTrialsLeaveTheResultAlone) {
    if (!fs::exists(bin_dir + "/cv_mkwu")) GTEST_SKIP() << "cv_mkwu is not built";
    if (!fs::exists(expected_file) || !fs::exists(wisdom_file)) GTEST_SKIP() << "no golden files";
    ASSERT_EQ(run(bin_dir + "/cv_mkwu", mkwu_args, "mkwu.txt"), 0) << read_file("mkwu.txt");
    fs::copy_file(wisdom_file, "wisdom.dat");
    setenv("CORVANE_FFT_PROBE", "1", 1);
    const int rc = run(bin_dir + "/corvane", corvane_args, "stdout.txt");
    unsetenv("CORVANE_FFT_PROBE");
    ASSERT_EQ(rc, 0) << read_file("stderr.txt");
    EXPECT_TRUE(read_file("pulse.out") == read_file(expected_file));
    std::istringstream probe(read_file("fft_probe.txt"));
    std::string key;
    long long count = -1, fft_ns = -1, read_ns = -1, cpu_ns = -1;
    probe >> key >> count >> key >> fft_ns >> key >> read_ns >> key >> cpu_ns;
    // DMs 256 .. 271 at both signs over the 63 data chunks of 32768 bytes.
    EXPECT_EQ(count, 16 * 2 * 63);
    EXPECT_GT(fft_ns, 0);
    EXPECT_GE(read_ns, 0);
    EXPECT_GT(cpu_ns, fft_ns);
}

}  // namespace
