// The progress fraction for every phase of the search.
#include <cmath>

#include "cv_progress.h"
#include "science_fixture.h"

namespace {

// The constructed defaults: DM 1 .. 15000 in large chunks of 128 (N = 118
// chunks, L = 7: A = 0.4, B = 0.1), small chunks of 8, fft_len 32768.
class ProgressTest : public ScienceTest {
protected:
    void SetUp() override {
        ScienceTest::SetUp();
        st().fold_buf_size_long = 262144;
        st().code_segment = SEG_DEDISPERSE;
    }
    void at_large_chunk(int k) { st().dm_chunk_large_now = st().dm_low + k * st().dm_chunk_large; }
};

TEST_F(ProgressTest, FreshStartIsZero) {
    progress_update(0);
    EXPECT_EQ(st().frac_done, 0.0);
}

TEST_F(ProgressTest, DedispersionPositionWithinTheSmallChunkShare) {
    const int h = 32768 / 8;
    at_large_chunk(3);
    st().dm_chunk_small_now = 2 * 8;
    st().data_chunk_now = 10 * h;
    st().dm_now = 3;
    st().dm_sign = -1;
    progress_update(4);
    const double w = (10 + (3 + 0.5 + 0.5 * 4 / 10.0) / 8) / (8388608 / h - 1);
    EXPECT_DOUBLE_EQ(st().frac_done, (3 + 0.5 * (2 + 0.8 * w) / 16) / 118);
}

TEST_F(ProgressTest, FoldingAndThresholdStagesOfTheDefaults) {
    struct Case {
        int segment, k, nfb;
        double expect;
    };
    const Case cases[] = {
        {SEG_LONG_FOLD, 5, 0, (5 + 1 - 0.4) / 118},     // entering the long folding stage
        {SEG_LONG_FOLD, 117, 0, (117 + 1 - 0.4) / 118},
        {SEG_LONG_TABLE, 0, 0, 0.5 / 118},               // after 1 - A - B
        {SEG_LONG_TABLE, 0, 262144, 0.6 / 118},          // B more at the end of the table
        {SEG_SHORT_TABLE, 2, 0, (2 + 0.5 * 0.8 / 16) / 118},
        {SEG_SHORT_FOLD, 2, 0, (2 + 0.5 * 0.8 / 16) / 118},
    };
    for (const Case& c : cases) {
        st().code_segment = c.segment;
        at_large_chunk(c.k);
        st().nfb = c.nfb;
        st().num_sub_buffers = 1;
        st().sub_buffer = 0;
        st().freq = st().min_freq;  // u = 0
        progress_update(0);
        EXPECT_DOUBLE_EQ(st().frac_done, c.expect) << "segment " << c.segment << " k " << c.k;
    }
}

TEST_F(ProgressTest, SubBufferProgressInSinglePrecisionLog) {
    st().code_segment = SEG_LONG_FOLD;
    st().num_sub_buffers = 2;
    st().sub_buffer = 1;
    st().freq = 2.5f * 137.0f;
    progress_update(0);
    const double t = double(logf(2.5f)) / log(2.0);
    EXPECT_DOUBLE_EQ(st().frac_done, (0 + 0.6 + 0.4 * (t + 1) / 2) / 118);
}

TEST_F(ProgressTest, WideChunksUseTheLastShares) {
    st().dm_chunk_large = 2048;  // L = 11
    st().dm_hi = 15000;          // N = 8
    st().code_segment = SEG_LONG_FOLD;
    at_large_chunk(2);
    st().num_sub_buffers = 1;
    st().freq = st().min_freq;
    progress_update(0);
    EXPECT_DOUBLE_EQ(st().frac_done, (2 + 0.95) / 8);
}

// Values a fast folding search has not set yet, or a damaged record, keep
// the fraction finite and within 0..1.
TEST_F(ProgressTest, UnsetOrOddValuesStayWithinZeroAndOne) {
    struct Case {
        int dcl, dcs, max_coadd, num_sub, size_long;
        float min_freq, freq;
        int chunk_now;
    };
    const Case cases[] = {
        {4096, 8, 12, 0, 262144, 0, 0, 1},      // no share entry, no sub-buffers
        {128, 8, 10, 0, 262144, 137, 200, 1},   // num_sub_buffers 0
        {128, 8, 10, 1, 262144, 0, 200, 1},     // min_freq 0
        {128, 8, 10, 1, 262144, 137, 1e30f, 1},  // far past the last frequency
        {128, 0, 0, 1, 0, 137, 137, 1},         // zero sizes
        {128, 8, 10, 1, 262144, 137, 137, 20000},  // beyond the last chunk
        {128, 8, 10, 1, 262144, 137, 137, -5000},  // before the first
    };
    for (const Case& c : cases) {
        for (int seg = SEG_LONG_FOLD; seg <= SEG_DEDISPERSE; ++seg) {
            st().dm_chunk_large = c.dcl;
            st().dm_chunk_small = c.dcs;
            st().max_coadd = c.max_coadd;
            st().num_sub_buffers = c.num_sub;
            st().fold_buf_size_long = c.size_long;
            st().nfb = 262145;
            st().min_freq = c.min_freq;
            st().freq = c.freq;
            st().dm_chunk_large_now = c.chunk_now;
            st().code_segment = seg;
            progress_update(9);
            EXPECT_TRUE(std::isfinite(st().frac_done)) << c.dcl << " seg " << seg;
            EXPECT_GE(st().frac_done, 0.0) << c.dcl << " seg " << seg;
            EXPECT_LE(st().frac_done, 1.0) << c.dcl << " seg " << seg;
        }
    }
}

}  // namespace

namespace {

// The line a run by hand shows after each large DM chunk: the time left is
// this run's pace applied to what is left, also after a resume.
TEST(ProgressLine, FractionElapsedAndTimeLeft) {
    struct Case {
        double fraction, started;
        long elapsed;
        const char* line;
    } cases[] = {
        {0.5, 0.0, 10, "Progress: 50.0% done, 0:00:10 elapsed, about 0:00:10 left\n"},
        {0.25, 0.0, 3725, "Progress: 25.0% done, 1:02:05 elapsed, about 3:06:15 left\n"},
        {0.75, 0.5, 60, "Progress: 75.0% done, 0:01:00 elapsed, about 0:01:00 left\n"},  // resumed at half
        {0.5, 0.5, 5, "Progress: 50.0% done, 0:00:05 elapsed, time left unknown\n"},
        {1.0, 0.0, 0, "Progress: 100.0% done, 0:00:00 elapsed, finishing\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(progress_line(c.fraction, c.started, c.elapsed), c.line);
}

}  // namespace
