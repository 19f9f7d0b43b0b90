// State record construction, shared record construction, readable print, Timer.
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cv_statefile.h"
#include "cv_shmem.h"
#include "cv_state.h"
#include "cv_timer.h"
#include "cv_test_util.h"

namespace {

// Reads a value by byte offset instead of by member name, so a field that moves is noticed.
// Copying the bytes works at any alignment. The caller must keep offset plus the size of T inside
// the object.
template <class T>
T at(const void* base, size_t offset) {
    T v;
    memcpy(&v, static_cast<const char*>(base) + offset, sizeof v);
    return v;
}

TEST(StateConstruction, DefaultsOnZeroedRecord) {
    // The record is zeroed first because construct_state sets only the fields whose default is not
    // zero and relies on the rest being clear.
    state_t st{};
    construct_state(st);
    EXPECT_EQ(st.datasize, 8388608);
    EXPECT_EQ(st.dm_low, 1);
    EXPECT_EQ(st.dm_hi, 15000);
    EXPECT_EQ(st.dm_chunk_large, 128);
    EXPECT_EQ(st.dm_chunk_small, 8);
    EXPECT_EQ(st.fft_len, 32768);
    EXPECT_EQ(st.max_coadd, 10);
    EXPECT_EQ(st.dm_chunk_large_now, 1);
    EXPECT_EQ(st.dm_sign, 1);
    EXPECT_EQ(st.min_freq, 137.0f);

    // Ten entries match max_coadd, the number of levels that receive defaults; the arrays
    // themselves run on to MAX_COADD_LEVELS.
    const float table[10] = {21.5f,      24.74865f,  30.015163f, 38.773586f, 53.662643f,
                             79.565605f, 125.71365f, 209.8538f,  366.44672f, 662.9387f};
    for (int s = 0; s < MAX_COADD_LEVELS; s++) {
        SCOPED_TRACE(s);
        const best_pulse_t& bp = st.best_pulses[s];
        if (s < 10) {
            // The record keeps the float widened to double, with the float's rounding still in it:
            // 125.71365f prints as 125.713654.
            EXPECT_EQ(st.thresh[s], static_cast<double>(table[s]));
            // Minus infinity lies below every finite power, which zero would not guarantee.
            EXPECT_TRUE(std::isinf(bp.peak_power) && bp.peak_power < 0);
            EXPECT_EQ(bp.period, -1.0);
            EXPECT_EQ(bp.num_std_devs, -100.0);
        } else {
            // Levels beyond max_coadd keep the zeros of the fresh record.
            EXPECT_EQ(st.thresh[s], 0.0);
            EXPECT_EQ(bp.peak_power, 0.0);
            EXPECT_EQ(bp.period, 0.0);
            EXPECT_EQ(bp.num_std_devs, 0.0);
        }
        EXPECT_EQ(bp.ffa_scale, 0);
        EXPECT_EQ(bp.time_series_len, 0);
    }
    // The default table reaches further than the record uses: level 10 has a value here although
    // thresh[10] above stays zero.
    EXPECT_EQ(default_thresholds[10], 1232.2705f);

    // Everything else stays zero; compare against a record with just the
    // defaults above cleared back.
    state_t rest = st;
    rest.datasize = rest.dm_low = rest.dm_hi = rest.dm_chunk_large = rest.dm_chunk_small = 0;
    rest.fft_len = rest.max_coadd = rest.dm_chunk_large_now = rest.dm_sign = 0;
    rest.min_freq = 0;
    for (int s = 0; s < 10; s++) {
        rest.thresh[s] = 0;
        rest.best_pulses[s].peak_power = rest.best_pulses[s].period = 0;
        rest.best_pulses[s].num_std_devs = 0;
    }
    state_t zero{};
    // Comparing raw bytes also catches a changed field that this test does not name, including any
    // padding. A new nonzero default must therefore be cleared in the copy above.
    EXPECT_EQ(memcmp(&rest, &zero, sizeof zero), 0);
}

TEST(SharedRecord, ConstructionWritesOnlyItsFields) {
    // A segment that a viewer kept alive holds old bytes everywhere.
    auto shm = std::make_unique<cv_shmem>();
    // make_unique hands back zeroed memory, in which a field that construct_shmem forgot to clear
    // would look correct. The fill makes every unwritten byte recognizable.
    memset(shm.get(), 0x5a, sizeof *shm);
    construct_shmem(*shm);
    const void* b = shm.get();

    // The fixed offsets pin the layout shared between processes. The state begins at 16 and is
    // 2832 bytes long, so it ends at 2848, where the next checked value begins.
    EXPECT_EQ(at<int32_t>(b, 4), 4);
    EXPECT_EQ(at<int32_t>(b, 8), 0);
    EXPECT_EQ(at<double>(b, 2848), 0.0);
    EXPECT_EQ(at<int32_t>(b, 3968), 0);
    for (int i = 0; i < 80; i++) EXPECT_EQ(at<char>(b, 2864 + i), 0) << i;

    // The state at 16 is a freshly constructed record, old bytes and all gone.
    state_t want{};
    // Zeroed before construction, so the byte comparison requires construct_shmem to clear the
    // embedded record as well as set its defaults.
    construct_state(want);
    EXPECT_EQ(memcmp(static_cast<const char*>(b) + 16, &want, sizeof want), 0);

    // Untouched: words 0 and 12, cpu_time, the snapshot samples, graph_data.
    const unsigned char old = 0x5a;
    // Checks the half-open range from "from" up to but not including "to", so neighbouring ranges
    // can share a boundary.
    auto untouched = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; i++) {
            if (static_cast<const unsigned char*>(b)[i] != old) return false;
        }
        return true;
    };
    EXPECT_TRUE(untouched(0, 4));
    EXPECT_TRUE(untouched(12, 16));
    EXPECT_TRUE(untouched(2856, 2864));
    // The 80 cleared bytes from 2864 end at 2944, where this range starts. Together with the
    // fields checked above, the untouched ranges cover the record from its first byte to its last.
    EXPECT_TRUE(untouched(2944, 3968));
    EXPECT_TRUE(untouched(3972, sizeof(cv_shmem)));
}

