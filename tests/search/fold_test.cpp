// Thresholds, calibration buckets and the fast folding search.
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "cv_client.h"
#include "cv_fold.h"
#include "cv_kernels.h"
#include "cv_options.h"
#include "cv_shmem.h"
#include "search_fixture.h"

namespace {

// The fold's paths: the kernels' paths, and on the avx one the fold's
// sixteen-float steps (where the processor has them) or its eight-float ones.
struct FoldPath {
    kernel_path path;
    const char* name;
};
constexpr FoldPath kFoldPaths[] = {{kernel_path::avx512, "avx512 fold"},
                                   {kernel_path::avx, "avx fold"},
                                   {kernel_path::sse2, "sse2 fold"},
                                   {kernel_path::scalar, "scalar fold"}};

// Lives as a local in the body of each loop over kFoldPaths, so one path's selection ends before
// the next one is made.
class UseFoldPath : public cvtest::KernelPath {
public:
    explicit UseFoldPath(const FoldPath& f) : cvtest::KernelPath(f.path) {}
};

// Short search geometry of L samples at width D from min_freq.
void short_geometry(state_t& st, int L, int D, int level, float min_freq) {
    // L, D, level and min_freq together fix the base octave: folding runs from min_freq up to
    // twice that value, in steps of a factor 1 + 1/L.
    st.fold_buf_size_short = L;
    st.dm_chunk_small = D;
    st.fold_level_small = level;
    st.min_freq = min_freq;
    // A finished short run leaves SEG_SHORT_FOLD here, so the phase goes back to the table step.
    // Without it a second run on the same state would not begin as a fresh one.
    st.code_segment = SEG_SHORT_TABLE;
}

// The search on a state record and a signal list of its own: no shared
// record, no client, no platform calls.
class FoldTest : public ::testing::Test {
protected:
    // The zero fill has to come before construct_state, which would otherwise lose what it sets.
    // The sizes and levels follow because tests such as ThresholdTables use them directly, while
    // min_freq stays as construct_state leaves it.
    void SetUp() override {
        memset(&st, 0, sizeof st);
        construct_state(st);
        st.fold_buf_size_short = 4096;
        st.fold_buf_size_long = 1000;
        st.fold_level_small = 3;
        st.fold_level_large = 7;
        st.code_segment = SEG_SHORT_TABLE;
        st.jd0 = 2461000.25;
        st.jd1 = 2461000.5;
        // BinTestsAtTheirEdges expects the sum of these two, 257 + 16 = 273, as the dm of a
        // signal.
        st.dm_chunk_large_now = 257;
        st.dm_chunk_small_now = 16;
    }
    // This member hides the free function of the same name, so the call inside needs the leading
    // :: to reach the five-argument one.
    void short_geometry(int L, int D, int level, float min_freq) {
        ::short_geometry(st, L, D, level, min_freq);
    }
    // A short search as the client runs it; true when both limits were reached.
    bool run(const std::vector<float>& buf, fold_params p) {
        // The callback adds one to frequencies for each base frequency. Nothing here resets the
        // counter, so it adds up over several runs within one test.
        return search.run(st, buf.data(), signals, p, [this] { ++frequencies; });
    }
    // With limit_rep left at 0 signals are still recorded: BinTestsAtTheirEdges gets two of them
    // that way.
    bool run_short(const std::vector<float>& buf, double mult, int limit_rep = 0) {
        fold_params p;
        p.mult = mult;
        p.limit_rep = limit_rep;
        return run(buf, p);
    }

