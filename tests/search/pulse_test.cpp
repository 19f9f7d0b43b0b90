// Single-pulse scan: windows, positions, thresholds, limits, histograms,
// the viewer snapshot, and the block-skipping scan against the plain one.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "cv_client.h"
#include "cv_kernels.h"
#include "cv_options.h"
#include "cv_pulse.h"
#include "search_fixture.h"

namespace {

// Fixture for tests that feed hand-made series to the scan and read the outcome from the globals
// it writes: the client's signal list, cv_state() and the shared record. SetUp and TearDown keep
// one test's options and signals from reaching the next.
class PulseTest : public ::testing::Test {
protected:
    // The graph peak goes back to 0 because the viewer snapshot moves only for a larger value, so
    // a peak left by an earlier test would hide this one's. The three DM parts add up to the DM
    // the tests expect: 129 + 8 + 3 = 140.
    void SetUp() override {
        saved_opt_ = opt;
        client.signal_vector.clear();
        client.science.pulses().set_graph_peak(0.0);
        state_t& st = cv_state();
        st.datasize = 1 << 20;
        st.jd0 = 2461000.0;
        st.jd1 = 2461000.1;
        st.ra0 = 5.5;
        st.ra1 = 5.6;
        st.dec0 = 22.0;
        st.dec1 = 22.5;
        st.dm_chunk_large_now = 129;
        st.dm_chunk_small_now = 8;
        st.dm_now = 3;
        st.dm_sign = 1;
        client.science.pulses().begin();
    }
    void TearDown() override {
        opt = saved_opt_;
        client.signal_vector.clear();
    }
    // A quiet series of baseline-level samples.
    static std::vector<float> flat(int n, float v = 1.0f) { return std::vector<float>(n, v); }

