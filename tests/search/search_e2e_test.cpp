// The search client on small maker work units: injected pulses and trains
// come back where they were put, noise stays quiet, and the selections and
// limits end runs the way they should.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "search_fixture.h"

namespace {

using stest::found_signal;

// Maker defaults: datasize 32768 bytes, fft_len 4096, DM 256 .. 272 in one
// large chunk of 16 with small chunks of 4, 8 coadd levels.
class SearchRun : public ::testing::Test {
protected:
    int corvane(const std::string& args = "") {
        return stest::run(stest::bin("corvane") + " -standalone " + args + " >stdout.txt 2>&1");
    }
    std::string err() { return stest::read_file("stderr.txt"); }
    std::string out() { return stest::read_file("pulse.out"); }
    void expect_finished() {
        EXPECT_TRUE(stest::is_complete(out())) << err();
        EXPECT_FALSE(stest::exists("cv_state.dat"));
        EXPECT_FALSE(stest::exists("fold.dat"));
    }
    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
        return n;
    }
    stest::TempDir dir_;
};

// A two-sample pulse is matched by coadd level 1: there the DM that
// refocuses it stands out, while single samples also light up at nearby
// DMs that spread it less evenly.
TEST_F(SearchRun, DispersedPulseComesBackAtItsDmAndSign) {
    struct Case {
        int dm, sign;
    } cases[] = {{258, 1}, {263, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dm * c.sign);
        const int pos = 70000;
        stest::make_wu("--seed 4 --pulse dm=" + std::to_string(c.dm) + ",sign=" + std::to_string(c.sign) +
                       ",pos=" + std::to_string(pos) + ",width=2,amp=20");
        ASSERT_EQ(corvane("-skipffa_long -skipffa_short -pulse_limit_single0"), 0) << err();
        expect_finished();
        const std::vector<found_signal> pulses = stest::signals_in(out(), "pulses");
        const found_signal* hit = nullptr;
        for (const found_signal& s : pulses)
            if (s.period == 0 && s.scale == 1 && std::abs(s.peak_bin - pos) <= 2 &&
                (!hit || s.peak_power > hit->peak_power))
                hit = &s;
        ASSERT_NE(hit, nullptr) << out();
        EXPECT_EQ(hit->dm, c.dm * c.sign);
        EXPECT_EQ(hit->peak_bin, pos);
        EXPECT_GT(hit->peak_power, 60.0);
        std::remove("pulse.out");
        std::remove("stderr.txt");
    }
}

TEST_F(SearchRun, PulseTrainAtTheFoldedDmIsFoundWithItsPeriod) {
    // 400 complex samples: 100 samples of the short buffer (level 2) and 25
    // of the long one (level 4).
    stest::make_wu("--seed 5 --train dm=256,sign=1,period=400,width=16,amp=1");
    ASSERT_EQ(corvane("-pulse_limit_rep0"), 0) << err();
    expect_finished();
    bool short_found = false, long_found = false;
    for (const found_signal& s : stest::signals_in(out(), "pulses")) {
        if (s.period == 0) continue;
        if (s.scale == 2 && std::abs(s.period - 100.0) < 1.0) short_found = true;
        if (s.scale == 4 && std::abs(s.period - 25.0) < 0.25) long_found = true;
    }
    EXPECT_TRUE(short_found) << out();
    EXPECT_TRUE(long_found) << out();
}

TEST_F(SearchRun, NoiseGivesNoLevelZeroPulse) {
    stest::make_wu("--seed 6");
    ASSERT_EQ(corvane("-skipffa_long -skipffa_short"), 0) << err();
    expect_finished();
    for (const found_signal& s : stest::signals_in(out(), "pulses")) EXPECT_NE(s.scale, 0);
    EXPECT_EQ(stest::signals_in(out(), "best_pulses").size(), 8u);
}