TEST(StatePrint, ExactLines) {
    state_t st{};
    construct_state(st);
    // A 64-character receiver name has no terminator; wuname follows it.
    memset(st.recvname, 'R', sizeof st.recvname);
    strcpy(st.wuname, "wu_01");
    st.high_pass = 0.5f;
    // Index 14 is the last threshold printed. It lies beyond max_coadd, so a nonzero value there
    // shows that printing covers the whole array and not just the levels in use.
    st.thresh[14] = 7.25;
    st.ra1 = 12.5;
    st.dm_sign = -1;
    st.freq = 3.0f;
    st.frac_done = 0.125;
    st.result_count_rep = 3;
    // Printed as a plain number, so the expected text below holds 4 and changes if the enumeration
    // is renumbered.
    st.code_segment = SEG_DEDISPERSE;

    ::testing::internal::CaptureStderr();
    print(st);
    std::string text = ::testing::internal::GetCapturedStderr();

    std::string want = "\n*****************state file ********************\n";
    want += "char recvname[64]: " + std::string(64, 'R') + "\n";
    want +=
        "char wuname[64]: wu_01\n"
        "int datasize: 8388608\nint dm_low: 1\nint dm_hi: 15000\nint dm_chunk_large: 128\n"
        "int dm_chunk_small: 8\nint fft_len: 32768\n"
        "float high_pass: 0.500000\nfloat ffa_threshold: 0.000000\n"
        "int max_coadd: 10\nint fold_buf_size_short: 0\nint fold_buf_size_long: 0\n"
        "int fold_buf_bytes_short: 0\nint fold_level_large: 0\nint fold_level_small: 0\n"
        "double thresh[0] = 21.500000\ndouble thresh[1] = 24.748650\n"
        "double thresh[2] = 30.015163\ndouble thresh[3] = 38.773586\n"
        "double thresh[4] = 53.662643\ndouble thresh[5] = 79.565605\n"
        "double thresh[6] = 125.713654\ndouble thresh[7] = 209.853806\n"
        "double thresh[8] = 366.446716\ndouble thresh[9] = 662.938721\n"
        "double thresh[10] = 0.000000\ndouble thresh[11] = 0.000000\n"
        "double thresh[12] = 0.000000\ndouble thresh[13] = 0.000000\n"
        "double thresh[14] = 7.250000\n"
        "double ra0: 0.000000\ndouble ra1: 12.500000\ndouble dec0: 0.000000\n"
        "double dec1: 0.000000\ndouble jd0: 0.000000\ndouble jd1: 0.000000\n"
        "int data_chunk_now: 0\nint dm_chunk_large_now: 1\nint dm_chunk_small_now: 0\n"
        "int dm_now: 0\nint dm_sign: -1\nint num_sub_buffers: 0\nint sub_buffer: 0\n"
        "float freq: 3.000000\nfloat min_freq: 137.000000\nint nfb: 0\n"
        "int fold_buf_loc_short: 0\nint fold_buf_loc_long: 0\n"
        "double frac_done: 0.125000\ndouble pulse_jd: 0.000000\n"
        "int result_count_single: 0\nint result_count_rep: 3\n"
        "enum code_segment: 4\n"
        "\n********************************************\n";
    // The whole text is compared, which fixes field order, labels and the six decimals. A field
    // added to print needs its line in the expected text as well.
    EXPECT_EQ(text, want);
}

