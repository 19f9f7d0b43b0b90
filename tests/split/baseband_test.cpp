// Round trips with the baseband package, a GUPPI reader and writer written
// independently of this project: it reads cv_mkwu's recordings as cv_mkwu
// meant them (samples, rate, start, the time of every block), and its own
// recordings of the same samples split into the same work units, in which the
// search finds the pulse.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cv_result_file.h"
#include "cv_test_util.h"
#include "split_fixture.h"

using cvtest::read_file;

namespace {

std::string bin(const std::string& name) { return cvtest::bin_path(name); }
int run(const std::string& cmd) { return cvtest::run_shell(cmd); }

// The script under Debian's python3, which has python3-astropy.
std::string baseband(const std::string& args) {
    // The PYTHONPATH assignment holds for this one command only. Callers append their redirections
    // to the returned string, so args has to come last.
    return std::string("PYTHONPATH='") + CV_BASEBAND_PATH + "' /usr/bin/python3 '" + CV_BASEBAND_SCRIPT + "' " + args;
}

class BasebandTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!cvtest::exists(std::string(CV_BASEBAND_PATH) + "/baseband/__init__.py"))
            GTEST_SKIP() << "the baseband package is not unpacked (../shared/third_party/ is missing)";
        // Asks the same interpreter that baseband() runs; another python3 on the PATH could have
        // different packages.
        if (run("/usr/bin/python3 -c 'import astropy, numpy' 2> /dev/null") != 0)
            GTEST_SKIP() << "python3-astropy or python3-numpy missing (tools/install-deps.sh installs them)";
        // Built only after both skip checks. A skipped test still reaches TearDown, where
        // resetting the empty optional does nothing.
        tmp_.emplace("baseband", cvtest::TempDir::enter_now);
    }
    void TearDown() override { tmp_.reset(); }
    std::optional<cvtest::TempDir> tmp_;
};

struct variant {
    const char* name;
    // Kept as text because it goes to the command line unchanged and its first character tells the
    // sideband.
    const char* chan_bw;
    long long overlap;
    // Block numbers, counted from 0.
    std::vector<long long> drop;
    bool directio;
};

const variant kVariants[] = {
    {"upper sideband", "2.5", 0, {}, false},
    {"lower sideband, overlap", "-2.5", 256, {}, false},
    {"overlap, dropped block, direct I/O", "2.5", 256, {2}, true},
    {"lower sideband, dropped block", "-2.5", 0, {3}, false},
};

// A work unit byte holds 4 samples, so 16384 bytes are 65536 samples per channel: 16 blocks
// without overlap.
constexpr long long kBlockSamples = 4096, kDatasize = 16384;

// Arguments shared by both tests. Without with_drop the recording is complete even for a variant
// that lists drops, so that baseband can leave those blocks out itself.
std::string maker_args(const variant& v, bool with_drop) {
    std::string a = " --nchan 2 --signal-chan 1 --block-samples " + std::to_string(kBlockSamples) + " --datasize " +
                    std::to_string(kDatasize) + " --chan-bw " + v.chan_bw + " --overlap " +
                    std::to_string(v.overlap) + " --jd0 2461000.75 --src-name 'B1937+21, \"test\"'" +
                    " --pulse dm=264,pos=5000,width=16,amp=7";
    if (v.directio) a += " --directio";
    if (with_drop && !v.drop.empty()) {
        a += " --drop-blocks ";
        for (std::size_t i = 0; i < v.drop.size(); i++) a += (i ? "," : "") + std::to_string(v.drop[i]);
    }
    return a;
}