// The debug and calibration files are extras: one that cannot be opened is
// reported and the search still finishes with its result.
TEST_F(SearchRun, DebugFilesThatCannotBeOpenedAreReportedAndTheRunFinishes) {
    // One small chunk: BOINC's open retries for seconds after each failure.
    stest::make_wu("--seed 6 --dm-low 256 --dm-high 260 --dm-chunk-large 4 --dm-chunk-small 4");
    for (const char* name : {"best_file.txt", "pulses_per_fold_power_file.txt",
                             "pulses_per_dm_file.txt", "max_thresh_x_for_dm_chunk_4"})
        ASSERT_EQ(mkdir(name, 0755), 0) << name;
    ASSERT_EQ(corvane("-print_best -pulsegraphs -write_lcgf_short -skipffa_long"), 0) << err();
    expect_finished();
    const std::string e = err();
    EXPECT_NE(e.find("Warning: cannot open best_file.txt ("), std::string::npos) << e;
    EXPECT_NE(e.find("); carrying on without it.\n"), std::string::npos) << e;
    EXPECT_NE(e.find("Warning: cannot open pulses_per_fold_power_file.txt ("), std::string::npos) << e;
    EXPECT_NE(e.find("Warning: cannot open pulses_per_dm_file.txt ("), std::string::npos) << e;
    EXPECT_NE(e.find("In cv_fold: cannot open max_thresh_x_for_dm_chunk_4 ("), std::string::npos) << e;
    EXPECT_NE(e.find("); its statistics are not written.\n"), std::string::npos) << e;
}

TEST_F(SearchRun, NoCoaddLevelsLeaveTheFoldBuffersEmpty) {
    stest::make_wu("--max-coadd 0 --dm-chunk-large 1 --dm-chunk-small 1 --dm-low 256 --dm-high 258");
    // The fill warnings come whether or not the searches run.
    ASSERT_EQ(corvane("-skipffa_long -skipffa_short"), 0) << err();
    expect_finished();
    EXPECT_EQ(count(err(), "Short fold buffer didn't fill up (lol=0, size="), 2);
    EXPECT_EQ(count(err(), "Long fold buffer didn't fill up (lol=0, size="), 2);
    EXPECT_TRUE(stest::signals_in(out(), "pulses").empty());
    EXPECT_TRUE(stest::signals_in(out(), "best_pulses").empty());
}

TEST_F(SearchRun, DataByteLimitZeroSkipsEveryChunk) {
    stest::make_wu("--seed 7 --pulse dm=258,sign=1,amp=4");
    ASSERT_EQ(corvane("-data_byte_limit0"), 0) << err();
    expect_finished();
    EXPECT_EQ(count(err(), "Short fold buffer didn't fill up (lol=0, size=16384)."), 4);
    EXPECT_EQ(count(err(), "Long fold buffer didn't fill up (lol=0, size=8192)."), 1);
    EXPECT_TRUE(stest::signals_in(out(), "pulses").empty());
}

TEST_F(SearchRun, LargeChunkSelectionThatIsNoChunkStart) {
    stest::make_wu("--seed 8 --dm-high 300");
    ASSERT_EQ(corvane("-dm_chunk_large257"), 0) << err();
    expect_finished();
    const std::string e = err();
    EXPECT_EQ(count(e, "In cv_client_main: in mainloop(): at dm_chunk_large "), 3);
    EXPECT_NE(e.find("at dm_chunk_large 288\n"), std::string::npos);
    // No chunk searched: no progress line either.
    EXPECT_EQ(stest::read_file("stdout.txt"), "");
    EXPECT_EQ(count(e, "fold buffer didn't fill up"), 0);
    EXPECT_TRUE(stest::signals_in(out(), "pulses").empty());
}

TEST_F(SearchRun, BothPulseLimitsEndTheRunEarly) {
    stest::make_wu("--seed 9 --pulse dm=256,sign=1,pos=70000,width=2,amp=20 --train dm=256,sign=1,period=400,amp=1");
    ASSERT_EQ(corvane("-pulse_limit_single1 -pulse_limit_rep1"), 0) << err();
    expect_finished();
    EXPECT_NE(err().find("Found 1 single pulses and 1 repeating pulses, exiting.\n"), std::string::npos);
    EXPECT_NE(stest::read_file("stdout.txt").find("Found 1 single pulses and 1 repeating pulses, exiting.\n"),
              std::string::npos);
    auto pulses = stest::signals_in(out(), "pulses");
    ASSERT_EQ(pulses.size(), 2u);
    EXPECT_EQ(pulses[0].period, 0.0);
    EXPECT_NE(pulses[1].period, 0.0);
}

TEST_F(SearchRun, SingleLimitAloneNeverEndsTheRun) {
    stest::make_wu("--seed 10 --threshold 0=3");
    ASSERT_EQ(corvane("-pulse_limit_single2 -pulse_limit_rep0 -skipffa_long -skipffa_short"), 0) << err();
    expect_finished();
    EXPECT_EQ(err().find("exiting"), std::string::npos);
    int singles = 0;
    for (const found_signal& s : stest::signals_in(out(), "pulses")) singles += s.period == 0;
    EXPECT_EQ(singles, 2);
}

}  // namespace