TEST(TimerTest, StartsAndResetsAtZero) {
    Timer t;
    EXPECT_EQ(t.ticks(), 0);
    EXPECT_EQ(t.seconds(), 0);
    t.start();
    t.stop();
    // Only a lower bound is possible, since the interval may be shorter than one tick.
    EXPECT_GE(t.ticks(), 0);
    EXPECT_GE(t.seconds(), 0);
    t.reset();
    EXPECT_EQ(t.ticks(), 0);
    EXPECT_EQ(t.seconds(), 0);
    // Time since the reset is counted without start being called again.
    EXPECT_GE(t.since_reset(), 0);
}

TEST(TimerTest, PrintSinceStartFormatAndKeepsRunning) {
    Timer t;
    t.start();
    ::testing::internal::CaptureStdout();
    // The timer has been running for a moment only, so the pattern fixes days, hours and minutes
    // at 0 and leaves just the seconds open.
    t.print_since_start();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(::testing::internal::RE::FullMatch(
        out, "Time since start: 0 days, 0 hours, 0 minutes, [0-9]+ seconds\n"))
        << out;
    // print_since_start stopped and restarted: a second stop adds one more
    // interval, so the totals never go backwards.
    int ticks = t.ticks();
    t.stop();
    EXPECT_GE(t.ticks(), ticks);
}

// A work unit header carries the default thresholds as the table writes
// them: the double of that text, which rounds back to the float.
TEST(DefaultThresholds, AsWrittenRoundsBackToTheFloat) {
    // Compared with the double literal, not the widened float: 24.74865 and 24.74865f differ once
    // both are doubles.
    EXPECT_EQ(default_threshold_as_written(1), 24.74865);
    EXPECT_EQ(default_threshold_as_written(7), 209.8538);
    EXPECT_EQ(default_threshold_as_written(10), 1232.2705);
    for (int s = 0; s < DEFAULT_THRESHOLD_LEVELS; s++)
        EXPECT_EQ(static_cast<float>(default_threshold_as_written(s)), default_thresholds[s]) << s;
    // An index just outside either end of the table gives 0.0, so callers can tell a missing level
    // from a real threshold.
    EXPECT_EQ(default_threshold_as_written(-1), 0.0);
    EXPECT_EQ(default_threshold_as_written(DEFAULT_THRESHOLD_LEVELS), 0.0);
}

}  // namespace