    stest::TempDir dir_;  // the calibration files
    state_t st;
    // GoogleTest makes a new fixture object for each test, so the list, the search and the counter
    // start fresh there. Loops inside a test must clear signals and result_count_rep themselves.
    std::vector<cv_signal> signals;
    fold_search search;
    long frequencies = 0;  // base frequencies folded
};

// Checks one known threshold per buffer kind and multiplier, at index 137, the first one at or
// above min_freq.
TEST_F(FoldTest, ThresholdTables) {
    struct Case {
        bool is_long;
        double mult;
        int first;
    } cases[] = {{false, 1.0, 1321}, {false, 2.0, 1547}, {true, 1.0, 18453}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        st.code_segment = c.is_long ? SEG_LONG_TABLE : SEG_SHORT_TABLE;
        const std::vector<int>& table = search.build_threshold_table(st, c.is_long, c.mult, false);
        const int size = c.is_long ? st.fold_buf_size_long : st.fold_buf_size_short;
        // The index is the number of samples summed into a bin, from 0 up to the whole buffer,
        // hence one entry more than the size: 4096 samples give 4097 entries.
        ASSERT_EQ(table.size(), static_cast<size_t>(size) + 1);
        EXPECT_EQ(table[137], c.first);
        EXPECT_EQ(table[136], 0);  // below min_freq: never read, zero
        EXPECT_EQ(st.nfb, size + 1);
        EXPECT_GT(table[size], table[size - 1]);
    }
}

TEST_F(FoldTest, ThresholdTableLeftEmptyWhenMinFreqAboveSize) {
    st.min_freq = 5000.0f;
    const std::vector<int>& table = search.build_threshold_table(st, false, 1.0, false);
    EXPECT_EQ(table.size(), 4097u);
    // A full build ends with nfb one past the last index. Here it starts at 5000, already beyond
    // 4096, so no entry is filled, yet the table still has its full size.
    EXPECT_EQ(st.nfb, 5000);
}

// Bounds rise by single steps at first, 137, 138, 139, and end at the length less one, 262143.
// They must rise strictly, since two equal bounds would enclose an empty bucket.
TEST_F(FoldTest, CalibrationBoundsForTheDefaultLongBuffer) {
    std::vector<int> b;
    build_lcgf_bounds(b, 137.0f, 262144);
    ASSERT_EQ(b.size(), 412u);
    EXPECT_EQ(b[0], 137);
    EXPECT_EQ(b[1], 138);
    EXPECT_EQ(b[2], 139);
    EXPECT_EQ(b[410], 154829);
    EXPECT_EQ(b[411], 262143);
    for (size_t k = 1; k < b.size(); k++) EXPECT_LT(b[k - 1], b[k]);
}

// Two calibration runs over the same buffer append two blocks of equal length to one file. Each
// line holds a bucket's bound, its maximum and its count.
TEST_F(FoldTest, CalibrationFileAppendsGrowingBlocks) {
    EXPECT_EQ(lcgf_file_name(128), "max_thresh_x_for_dm_chunk_128");
    short_geometry(512, 8, 3, 20.0f);
    std::mt19937 rng(3);
    std::gamma_distribution<float> noise(8.0f, 1.0f);
    std::vector<float> buf(512);
    for (float& v : buf) v = noise(rng);
    for (int pass = 0; pass < 2; pass++) {
        // The first pass moved the phase on, so each pass sets it back before running.
        st.code_segment = SEG_SHORT_TABLE;
        fold_params p;
        // In this mode the run writes bucket maxima and counts to the file and records no signals.
        p.lcgf = true;
        run(buf, p);
    }
    EXPECT_TRUE(signals.empty());
    std::istringstream in(stest::read_file("max_thresh_x_for_dm_chunk_8"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size() % 2, 0u);
    ASSERT_GT(lines.size(), 2u);
    const size_t half = lines.size() / 2;
    long total1 = 0, total2 = 0;
    for (size_t k = 0; k < half; k++) {
        int b1, c1, b2, c2;
        double z1, z2;
        ASSERT_EQ(sscanf(lines[k].c_str(), "%d %lf %d", &b1, &z1, &c1), 3);
        ASSERT_EQ(sscanf(lines[half + k].c_str(), "%d %lf %d", &b2, &z2, &c2), 3);
        EXPECT_EQ(b1, b2);
        EXPECT_EQ(z1, z2);  // the same buffer again: same maxima
        // Counts carry over between runs of one search object, so the second block holds the
        // totals of both passes, twice the first block's.
        EXPECT_EQ(c2, 2 * c1);
        total1 += c1;
        total2 += c2;
    }
    // Without this check, counts that were all zero would satisfy the doubling test above.
    EXPECT_GT(total1, 0);
    // The last bound is the buffer length less one, 512 - 1 = 511.
    EXPECT_EQ(lines[half - 1].substr(0, 4), "511 ");
}

TEST_F(FoldTest, FoldGeometryOfTheDefaultLongBuffer) {
    const int L = 262144;
    const float p = static_cast<float>(L) / 137.0f;
    const int nbins = static_cast<int>(std::ceil(p));
    EXPECT_EQ(nbins, 1914);
    std::vector<float> buf(L + 1, 1.0f), prof(nbins);
    buf[L] = 1e9f;  // one past the end: never summed
    // With every sample at 1, a bin's value is the number of turns that reached it, so 137 is the
    // most it can hold.
    fold_profile(buf.data(), 0, L, p, nbins, 137, prof.data());
    int full = 0;
    for (float v : prof) {
        EXPECT_LE(v, 137.0f);
        full += v == 137.0f;
    }
    // The last turn starts at 136 * 1913.46 + 0.5, cut to 260231. Its last bin, 1913 further on,
    // would read index 262144, which is L, so that bin misses one turn and is not full.
    EXPECT_GE(full, nbins - 2);
}

// Float addition depends on its order, so equal bits mean that the fast fold adds each bin's
// samples in an order that rounds as the plain loop does.
TEST_F(FoldTest, FastFoldMatchesPlainFoldBitForBit) {
    // Every path this processor has, down to the scalar one.
    for (const FoldPath& path : kFoldPaths) {
        UseFoldPath use(path);
        SCOPED_TRACE(path.name);
        const int L = 5003;
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> u(0.0f, 16.0f);
        std::vector<float> buf(L + 1);
        for (float& v : buf) v = u(rng);
        // A marker just past the end. Honest sums stay below 73 * 16 = 1168, so a bin above 1e8
        // shows that this index was read.
        buf[L] = 1e9f;
        int reached_end = 0;
        // Covers one octave, 37 to 74, in steps of 1/97, so that turn counts and the fractional
        // parts of the period vary widely.
        for (float f = 37.0f; f < 74.0f; f *= 1.0f + 1.0f / 97.0f) {
            const float p = static_cast<float>(L) / f;
            const int nbins = static_cast<int>(std::ceil(p));
            const int nturns = static_cast<int>(f);
            std::vector<float> a(nbins), b(nbins);
            fold_profile(buf.data(), 0, L, p, nbins, nturns, a.data());
            fold_profile_plain(buf.data(), 0, L, p, nbins, nturns, b.data());
            ASSERT_EQ(0, memcmp(a.data(), b.data(), sizeof(float) * nbins)) << f;
            // The index that the last bin of the last turn would read, with the turn's start
            // rounded to the nearest sample. When it is L or more, the fold has to leave that bin
            // out.
            const long last = static_cast<long>((nturns - 1) * static_cast<double>(p) + 0.5 + nbins - 1);
            reached_end += last >= L;
            for (float v : a) ASSERT_LT(v, 1e8f);
        }
        EXPECT_GT(reached_end, 0);  // the skipped index did occur
        // Long profiles: many register blocks, turns running into the end.
        std::vector<float> big(70001 + 1);
        for (float& v : big) v = u(rng);
        big[70001] = 1e9f;
        // These give profiles from 511 bins at 137 turns down to 256 bins at 273 turns.
        for (float f : {137.0f, 150.3f, 211.7f, 273.9f}) {
            const float p = 70001.0f / f;
            const int nbins = static_cast<int>(std::ceil(p));
            std::vector<float> a(nbins), b(nbins);
            fold_profile(big.data(), 0, 70001, p, nbins, static_cast<int>(f), a.data());
            fold_profile_plain(big.data(), 0, 70001, p, nbins, static_cast<int>(f), b.data());
            ASSERT_EQ(0, memcmp(a.data(), b.data(), sizeof(float) * nbins)) << f;
        }
        // A second sub-buffer stops at its own end.
        std::vector<float> a(100), b(100);
        // Turns start 4 samples apart but span 100 bins. Turn 75, counted from 0, covers offsets
        // 300 to 399, and each later one is cut off at offset 400. Past 2400 lie ordinary samples,
        // not the marker, so only the comparison with the plain fold can reveal an overrun.
        fold_profile(buf.data(), 2000, 2400, 4.0f, 100, 100, a.data());
        fold_profile_plain(buf.data(), 2000, 2400, 4.0f, 100, 100, b.data());
        EXPECT_EQ(0, memcmp(a.data(), b.data(), sizeof(float) * 100));
    }
}

// Folds of neighbouring frequencies done together, as the search batches
// them: each profile equals the plain fold of its frequency alone, also when
// the jobs have different turn counts and some run into the buffer's end.
TEST_F(FoldTest, BatchedFoldsMatchPlainFoldsBitForBit) {
    // Every path this processor has, down to the scalar one.
    for (const FoldPath& path : kFoldPaths) {
        UseFoldPath use(path);
        SCOPED_TRACE(path.name);
        const long L = 9001;
        std::mt19937 rng(12);
        std::uniform_real_distribution<float> u(0.0f, 16.0f);
        // Two parts of L samples and one marker. Past the end of the first part come the second
        // part's ordinary values, so an overrun there shows as a mismatch with the plain fold.
        std::vector<float> buf(2 * L + 1);
        for (float& v : buf) v = u(rng);
        buf[2 * L] = 1e9f;
        for (long base : {0L, L}) {
            // Steps of 1/61 and, as the search steps, 1/L: turns of
            // neighbouring jobs then start within a few samples.
            // 5 and 13 jobs: whole groups and a last one of a single job.
            for (float step : {1.0f / 61.0f, 1.0f / static_cast<float>(L)})
                for (float f0 : {37.0f, 59.5f, 73.9f})
                    for (size_t count : {5u, 13u}) {
                        std::vector<float> freqs;
                        // With steps of 1/61, 13 jobs from 37 reach 44.97, so turn counts run from
                        // 37 to 44 in one batch. With steps of 1/9001 they reach only 37.05, and
                        // all the jobs have 37 turns.
                        for (float f = f0; freqs.size() < count; f *= 1.0f + step) freqs.push_back(f);
                        // Sized in full before the loop, because each job keeps a raw pointer into
                        // one of these profiles, which must not move afterwards.
                        std::vector<std::vector<float>> got(freqs.size());
                        std::vector<fold_job> jobs;
                        for (size_t k = 0; k < freqs.size(); k++) {
                            const float p = static_cast<float>(L) / freqs[k];
                            const int nbins = static_cast<int>(std::ceil(p));
                            // The samples are never negative, so a bin left at -1 was not written,
                            // and a fold that added to the old content instead of replacing it
                            // would not match.
                            got[k].assign(nbins, -1.0f);
                            jobs.push_back(fold_job{p, nbins, static_cast<int>(freqs[k]), got[k].data()});
                        }
                        fold_profiles(buf.data(), base, base + L, jobs.data(), static_cast<int>(jobs.size()));
                        for (size_t k = 0; k < jobs.size(); k++) {
                            std::vector<float> want(jobs[k].nbins);
                            fold_profile_plain(buf.data(), base, base + L, jobs[k].p, jobs[k].nbins,
                                               jobs[k].nturns, want.data());
                            ASSERT_EQ(0, memcmp(want.data(), got[k].data(), sizeof(float) * want.size()))
                                << "base " << base << " f " << freqs[k] << " of " << count;
                        }
                    }
        }
    }
}

// The octaves' passes against coadd_pairs, the plain fold in half and
// max_value, in place and out of place, at lengths around every vector
// width, with NaN and infinities among the values.
TEST_F(FoldTest, OctavePassesMatchTheirPlainStepsBitForBit) {
    std::mt19937 rng(13);
    std::uniform_real_distribution<float> u(0.0f, 100.0f);
    for (kernel_path path : cvtest::all_kernel_paths) {
        cvtest::KernelPath use(path);
        SCOPED_TRACE(cvtest::path_name(path));
        for (int n : {0, 1, 2, 3, 7, 8, 15, 16, 17, 31, 33, 64, 101, 1914}) {
            SCOPED_TRACE(n);
            std::vector<float> v(n);
            for (float& x : v) x = u(rng);
            // Only from six values up are the NaN and the infinity well apart; the shorter lengths
            // test finite values alone. NaN is unequal to itself, so the comparisons of maxima
            // below hold only if both sides pass over it and return the infinity.
            if (n > 5) {
                v[1] = NAN;
                v[n - 2] = INFINITY;
            }
            std::vector<float> want = v;
            coadd_pairs_plain(want.data(), n);
            // The sums end up in the first n / 2 places, so the rest is cut off: 101 values leave
            // 50 sums.
            want.resize(n / 2);
            std::vector<float> out(n / 2 + 1, -7.0f);
            EXPECT_EQ(pairs_max(v.data(), out.data(), n), max_value_plain(want.data(), n / 2));
            // An empty vector may give a null pointer, which memcmp must not receive even for a
            // length of zero.
            EXPECT_TRUE(want.empty() || memcmp(out.data(), want.data(), sizeof(float) * want.size()) == 0);
            EXPECT_EQ(out[n / 2], -7.0f);  // nothing past the sums
            // Sum i is stored at or before the pair 2i, 2i + 1 it comes from, so a vector step
            // that stores before loading inputs it still needs would fail here.
            std::vector<float> in_place = v;
            EXPECT_EQ(pairs_max(in_place.data(), in_place.data(), n), max_value_plain(want.data(), n / 2));
            EXPECT_TRUE(want.empty() ||
                        memcmp(in_place.data(), want.data(), sizeof(float) * want.size()) == 0);

            const int h = n / 2, m = (n + 1) / 2;
            std::vector<float> half = v;
            // For odd n the middle value goes into two bins: with n = 7, h is 3 and m is 4, so bin
            // 0 is v[3] + v[0] and bin 3 is v[6] + v[3]. Going upwards is needed, as bin 0 has to
            // read v[3] before bin 3 overwrites it.
            for (int i = 0; i < m; i++) half[i] = half[i + h] + half[i];
            std::vector<float> got = v;
            EXPECT_EQ(fold_half_max(got.data(), h, m), max_value_plain(half.data(), m));
            // Compares all n values, not just the m sums, so the pass must also leave the tail
            // behind them untouched.
            EXPECT_TRUE(v.empty() || memcmp(got.data(), half.data(), sizeof(float) * v.size()) == 0);
        }
    }
}

// L = 16, D = 1, min_freq 2: only base frequencies 2 and 2.125 put samples
// 0 and 8 into one level-0 bin, whose expected sum S is 2.
TEST_F(FoldTest, BinTestsAtTheirEdges) {
    struct Case {
        float a, b;
        // At 1.0 the table's 11 decides, and a sum equal to it counts. At 1e-3 the table falls so
        // low that the S + 1 test decides, and there the sum has to be strictly greater.
        double mult;
        size_t found;
    } cases[] = {
        {5.5f, 5.5f, 1.0, 2},         // exactly table[2] = 11
        {5.5f, 5.49f, 1.0, 0},        // just below it
        {1.5f, 1.5f, 1e-3, 0},        // exactly S + 1
        {1.5f, 1.5000003f, 1e-3, 2},  // one float step above S + 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a + c.b << " mult " << c.mult);
        signals.clear();
        st.result_count_rep = 0;
        short_geometry(16, 1, 0, 2.0f);
        std::vector<float> buf(16, 0.0f);
        // At frequency 2 the second turn starts at sample 8. At 2.125 the period is 7.53, and 7.53
        // + 0.5 is cut to 8 again. The next frequency, 2.258, has period 7.09 and starts at 7,
        // which separates the two samples.
        buf[0] = c.a;
        buf[8] = c.b;
        run_short(buf, c.mult);
        // Stops the test on a wrong count, since signals[1] is read below whenever any signal is
        // expected.
        ASSERT_EQ(signals.size(), c.found);
        EXPECT_EQ(st.result_count_rep, static_cast<int>(c.found));
        // A run that reaches the end of the octave sets its resume position back to 0.
        EXPECT_EQ(st.freq, 0.0f);
        EXPECT_EQ(st.sub_buffer, 0);
        EXPECT_EQ(st.code_segment, SEG_SHORT_FOLD);
        if (c.found) {
            const cv_signal& s = signals[0];
            EXPECT_EQ(s.period, 8.0);
            EXPECT_EQ(s.ffa_scale, 0);
            EXPECT_EQ(s.scale, 0);
            EXPECT_EQ(s.peak_bin, 0);
            EXPECT_EQ(s.dm, 273);
            EXPECT_EQ(s.time, st.jd0);
            EXPECT_EQ(s.time_series_len, 0);
            EXPECT_EQ(s.time_series.data.size(), 8u);
            EXPECT_FLOAT_EQ(signals[1].period, 16.0f / 2.125f);
            if (c.mult == 1.0) {
                // The sum 11 exceeds the expected 2 by 9, which is divided by the square root of 2
                // and by this factor. It is computed in float because a double result could differ
                // by more than EXPECT_DOUBLE_EQ allows.
                const float g = 1.0f - 2 * static_cast<float>(FFA_B_SHORT) / static_cast<float>(FFA_A_SHORT);
                EXPECT_DOUBLE_EQ(s.num_std_devs, 9.0 / (std::sqrt(2.0) * g));
            }
        }
    }
}

TEST_F(FoldTest, ResumedPastTheBaseOctaveFinishesAtOnce) {
    short_geometry(16, 1, 0, 2.0f);
    std::vector<float> buf(16, 0.0f);
    buf[0] = buf[8] = 50.0f;
    // Twice min_freq is the end of the base octave, so no frequency is left. The two strong
    // samples would be found from a fresh start, so the empty list shows that the resume position
    // was respected.
    st.freq = 4.0f;
    run_short(buf, 1.0);
    EXPECT_EQ(frequencies, 0);
    EXPECT_TRUE(signals.empty());
    EXPECT_EQ(st.freq, 0.0f);
    EXPECT_EQ(st.sub_buffer, 0);
}

TEST_F(FoldTest, DamagedResumeFrequencyRestartsTheOctave) {
    // Each value slips past some simple check: 1e-30 is positive but would give a period of 1.6e31
    // samples, and NaN makes every ordered comparison false.
    for (float bad : {-3.0f, 1e-30f, NAN}) {
        SCOPED_TRACE(bad);
        signals.clear();
        st.result_count_rep = 0;
        short_geometry(16, 1, 0, 2.0f);
        std::vector<float> buf(16, 0.0f);
        buf[0] = buf[8] = 5.5f;
        st.freq = bad;
        run_short(buf, 1.0);
        EXPECT_EQ(signals.size(), 2u);  // as from a fresh start
        EXPECT_EQ(st.freq, 0.0f);
    }
}

TEST_F(FoldTest, FindsAPlantedPulseTrain) {
    const int L = 4096;
    const double period = 23.7;
    short_geometry(L, 8, 3, 137.0f);
    std::mt19937 rng(5);
    // Shape 8 and scale 1 give a mean of 8, which is the expected power per sample at width D = 8.
    std::gamma_distribution<float> noise(8.0f, 1.0f);
    std::vector<float> buf(L);
    for (float& v : buf) v = noise(rng);
    // 4096 / 23.7 is about 172.8 turns, between 137 and 274, so the train lies in the base octave.
    for (double t = 3.2; t < L; t += period) buf[static_cast<int>(t)] += 6.0f;
    run_short(buf, 1.0);
    ASSERT_FALSE(signals.empty());
    // Neighbouring frequencies can record the same train too, so the strongest signal is the one
    // to compare with the planted period.
    const cv_signal* best = &signals[0];
    for (const cv_signal& s : signals) {
        EXPECT_GT(s.period, 2.0);
        if (s.num_std_devs > best->num_std_devs) best = &s;
    }
    EXPECT_NEAR(best->period, period, 0.01 * period);
    EXPECT_GT(best->num_std_devs, 5.0);
    EXPECT_EQ(best->scale, 3);
}

TEST_F(FoldTest, NoiseAloneStaysBelowTheTable) {
    short_geometry(4096, 8, 3, 137.0f);
    std::mt19937 rng(9);
    std::gamma_distribution<float> noise(8.0f, 1.0f);
    std::vector<float> buf(4096);
    for (float& v : buf) v = noise(rng);
    run_short(buf, 1.0);
    // The standard does not fix the algorithm of gamma_distribution, so the same seed may give
    // other noise with another library; the bound leaves room for a chance crossing or two.
    EXPECT_LE(signals.size(), 2u);
}

TEST_F(FoldTest, RepeatingLimitStopsRecordingOnly) {
    short_geometry(4096, 8, 3, 137.0f);
    std::vector<float> buf(4096, 8.0f);
    for (double t = 0; t < 4096; t += 19.3) buf[static_cast<int>(t)] += 30.0f;
    st.result_count_rep = 0;
    run_short(buf, 1.0, 3);
    EXPECT_EQ(st.result_count_rep, 3);
    EXPECT_EQ(signals.size(), 3u);
    // The resume position is back at 0, so the search went on to the end of the octave after the
    // third signal, without recording more.
    EXPECT_EQ(st.freq, 0.0f);
}

TEST_F(FoldTest, BothLimitsEndTheRun) {
    short_geometry(16, 1, 0, 2.0f);
    // The single-pulse count already stands at its limit, so the first repeating signal completes
    // the pair. BinTestsAtTheirEdges finds two signals with this geometry; here the run ends after
    // one.
    st.result_count_single = 30;
    st.max_coadd = 1;
    std::vector<float> buf(16, 0.0f);
    buf[0] = buf[8] = 50.0f;
    fold_params p;
    p.limit_single = 30;
    p.limit_rep = 1;
    EXPECT_TRUE(run(buf, p));
    EXPECT_EQ(st.result_count_rep, 1);
    EXPECT_EQ(signals.size(), 1u);
    EXPECT_NE(st.freq, 0.0f);  // stopped inside the octave
}

TEST_F(FoldTest, InconsistentPhaseEndsTheProcess) {
    std::vector<float> buf(4096, 8.0f);
    st.code_segment = SEG_DEDISPERSE;
    // The run happens in a child process, so the exit leaves this one untouched. The status is 0
    // even though an error is printed.
    EXPECT_EXIT(run_short(buf, 1.0), ::testing::ExitedWithCode(0),
                "Error: state.code_segment is inconsistent\n");
}

TEST_F(FoldTest, MinFreqAboveTheBufferSearchesNothing) {
    short_geometry(100, 8, 3, 137.0f);
    // Samples this strong would be recorded if anything were folded, so the empty list is
    // meaningful. The phase still moves on to the fold.
    std::vector<float> buf(100, 1000.0f);
    testing::internal::CaptureStderr();
    run_short(buf, 1.0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("nothing to search"), std::string::npos);
    EXPECT_TRUE(signals.empty());
    EXPECT_EQ(st.code_segment, SEG_SHORT_FOLD);
}

TEST_F(FoldTest, SubBuffersStayInsideTheirOwnPart) {
    short_geometry(1000, 8, 3, 20.0f);
    std::vector<float> buf(1000, 8.0f);  // exactly the buffer: overreads would show
    run_short(buf, 1.0);
    st.code_segment = SEG_SHORT_TABLE;
    fold_params p;
    // 1000 is not a multiple of 3, so three equal whole parts leave one sample over.
    p.nsub = 3;
    run(buf, p);
    EXPECT_EQ(st.sub_buffer, 0);
    EXPECT_EQ(st.num_sub_buffers, 3);
}

// The client's search around the steps: the limit exit completes the result
// file and ends the run; checkpoints and progress come before every base
// frequency.
class FoldClientTest : public ::testing::Test {
protected:
    // The client is global and outlives each test, so its signal list is cleared both before and
    // after. The shared record behind cv_state() already exists here, as fixture members are
    // constructed before SetUp runs.
    void SetUp() override {
        client.signal_vector.clear();
        short_geometry(cv_state(), 16, 1, 0, 2.0f);
        cv_state().max_coadd = 1;
    }
    void TearDown() override { client.signal_vector.clear(); }

    stest::TempDir dir_;
    stest::SharedRecord shm_;
    stest::QuietPlatform quiet_;
};

TEST_F(FoldClientTest, BothLimitsEndTheRunWithTheResultFileComplete) {
    cv_state().result_count_single = 30;
    std::vector<float> buf(16, 0.0f);
    buf[0] = buf[8] = 50.0f;
    fold_params p;
    p.limit_single = 30;
    p.limit_rep = 1;
    EXPECT_EXIT(client.science.fast_fold(buf.data(), p), ::testing::ExitedWithCode(0),
                "Found 30 single pulses and 1 repeating pulses, exiting.\n");
    // The child process wrote this file before it exited. The parent can read it because both use
    // the same working folder.
    EXPECT_TRUE(stest::is_complete(stest::read_file("pulse.out")));
}

TEST_F(FoldClientTest, ChecksProgressAndCheckpointsBeforeEveryBaseFrequency) {
    // A lambda can use a static without capturing it, so it also converts to a plain function
    // pointer. The reset below matters when the test is repeated in one process.
    static int asked;
    asked = 0;
    // Counts the call and answers 0, so no checkpoint is due.
    platform.time_to_checkpoint = [] { return ++asked, 0; };
    std::vector<float> buf(16, 0.0f);
    // The twelfth frequency, k = 11, is 3.90; the next would be 4.14, beyond the octave's end at
    // 4.
    client.science.fast_fold(buf.data(), fold_params());
    // Base frequencies 2 * (1 + 1/16)^k below 4: k = 0 .. 11.
    EXPECT_EQ(asked, 12);
    EXPECT_GT(cv_state().frac_done, 0.0);
    EXPECT_EQ(cv_state().freq, 0.0f);
}

}  // namespace