TEST_F(BasebandTest, ReadsTheMakersRecordingsAsTheyWereMeant) {
    for (const variant& v : kVariants) {
        SCOPED_TRACE(v.name);
        ASSERT_EQ(run(bin("cv_mkwu") + " --guppi m.raw" + maker_args(v, true)), 0);
        ASSERT_EQ(run(baseband("read m.raw") + " > read.txt 2> err.txt"), 0) << read_file("err.txt");
        std::istringstream in(read_file("read.txt"));
        std::string word;
        std::vector<long long> offsets;
        // A key the script did not print reads back as an empty string and fails its comparison
        // below.
        std::map<std::string, std::string> seen;
        while (in >> word) {
            if (word == "frame") {
                long long n, off;
                in >> n >> off;
                offsets.push_back(off);
            } else {
                std::string rest;
                // getline keeps the space after the key, which is why the expected values below
                // start with one.
                std::getline(in, rest);
                seen[word] = rest;
            }
        }
        EXPECT_EQ(seen["rate"], " 2500000");
        // 2461000.75 - 2400000.5 is MJD 61000.25, and a quarter of a day is 21600 s.
        EXPECT_EQ(seen["start"], " 61000 21600.000000000");  // JD 2461000.75
        EXPECT_EQ(seen["sideband"], v.chan_bw[0] != '-' ? " +1" : " -1");
        EXPECT_EQ(seen["samples"], " equal");
        EXPECT_EQ(seen["cards"], " standard");  // numbers in the fixed format
        const long long adv = kBlockSamples - v.overlap;
        // Rounds up to cover all samples. With overlap 256 each block advances 3840, and (65536 -
        // 256) / 3840 gives 17 blocks.
        const long long blocks = (kDatasize * 4 - v.overlap + adv - 1) / adv;
        std::vector<long long> want;
        // A dropped block leaves a hole in the offsets and does not shift later ones: without
        // block 2 they run 0, 3840, 11520.
        for (long long b = 0; b < blocks; b++)
            if (std::find(v.drop.begin(), v.drop.end(), b) == v.drop.end()) want.push_back(b * adv);
        EXPECT_EQ(offsets, want);
    }
}

TEST_F(BasebandTest, ItsRecordingsSplitAsTheMakersAndThePulseIsFound) {
    for (const variant& v : kVariants) {
        SCOPED_TRACE(v.name);
        // All variants share one temporary folder, so work units of the previous one would
        // otherwise be compared too.
        cvtest::remove_tree("m");
        cvtest::remove_tree("b");
        ASSERT_EQ(run(bin("cv_mkwu") + " --guppi full.raw" + maker_args(v, false)), 0);
        ASSERT_EQ(run(bin("cv_mkwu") + " --guppi m.raw" + maker_args(v, true)), 0);
        std::string drops;
        for (long long d : v.drop) drops += " --drop " + std::to_string(d);
        ASSERT_EQ(run(baseband("rewrite full.raw b.raw" + drops) + " 2> err.txt"), 0) << read_file("err.txt");
        // Shows that the header is laid out differently from the maker's, also where full.raw was
        // made with --directio.
        const std::string head = read_file("b.raw").substr(0, 2880);
        EXPECT_NE(head.find("HIERARCH"), std::string::npos);
        EXPECT_EQ(head.find("DIRECTIO"), std::string::npos);
        // The same --name for both runs gives equal file names, so the folders can be compared
        // file by file, manifest included.
        const std::string split = " --name rec --datasize 8192 > log.txt 2>&1";
        ASSERT_EQ(run(bin("cv_split") + " m.raw --out m" + split), 0) << read_file("log.txt");
        ASSERT_EQ(run(bin("cv_split") + " b.raw --out b" + split), 0) << read_file("log.txt");
        const std::vector<std::string> files = cvtest::list_dir("m");
        // Two channels, two polarisations and at least two work units each, plus the manifest,
        // make nine or more; an empty split cannot pass.
        ASSERT_GT(files.size(), 8u);
        EXPECT_EQ(cvtest::list_dir("b").size(), files.size());
        for (const std::string& f : files) EXPECT_EQ(read_file("b/" + f), read_file("m/" + f)) << f;
    }
    // The pulse, in channel 1 of the last variant's baseband recording (lower
    // sideband, a block dropped after it).
    ASSERT_EQ(run("mkdir s && cp b/rec_1_0_0.wu s/in.dat && cd s && " + bin("corvane") + " -standalone > out.txt 2>&1"), 0)
        << read_file("s/out.txt");
    result_file rf;
    std::string error;
    ASSERT_TRUE(read_result_file("s/pulse.out", rf, error)) << error;
    bool found = false;
    for (const cv_signal& s : rf.signals)
        if (s.period == 0 && std::abs(std::abs(s.dm) - 264) <= 4 && std::llabs(s.peak_bin - 5000) < 64) found = true;
    EXPECT_TRUE(found) << rf.signals.size() << " signals";
}

}  // namespace