    // Members are destroyed in reverse order after TearDown has run, so TearDown still finds the
    // shared record in place and the folder goes last.
    stest::TempDir dir_;
    stest::SharedRecord shm_;
    stest::QuietPlatform quiet_;
    cv_options saved_opt_;
};

// The window holds 64 samples and starts 32 before the peak, moved so that it stays inside the
// series: 500 - 32 = 468, while for 997 the start is held at 1000 - 64 = 936. A series shorter
// than 64 is taken whole, as with n = 40.
TEST_F(PulseTest, TimeSeriesWindowPlacement) {
    struct Case {
        int n, i, first;  // first: series index that lands in byte 0
    } cases[] = {{40, 5, 0}, {1000, 10, 0}, {1000, 500, 468}, {1000, 997, 936}, {64, 63, 0}};
    for (const Case& c : cases) {
        const float b = 4.0f;
        std::vector<float> P = flat(c.n, b);
        // Bytes are scaled so that the baseline gives 63 and the peak 255: (value - b) * 192 /
        // (peak - b) + 63. Half the peak's height therefore gives 96 + 63 = 159, and finding it in
        // byte 0 proves where the window starts.
        P[c.i] = b + 4.0f;                  // peak: 255
        if (c.first != c.i) P[c.first] = b + 2.0f;  // half way: 63 + 96
        time_series_window_t w;
        time_series_window(P.data(), c.i, c.n, b, w);
        SCOPED_TRACE(testing::Message() << "n " << c.n << " i " << c.i);
        EXPECT_EQ(w.count, c.n < 64 ? c.n : 64);
        EXPECT_EQ(w.bytes[c.i - c.first], 255);
        if (c.first != c.i) {
            EXPECT_EQ(w.bytes[0], 159);
        }
        for (int k = 0; k < w.count; k++) {
            if (k != 0 && k != c.i - c.first) {
                EXPECT_EQ(w.bytes[k], 63) << k;
            }
        }
    }
}

TEST_F(PulseTest, TimeSeriesWindowClampsAndHandlesPeakOnBaseline) {
    const float b = 2.0f;
    std::vector<float> P = {2.0f, 9.0f, -100.0f, 6.0f, 2.5f};
    time_series_window_t w;
    // The sample at index 3 sets the scale, not the largest one: d = 6 - 2 = 4. The 9 before it
    // would come to 7 * 192 / 4 + 63 = 399 and is held at 255.
    time_series_window(P.data(), 3, 5, b, w);  // d = 4
    EXPECT_EQ(w.count, 5);
    EXPECT_EQ(w.bytes[0], 63);
    EXPECT_EQ(w.bytes[1], 255);  // above the peak
    EXPECT_EQ(w.bytes[2], 0);    // far below the baseline
    EXPECT_EQ(w.bytes[3], 255);
    EXPECT_EQ(w.bytes[4], 87);   // 0.5 * 192 / 4 + 63

    // Peak equal to the baseline: no division, baseline stays 63.
    P = {2.0f, 3.0f, 1.0f, 2.0f};
    // With d = 0 there is no scale left, so a sample above the baseline gives 255, one below it 0,
    // and one equal to it, the peak itself included, 63.
    time_series_window(P.data(), 0, 4, b, w);
    EXPECT_EQ(w.count, 4);
    EXPECT_EQ(w.bytes[0], 63);
    EXPECT_EQ(w.bytes[1], 255);
    EXPECT_EQ(w.bytes[2], 0);
    EXPECT_EQ(w.bytes[3], 63);
}

// Right ascension is interpolated between jd0 and jd1 along the short way round the 24-hour
// circle. From 23.5 to 0.5 is a step of one hour forward, not 23 back.
TEST_F(PulseTest, RightAscensionAcrossZeroHours) {
    state_t st{};
    st.jd0 = 100.0;
    st.jd1 = 101.0;
    st.ra0 = 23.5;
    st.ra1 = 0.5;
    // Exactly 24.0 is left as it is; the wrap shows only past it, where 23.5 + 0.75 = 24.25
    // becomes 0.25.
    EXPECT_DOUBLE_EQ(ra_at(st, 100.5), 24.0);
    EXPECT_DOUBLE_EQ(ra_at(st, 100.25), 23.75);
    EXPECT_DOUBLE_EQ(ra_at(st, 100.75), 0.25);
    st.ra0 = 0.5;
    st.ra1 = 23.5;  // crossing the other way
    EXPECT_DOUBLE_EQ(ra_at(st, 100.25), 0.25);
    // Going down from 0.5, three quarters of the hour lead to -0.25, which wraps to 23.75.
    EXPECT_DOUBLE_EQ(ra_at(st, 100.75), 23.75);
    st.ra0 = 5.0;
    st.ra1 = 6.0;
    EXPECT_DOUBLE_EQ(ra_at(st, 100.5), 5.5);
}

TEST_F(PulseTest, SignalFieldsInFirstAndLaterChunk) {
    state_t& st = cv_state();
    std::vector<float> P = flat(1024);
    P[100] = 50.0f;
    client.science.pulses().scan(P.data(), 1024, 2);  // thresh[2] = 30.015163
    ASSERT_EQ(client.signal_vector.size(), 1u);
    const cv_signal& s = client.signal_vector[0];
    EXPECT_EQ(s.fft_num, 0);
    // Positions are counted in samples of level 0: index 100 at scale 2 stands for 100 * 4 = 400.
    EXPECT_EQ(s.peak_bin, 400);
    EXPECT_EQ(s.peak_power, 50.0);
    EXPECT_EQ(s.scale, 2);
    EXPECT_EQ(s.dm, 140);
    EXPECT_EQ(s.period, 0.0);
    // A single pulse has no period and no deviation figure; these fixed values fill the two
    // fields.
    EXPECT_EQ(s.num_std_devs, -100.0);
    // The time is that of the data chunk's start, not of the sample: bin 400 still gives jd0
    // exactly, and the sky position follows from that time.
    EXPECT_EQ(s.time, st.jd0);
    EXPECT_EQ(s.decl, st.dec0);
    EXPECT_EQ(s.ra, st.ra0);
    EXPECT_EQ(s.time_series_len, 64);
    ASSERT_EQ(s.time_series.data.size(), 64u);
    // The window starts at 100 - 32 = 68, which puts the peak in byte 32.
    EXPECT_EQ(s.time_series.data[32], 255);
    EXPECT_EQ(st.result_count_single, 1);
    EXPECT_EQ(st.pulse_jd, st.jd0);

    // Halfway through the data, so time, declination and right ascension must come out halfway
    // between their end values. fft_num becomes 2 * 2^20, four times data_chunk_now, and peak_bin
    // counts on from there.
    st.data_chunk_now = st.datasize / 2;
    st.dm_sign = -1;
    client.science.pulses().scan(P.data(), 1024, 2);
    ASSERT_EQ(client.signal_vector.size(), 2u);
    const cv_signal& t = client.signal_vector[1];
    EXPECT_EQ(t.fft_num, 2 * st.datasize);
    EXPECT_EQ(t.peak_bin, 2 * st.datasize + 400);
    EXPECT_EQ(t.dm, -140);
    EXPECT_DOUBLE_EQ(t.time, st.jd0 + 0.05);
    // A double near 2461000 resolves about 5e-10 day, which over a span of 0.1 day leaves an error
    // of some 5e-9 in the fraction; hence a tolerance instead of equality.
    EXPECT_NEAR(t.decl, 22.25, 1e-8);  // f comes from T, a Julian date
    EXPECT_NEAR(t.ra, 5.55, 1e-8);
}

TEST_F(PulseTest, ThresholdIsStrictAndBestPulseFollowsEverySample) {
    state_t& st = cv_state();
    std::vector<float> P = flat(512);
    P[7] = 21.5f;  // thresh[0], exactly
    client.science.pulses().scan(P.data(), 512, 0);
    EXPECT_TRUE(client.signal_vector.empty());
    // The best pulse needs no threshold: a sample that gives no signal is still recorded here.
    EXPECT_EQ(st.best_pulses[0].peak_power, 21.5);
    EXPECT_EQ(st.best_pulses[0].peak_bin, 7);
    EXPECT_EQ(st.best_pulses[0].period, 0.0);

    // The next float above the threshold is enough for a signal. P[7] is still in the series and
    // again gives none, so the list holds bin 9 alone.
    P[9] = std::nextafter(21.5f, 100.0f);
    client.science.pulses().scan(P.data(), 512, 0);
    ASSERT_EQ(client.signal_vector.size(), 1u);
    EXPECT_EQ(client.signal_vector[0].peak_bin, 9);
    EXPECT_EQ(st.best_pulses[0].peak_bin, 9);
}

TEST_F(PulseTest, SinglesBeyondTheLimitAreDroppedEverywhere) {
    state_t& st = cv_state();
    opt.pulse_limit_single = 2;
    opt.pulse_limit_rep = 0;  // never ends the run from here
    std::vector<float> P = flat(2048);
    P[10] = 30.0f;
    P[20] = 40.0f;
    P[30] = 90.0f;  // past the limit: neither a signal nor the best pulse
    P[40] = 20.0f;  // below threshold: still seen by the best-pulse rule
    // The samples at 10 and 20 use up the limit of 2. The 90 after them is above the threshold but
    // dropped, so the best power stays at 40.
    client.science.pulses().scan(P.data(), 2048, 0);
    EXPECT_EQ(st.result_count_single, 2);
    ASSERT_EQ(client.signal_vector.size(), 2u);
    EXPECT_EQ(client.signal_vector[1].peak_bin, 20);
    EXPECT_EQ(st.best_pulses[0].peak_power, 40.0);
    EXPECT_EQ(client.science.pulses().graph_peak(), 90.0);  // the viewer still sees it
}

TEST_F(PulseTest, DefaultLimitsNeedBothKinds) {
    state_t& st = cv_state();
    st.result_count_rep = 29;
    std::vector<float> P = flat(4096);
    // Forty samples above the threshold, of which the default limit lets 30 count. The run goes on
    // regardless, since the repeating pulses stand at 29, one short of their own limit.
    for (int i = 0; i < 40; i++) P[i * 100] = 30.0f + i;
    client.science.pulses().scan(P.data(), 4096, 0);
    EXPECT_EQ(st.result_count_single, 30);

    st.result_count_single = 29;
    st.result_count_rep = 30;
    P[4001] = 80.0f;
    // The exit happens in a child process, so this process survives and its counters keep the
    // values set above. The next single pulse raises 29 to 30 and completes both limits.
    EXPECT_EXIT(client.science.pulses().scan(P.data(), 4096, 0), ::testing::ExitedWithCode(0),
                "Found 30 single pulses and 30 repeating pulses, exiting.\n");
}

TEST_F(PulseTest, EarlyExitCompletesResultFileAndRemovesCheckpoints) {
    state_t& st = cv_state();
    st.max_coadd = 2;
    st.result_count_rep = 30;
    st.result_count_single = 29;
    FILE* f = fopen("cv_state.dat", "w");
    fputs("x", f);
    fclose(f);
    f = fopen("fold.dat", "w");
    fputs("x", f);
    fclose(f);
    std::vector<float> P = flat(256);
    P[5] = 100.0f;
    // The child's memory is lost when it exits, but it shares the working folder. What it did is
    // therefore checked through the files it removed and wrote.
    EXPECT_EXIT(client.science.pulses().scan(P.data(), 256, 0), ::testing::ExitedWithCode(0), "exiting");
    EXPECT_FALSE(stest::exists("cv_state.dat"));
    EXPECT_FALSE(stest::exists("fold.dat"));
    const std::string out = stest::read_file("pulse.out");
    EXPECT_TRUE(stest::is_complete(out)) << out;
    auto pulses = stest::signals_in(out, "pulses");
    // The pulse that reaches the limit is recorded before the run ends, so it must be in the
    // finished file.
    ASSERT_EQ(pulses.size(), 1u);
    EXPECT_EQ(pulses[0].peak_bin, 5);
}

TEST_F(PulseTest, HistogramBinsAndOverflow) {
    opt.pulsegraphs = true;
    std::vector<float> P = flat(300, 0.5f);
    P[3] = 999.9f;
    P[4] = 12.0f;
    // Powers are cut to whole numbers for their bin: 999.9 counts in bin 999, and the 298 samples
    // of 0.5 in bin 0. A line gives scale, bin and count.
    client.science.pulses().scan(P.data(), 300, 0);
    client.science.pulses().write_histogram_files();
    const std::string pw = stest::read_file("pulses_per_fold_power_file.txt");
    EXPECT_NE(pw.find("\n0 999 1\n"), std::string::npos);
    EXPECT_NE(pw.find("\n0 12 1\n"), std::string::npos);
    EXPECT_EQ(pw.find("0 0 298\n"), 0u);
    const std::string dm = stest::read_file("pulses_per_dm_file.txt");
    EXPECT_NE(dm.find("\n140 2\n"), std::string::npos);  // two level-0 samples above 10

    // Bin 999 is the last, so a power of 1000 ends the program, with exit code 0 despite the error
    // text.
    P[5] = 1000.0f;
    EXPECT_EXIT(client.science.pulses().scan(P.data(), 300, 0), ::testing::ExitedWithCode(0),
                "Error: power 1000, coadd 0 is overflow\n");
    // The power is put back in range so that the DM check is the one that fails: 15990 + 8 + 3 =
    // 16001.
    P[5] = 1.0f;
    cv_state().dm_chunk_large_now = 15990;
    EXPECT_EXIT(client.science.pulses().scan(P.data(), 300, 0), ::testing::ExitedWithCode(0),
                "Error: dm 16001 is overflow\n");
}

// The snapshot holds 256 samples and starts 128 before the peak, kept inside the series: 5000 -
// 128 = 4872, and at the end 16384 - 256 = 16128.
TEST_F(PulseTest, SnapshotWindow) {
    pulse_snapshot_t& snap = client.shmem->pulse_snapshot;
    struct Case {
        int n, i, start;
    } cases[] = {{16384, 10, 0}, {16384, 16380, 16128}, {16384, 5000, 4872}, {128, 70, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.i);
        std::vector<float> P(c.n);
        // A slow ramp makes neighbouring samples differ, so comparing the first sample alone fixes
        // the window's start.
        for (int k = 0; k < c.n; k++) P[k] = 1.0f + k * 1e-4f;
        P[c.i] = 500.0f;
        // Each case has the same peak of 500, which would not replace itself; without this reset
        // the snapshot would stay with the first case.
        client.science.pulses().set_graph_peak(0.0);
        client.science.pulses().scan(P.data(), c.n, 3);
        EXPECT_EQ(client.science.pulses().graph_peak(), 500.0);
        EXPECT_EQ(snap.count, c.n < 256 ? c.n : 256);
        EXPECT_EQ(snap.samples[0], P[c.start]);
        EXPECT_EQ(snap.samples[c.i - c.start], 500.0f);
        if (c.n < 256) {
            // The case before left its peak of 500 at index 128 of the same record, so a zero here
            // shows that the rest of a short snapshot is cleared.
            EXPECT_EQ(snap.samples[c.n], 0.0f);
        }
    }
    // An equal value later does not move the snapshot.
    std::vector<float> P1(16384, 2.0f), P2(16384, 1.0f);
    // The two series differ in their baselines, 2 and 1, which tells whose samples the snapshot
    // holds after both scans.
    P1[10] = 500.0f;
    P2[5000] = 500.0f;
    client.science.pulses().set_graph_peak(0.0);
    client.science.pulses().scan(P1.data(), 16384, 3);
    client.science.pulses().scan(P2.data(), 16384, 3);
    EXPECT_EQ(snap.samples[0], 2.0f);
    EXPECT_EQ(snap.samples[10], 500.0f);
}

// The block-skipping scans (run maxima taken by the scan, or given as
// power_levels gives them) must leave exactly what the plain loop leaves,
// also where the last run is short or the whole level is one short run.
TEST_F(PulseTest, FastScanMatchesPlainScan) {
    // Every path this processor has, down to the scalar one.
    for (kernel_path path : cvtest::all_kernel_paths) {
        cvtest::KernelPath use(path);
        SCOPED_TRACE(cvtest::path_name(path));
        std::mt19937 rng(7);
        std::exponential_distribution<float> noise(1.0f);
        for (int trial = 0; trial < 24; trial++) {
            SCOPED_TRACE(trial);
            const int s = trial % 5;
            // Trials 0 to 11 have whole runs of 256 samples, 12 to 17 end in a run of 100, and
            // from 18 on the level is one run of 40 to 120 samples. Trial 15, for example, has
            // 8192 + 100 samples: 32 full runs and a short one.
            const int n = trial >= 18 ? 40 + 20 * s : (8192 >> s) + (trial >= 12 ? 100 : 0);
            const bool given_maxima = (trial / 2) % 2 == 1;
            std::vector<float> P(n);
            // Adding up 2^s samples multiplies the mean by 2^s, so the noise grows with the scale
            // as it does in a co-added series.
            for (float& v : P) v = noise(rng) * (1 << s);
            std::uniform_int_distribution<int> pos(0, n - 1);
            // Powers from 0.9 times the threshold upwards in steps of 0.05 fall on both sides of
            // it, where a run skipped wrongly would lose a signal.
            for (int k = 0; k < 6 + trial; k++) P[pos(rng)] = static_cast<float>(cv_state().thresh[s] * (0.9 + 0.05 * k));
            if (trial % 3 == 0) P[pos(rng)] = NAN;
            // A large value in the very last sample is missed if the final run is cut short.
            if (trial % 4 == 1) P[n - 1] = 1e6f;

            opt.pulse_limit_single = trial % 2 ? 5 : 0;
            opt.pulse_limit_rep = 0;
            cv_shmem* fast_shm = client.shmem;
            // Both scans must begin from the same state. It is not reset between trials, so counts
            // and best pulses carry over from one to the next.
            state_t start = cv_state();
            const double peak0 = trial % 2 ? 0.0 : 30.0;

            std::vector<float> maxima;
            for (int i = 0; i < n; i += 256)
                maxima.push_back(max_value_plain(P.data() + i, std::min(256, n - i)));

            client.science.pulses().set_graph_peak(peak0);
            client.signal_vector.clear();
            if (given_maxima)
                client.science.pulses().scan(P.data(), n, s, maxima.data());
            else
                client.science.pulses().scan(P.data(), n, s);
            // Copies, because the plain scan below writes to the same list, state and record.
            const std::vector<cv_signal> fast_sig = client.signal_vector;
            const state_t fast_st = cv_state();
            const pulse_snapshot_t fast_snap = fast_shm->pulse_snapshot;
            const double fast_peak = client.science.pulses().graph_peak();

            cv_state() = start;
            client.science.pulses().set_graph_peak(peak0);
            client.signal_vector.clear();
            client.science.pulses().scan_plain(P.data(), n, s);

            EXPECT_EQ(fast_peak, client.science.pulses().graph_peak());
            // The state holds the counters and the best pulses, so this one comparison covers them
            // together.
            EXPECT_EQ(0, memcmp(&fast_st, &cv_state(), sizeof(state_t)));
            EXPECT_EQ(0, memcmp(&fast_snap, &fast_shm->pulse_snapshot, sizeof fast_snap));
            ASSERT_EQ(fast_sig.size(), client.signal_vector.size());
            for (size_t k = 0; k < fast_sig.size(); k++) {
                EXPECT_EQ(fast_sig[k].peak_bin, client.signal_vector[k].peak_bin);
                EXPECT_EQ(fast_sig[k].peak_power, client.signal_vector[k].peak_power);
                EXPECT_EQ(fast_sig[k].time_series.data, client.signal_vector[k].time_series.data);
            }
            // Guards against an empty comparison, in which both scans agree because neither found
            // anything.
            EXPECT_GT(cv_state().result_count_single, 0);
        }
    }
}

TEST_F(PulseTest, BestFileLines) {
    opt.print_best = true;
    // SetUp called begin before print_best was set, so it is called again with the option on.
    client.science.pulses().begin();
    cv_state().max_coadd = 2;
    std::vector<float> P = flat(64, 3.0f);
    client.science.pulses().scan(P.data(), 64, 0);
    client.science.pulses().write_best_power_lines();
    // The power of 3 is below the threshold, so the line comes from the best-pulse record and not
    // from a signal. The 27 characters compared end at the fifth decimal.
    EXPECT_EQ(stest::read_file("best_file.txt").substr(0, 27), "scale 0, peak_power 3.00000");
}

}  // namespace
