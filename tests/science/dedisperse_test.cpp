// Unpacking, chirp table, high-pass filter, de-dispersion and pair sums.
//
// The power normalisation and the filter gain are fixed at their first use
// in the process, so every test here that reaches them uses the same
// transform length (64) and notch (78125 Hz: two bins).
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "cv_chirp.h"
#include "science_fixture.h"

namespace {

constexpr int N = 64;
constexpr float HIGH_PASS = 78125.0f;  // w = 64 * 78125 / 2.5e6 = 2 bins

using cd = std::complex<double>;

struct UnpackCase {
    unsigned char byte;
    float expect[8];  // re, im of the four samples
};

class UnpackTest : public ::testing::TestWithParam<UnpackCase> {};

TEST_P(UnpackTest, ByteGivesFourSamplesLowBitFirst) {
    const UnpackCase& c = GetParam();
    // Two bytes, since n must be a multiple of 8 samples.
    const unsigned char bytes[2] = {c.byte, 0xFF};
    fftwf_complex out[8];
    ASSERT_EQ(unpack_samples(bytes, out, 8), 0);
    for (int s = 0; s < 4; ++s) {
        EXPECT_EQ(out[s][0], c.expect[2 * s]) << "sample " << s << " re";
        EXPECT_EQ(out[s][1], c.expect[2 * s + 1]) << "sample " << s << " im";
    }
    for (int s = 4; s < 8; ++s) {
        EXPECT_EQ(out[s][0], 1.0f);
        EXPECT_EQ(out[s][1], 1.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, UnpackTest,
    ::testing::Values(UnpackCase{0x00, {-1, -1, -1, -1, -1, -1, -1, -1}},
                      UnpackCase{0xFF, {1, 1, 1, 1, 1, 1, 1, 1}},
                      UnpackCase{0x01, {1, -1, -1, -1, -1, -1, -1, -1}},
                      UnpackCase{0x02, {-1, 1, -1, -1, -1, -1, -1, -1}},
                      UnpackCase{0x40, {-1, -1, -1, -1, -1, -1, 1, -1}},
                      UnpackCase{0x9C, {-1, -1, 1, 1, 1, -1, -1, 1}}));

TEST(Unpack, CountNotMultipleOfEightWritesNothing) {
    const unsigned char bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    for (int n : {1, 4, 7, 12, 15}) {
        fftwf_complex out[16] = {};
        EXPECT_EQ(unpack_samples(bytes, out, n), -1) << n;
        for (auto& s : out) EXPECT_EQ(s[0], 0.0f);
    }
}

TEST(CoaddPairs, HalvesInPlaceAndLeavesTheRest) {
    struct Case {
        int n;
        std::vector<float> in, out;
    };
    const Case cases[] = {
        {6, {1, 2, 3, 4, 5, 6, 9}, {3, 7, 11, 4, 5, 6, 9}},
        {5, {1, 2, 3, 4, 5, 9}, {3, 7, 3, 4, 5, 9}},  // odd: only 0 and 1
        {1, {4, 9}, {4, 9}},
        {0, {4}, {4}},
    };
    for (const Case& c : cases) {
        std::vector<float> v = c.in;
        coadd_pairs(v.data(), c.n);
        EXPECT_EQ(v, c.out) << "n=" << c.n;
    }
}

// Every length around the vector widths and a long one: the pair sums of
// the plain loop bit for bit, everything from n/2 on untouched.
TEST(CoaddPairs, MatchesThePlainLoopAtEveryLength) {
    // Every path this processor has, down to the scalar one.
    for (kernel_path path : cvtest::all_kernel_paths) {
        cvtest::KernelPath use(path);
        SCOPED_TRACE(cvtest::path_name(path));
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> u(0.0f, 1e4f);
        std::vector<int> lengths;
        for (int n = 0; n <= 41; ++n) lengths.push_back(n);
        lengths.insert(lengths.end(), {1023, 1024, 32768});
        for (int n : lengths) {
            std::vector<float> in(n + 3);
            for (float& v : in) v = u(rng);
            std::vector<float> expect = in;
            for (int k = 0; k < n / 2; ++k) {
                const volatile float sum = in[2 * k] + in[2 * k + 1];
                expect[k] = sum;
            }
            std::vector<float> got = in;
            coadd_pairs(got.data(), n);
            EXPECT_EQ(got, expect) << "n=" << n;
        }
    }
}

// One transform length, a 16-row chirp table and random one-bit data.
class DedisperseTest : public ScienceTest {
protected:
    void SetUp() override {
        ScienceTest::SetUp();
        st().fft_len = N;
        st().dm_chunk_large = 16;
        st().high_pass = 0;
        client.science.init();
        client.power_series.assign(N / 2, 0.0f);
        std::mt19937 rng(7);
        client.raw_data.resize(4 * N);
        for (auto& b : client.raw_data) b = static_cast<unsigned char>(rng());
        st().datasize = static_cast<int>(client.raw_data.size());
    }

    // The samples of the current data chunk, as the table defines them.
    std::vector<cd> samples() const {
        std::vector<cd> x(N);
        const unsigned char* b = client.raw_data.data() + cv_state().data_chunk_now;
        for (int k = 0; k < N; ++k) {
            const int byte = b[k / 4], bit = 2 * (k % 4);
            x[k] = cd((byte >> bit) & 1 ? 1 : -1, (byte >> (bit + 1)) & 1 ? 1 : -1);
        }
        return x;
    }

    std::vector<float> series() const { return client.power_series; }

    // What dedisperse leaves in levels(): max_coadd levels (at least one),
    // level 0 the series, each further one the pair sums of the one before,
    // and the maximum of every run of 256 values.
    bool levels_match_series() const {
        const series_levels& L = client.science.levels();
        std::vector<float> v(client.power_series.begin(), client.power_series.begin() + N / 2);
        if (L.count != std::max(1, cv_state().max_coadd)) return false;
        for (int s = 0; s < L.count; ++s) {
            if (L.n[s] != (N / 2) >> s || std::memcmp(L.values[s], v.data(), sizeof(float) * L.n[s]) != 0)
                return false;
            for (int i = 0, r = 0; i < L.n[s]; i += 256, ++r)
                if (L.maxima[s][r] != max_value_plain(v.data() + i, std::min(256, L.n[s] - i))) return false;
            coadd_pairs_plain(v.data(), L.n[s]);
        }
        return true;
    }

    // Spectrum for the current chunk, ready for dedisperse.
    void transform() { chunk_spectrum(); }
};

TEST_F(DedisperseTest, ChirpRowsStartAtOneAndFollowTheDispersionPhase) {
    const int base = 1000;
    client.science.build_chirp_table(base);
    for (int r = 0; r < 16; ++r) {
        EXPECT_EQ(client.science.chirp_row(r)[0][0], 1.0f) << r;
        EXPECT_EQ(client.science.chirp_row(r)[0][1], 0.0f) << r;
    }
    // Both halves of the spectrum, including the most negative frequency.
    for (int r : {0, 7, 15}) {
        for (int j : {1, 5, 31, 32, 33, 63}) {
            const double f = j < N / 2 ? double(j) / N : double(j) / N - 1.0;
            const double phase = M_PI * (base + r) * f * f / (1.0 + 0.00176 * f);
            const fftwf_complex& c = client.science.chirp_row(r)[j];
            EXPECT_NEAR(c[0], cos(phase), 1e-7) << r << "," << j;
            EXPECT_NEAR(c[1], sin(phase), 1e-7) << r << "," << j;
        }
    }
}

// Rows are built one small DM chunk at a time, in any order of use, and
// each is the exact phase rounded once: the bits of a full table, also for
// the last chunk cut short by dm_chunk_large and after a new base.
TEST_F(DedisperseTest, ChirpRowsHaveTheSameBitsInEveryOrderOfUse) {
    st().dm_chunk_small = 6;  // 16 rows: chunks 0-5, 6-11 and a short 12-15
    client.science.release_fft();
    client.science.init();
    for (int base : {1000, 37}) {
        client.science.build_chirp_table(base);
        for (int r : {13, 2, 15, 7, 0, 12, 5, 6, 11}) {
            for (int j = 0; j < N; ++j) {
                const double phase = chirp_phase(base + r, bin_frequency(j, N));
                const fftwf_complex& c = client.science.chirp_row(r)[j];
                ASSERT_EQ(c[0], static_cast<float>(cos(phase))) << base << " " << r << "," << j;
                ASSERT_EQ(c[1], static_cast<float>(sin(phase))) << base << " " << r << "," << j;
            }
        }
    }
}

TEST_F(DedisperseTest, PowerMatchesDirectTransformsForBothSigns) {
    const int base = 37, row = 5;
    client.science.build_chirp_table(base);
    st().data_chunk_now = 8;
    transform();
    const std::vector<cd> x = samples();
    std::vector<cd> X(N);
    for (int k = 0; k < N; ++k)
        for (int n = 0; n < N; ++n) X[k] += x[n] * std::polar(1.0, -2 * M_PI * k * n / N);
    for (int sign : {1, -1}) {
        client.science.dedisperse(row, sign, client.power_series);
        const std::vector<float> p = series();
        for (int n = 0; n < N / 2; ++n) {
            cd y = 0;
            for (int k = 0; k < N; ++k) {
                const fftwf_complex& c = client.science.chirp_row(row)[k];
                const cd ck(c[0], sign > 0 ? c[1] : -c[1]);
                y += X[k] * ck * std::polar(1.0, 2 * M_PI * k * n / N);
            }
            EXPECT_NEAR(p[n], std::norm(y) / (2.0 * N * N), 1e-4) << "sign " << sign << " n " << n;
        }
    }
}

// The kept half of the inverse transform, bit for bit (re^2 + im^2) / 2N^2.
TEST_F(DedisperseTest, PowerIsExactlyThePlainFormula) {
    // Every path this processor has, down to the scalar one.
    for (kernel_path path : cvtest::all_kernel_paths) {
        cvtest::KernelPath use(path);
        SCOPED_TRACE(cvtest::path_name(path));
        client.science.build_chirp_table(150);
        transform();
        // A sign -1 trial alone: its series is the last one out of the
        // transform (a +1 trial makes its row's -1 series after its own).
        client.science.dedisperse(11, -1, client.power_series);
        const float norm = 2.0f * N * N;
        for (int i = 0; i < N / 2; ++i) {
            const float re = client.science.trial_out()[i][0], im = client.science.trial_out()[i][1];
            const volatile float sum = re * re + im * im;
            EXPECT_EQ(client.power_series[i], sum / norm) << i;
        }
    }
}

// The series of one row and sign by the plain formulas: the product into
// inv_buf, the client's own plan, then (re^2 + im^2) / 2N^2 of each value.
std::vector<float> plain_series(int row, int sign) {
    Science& sc = client.science;
    for (int i = 0; i < N; ++i) {
        const float xr = sc.fwd_buf()[i][0], xi = sc.fwd_buf()[i][1];
        const float cr = sc.chirp_row(row)[i][0], ci = sc.chirp_row(row)[i][1];
        const volatile float a = xr * cr, b = xi * ci, c = xi * cr, d = xr * ci;
        sc.inv_buf()[i][0] = sign > 0 ? a - b : a + b;
        sc.inv_buf()[i][1] = sign > 0 ? c + d : c - d;
    }
    fftwf_execute(sc.inverse_plan());
    const float norm = 2.0f * N * N;
    std::vector<float> p(N / 2);
    for (int i = 0; i < N / 2; ++i) {
        const float re = sc.trial_out()[i][0], im = sc.trial_out()[i][1];
        const volatile float sum = re * re + im * im;
        p[i] = sum / norm;
    }
    return p;
}

// A sign +1 trial also prepares the sign -1 product of its row; the -1
// trial must give the plain result whether it uses that product or not,
// also when the spectrum, the chirp table or the row changed in between.
TEST_F(DedisperseTest, BothSignsGiveThePlainSeriesBitForBit) {
    expect_plain_series_in_every_sign_case(st(), HIGH_PASS, plain_series, [this] { return levels_match_series(); });
}

TEST_F(DedisperseTest, NegativeSignIsTheConjugateChirp) {
    client.science.build_chirp_table(300);
    transform();
    const int row = 9;
    client.science.dedisperse(row, -1, client.power_series);
    const std::vector<float> minus = series();
    for (int j = 0; j < N; ++j) client.science.chirp_row(row)[j][1] *= -1.0f;
    client.science.dedisperse(row, 1, client.power_series);
    EXPECT_EQ(series(), minus);
}

TEST_F(DedisperseTest, DmZeroGivesTheSameSeriesForBothSigns) {
    client.science.build_chirp_table(0);
    transform();
    client.science.dedisperse(0, 1, client.power_series);
    const std::vector<float> plus = series();
    client.science.dedisperse(0, -1, client.power_series);
    EXPECT_EQ(series(), plus);
    // Without dispersion the series is the samples' own power, 2 / 2.
    for (float v : plus) EXPECT_NEAR(v, 1.0f, 1e-5);
}

TEST_F(DedisperseTest, NoisePowerHasMeanOne) {
    std::mt19937 rng(11);
    client.raw_data.resize(64 * N);
    for (auto& b : client.raw_data) b = static_cast<unsigned char>(rng());
    client.science.build_chirp_table(200);
    double sum = 0;
    int count = 0;
    for (int chunk = 0; chunk + N / 4 <= int(client.raw_data.size()); chunk += N / 4) {
        st().data_chunk_now = chunk;
        transform();
        for (int sign : {1, -1}) {
            client.science.dedisperse(3, sign, client.power_series);
            for (float v : series()) sum += v;
            count += N / 2;
        }
    }
    EXPECT_NEAR(sum / count, 1.0, 0.05);
}

TEST_F(DedisperseTest, HighPassOffLeavesTheSpectrumUntouched) {
    for (float hp : {0.0f, -5.0f, NAN}) {
        st().high_pass = hp;
        client.science.convert_raw_data(client.raw_data);
        client.science.forward_fft();
        std::vector<float> before(&client.science.fwd_buf()[0][0], &client.science.fwd_buf()[N][0]);
        client.science.high_pass_filter();
        std::vector<float> after(&client.science.fwd_buf()[0][0], &client.science.fwd_buf()[N][0]);
        EXPECT_EQ(after, before) << hp;
    }
}

TEST_F(DedisperseTest, HighPassRemovesZeroFrequencySymmetrically) {
    st().high_pass = HIGH_PASS;
    for (int i = 0; i < N; ++i) client.science.fwd_buf()[i][0] = client.science.fwd_buf()[i][1] = 1.0f;
    client.science.high_pass_filter();
    const fftwf_complex* g = client.science.fwd_buf();
    EXPECT_EQ(g[0][0], 0.0f);
    EXPECT_EQ(g[0][1], 0.0f);
    for (int d = 1; d < N / 2; ++d) {
        EXPECT_EQ(g[d][0], g[N - d][0]) << d;
        EXPECT_EQ(g[d][1], g[d][0]) << d;
        if (d > 1) {
            EXPECT_GE(g[d][0], g[d - 1][0]) << d;
        }
    }
    // Far from zero frequency only the mean-power correction remains.
    const double g0 = 1.0 / sqrt(1.0 - sqrt(2 * M_PI) * 2.0 / N);
    EXPECT_NEAR(g[N / 2][0], g0, 1e-6);
}

// The gains are built once per transform length and notch; every chunk
// still gets, bin for bin, exactly g0 * sqrt(1 - exp(-d^2 / 2w^2)) in single
// precision, also after the notch changes (g0 keeps its first value).
TEST_F(DedisperseTest, HighPassGainIsThePlainPerBinFormulaOnEveryChunk) {
    const float w1 = static_cast<float>(double(N) * HIGH_PASS / 2.5e6);
    const float g0 = static_cast<float>(1.0 / sqrt(1.0 - sqrt(6.2831852) * w1 / N));
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-40.0f, 40.0f);
    for (float hp : {HIGH_PASS, HIGH_PASS, 3 * HIGH_PASS, HIGH_PASS}) {
        st().high_pass = hp;
        std::vector<float> x(2 * N);
        for (float& v : x) v = u(rng);
        std::copy(x.begin(), x.end(), &client.science.fwd_buf()[0][0]);
        client.science.high_pass_filter();
        const float w = static_cast<float>(double(N) * hp / 2.5e6);
        const float two_w2 = 2.0f * w * w;
        for (int i = 0; i < N; ++i) {
            const int d = i < N / 2 ? i : N - i;
            const float dd = float(d) * float(d);
            const volatile float e = expf(-dd / two_w2);
            const volatile float h = g0 * sqrtf(1.0f - e);
            EXPECT_EQ(client.science.fwd_buf()[i][0], x[2 * i] * h) << hp << " bin " << i;
            EXPECT_EQ(client.science.fwd_buf()[i][1], x[2 * i + 1] * h) << hp << " bin " << i;
        }
    }
}

// g0 and the power normalisation keep their first values when the
// parameters change later (run in a child so the first use is its own).
TEST_F(DedisperseTest, GainAndNormalisationFixedAtFirstUse) {
    EXPECT_EXIT(
        {
            const double g0 = 1.0 / sqrt(1.0 - sqrt(2 * M_PI) * 2.0 / N);
            st().high_pass = HIGH_PASS;
            client.science.high_pass_filter();
            client.science.build_chirp_table(0);
            client.science.dedisperse(0, 1, client.power_series);
            // Twice the notch, twice the length.
            st().high_pass = 2 * HIGH_PASS;
            for (int i = 0; i < N; ++i) client.science.fwd_buf()[i][0] = 1.0f;
            client.science.high_pass_filter();
            bool ok = std::fabs(client.science.fwd_buf()[N / 2][0] - g0) < 1e-6;
            client.science.release_fft();
            st().fft_len = 2 * N;
            client.science.init();
            client.power_series.assign(N, 0.0f);
            for (int i = 0; i < 2 * N; ++i) {
                client.science.fwd_buf()[i][0] = i == 0 ? 1.0f : 0.0f;
                client.science.fwd_buf()[i][1] = 0.0f;
            }
            client.science.build_chirp_table(0);
            client.science.dedisperse(0, 1, client.power_series);
            // An impulse spectrum gives |y|^2 = 1 everywhere, over 2 * 64^2.
            ok = ok && client.power_series[3] == 1.0f / (2.0f * N * N);
            exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(DedisperseTest, TransformLengthNotMultipleOfEightEndsWithMinusTwo) {
    st().fft_len = 12;
    EXPECT_EXIT(client.science.convert_raw_data(client.raw_data), ::testing::ExitedWithCode(exit_code(-2)), "");
}

// A data size that is no multiple of fft_len/8 ends in a chunk that reaches
// past the data: the missing samples are zero.
TEST_F(DedisperseTest, LastChunkPastTheDataIsZeroPadded) {
    struct Case {
        int size, start, whole_bytes;
    };
    for (const Case c : {Case{20, 8, 12}, Case{20, 13, 7}, Case{20, 20, 0}, Case{20, 25, 0}}) {
        client.raw_data.resize(c.size);
        st().datasize = c.size;
        st().data_chunk_now = c.start;
        for (int i = 0; i < N; ++i) client.science.fwd_buf()[i][0] = client.science.fwd_buf()[i][1] = 7;
        client.science.convert_raw_data(client.raw_data);
        for (int k = 0; k < N; ++k) {
            const fftwf_complex& s = client.science.fwd_buf()[k];
            if (k < 4 * c.whole_bytes) {
                const int byte = client.raw_data[c.start + k / 4], bit = 2 * (k % 4);
                EXPECT_EQ(s[0], (byte >> bit) & 1 ? 1.0f : -1.0f) << c.start << ":" << k;
                EXPECT_EQ(s[1], (byte >> (bit + 1)) & 1 ? 1.0f : -1.0f) << c.start << ":" << k;
            } else {
                EXPECT_EQ(s[0], 0.0f) << c.start << ":" << k;
                EXPECT_EQ(s[1], 0.0f) << c.start << ":" << k;
            }
        }
    }
}

TEST_F(DedisperseTest, WisdomIsSavedAndAnOversizedFileIsIgnored) {
    // init has just planned and saved.
    std::ifstream in("wisdom.dat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("fftw"), std::string::npos);
    // Valid wisdom followed by padding beyond the import buffer: never read
    // past the buffer, and the planner still works.
    {
        std::ofstream out("wisdom.dat");
        out << text << std::string(70000, ' ');
    }
    client.science.release_fft();
    client.science.init();
    client.science.build_chirp_table(0);
    transform();
    client.science.dedisperse(0, 1, client.power_series);
    for (float v : series()) EXPECT_NEAR(v, 1.0f, 1e-5);
    struct stat sb;
    ASSERT_EQ(stat("wisdom.dat", &sb), 0);
    EXPECT_LT(sb.st_size, 70000);  // rewritten from the planner
}

// A pulse the maker disperses at DM index d and sign s comes back into
// focus at that DM and sign only.
class InjectionTest : public ScienceTest,
                      public ::testing::WithParamInterface<int> {};

TEST_P(InjectionTest, PulseIsStrongestAtItsDmSignAndPosition) {
    const std::string maker = std::string(CV_BIN_DIR) + "/cv_mkwu";
    const int sign = GetParam(), dm = 264, pos = 500, width = 1;
    const std::string cmd = maker + " --out wu.dat --raw-out raw.dat --datasize 8192 --fft-len 2048" +
                            " --pulse dm=" + std::to_string(dm) + ",sign=" + std::to_string(sign) +
                            ",pos=" + std::to_string(pos) + ",width=" + std::to_string(width) +
                            ",amp=20 > maker.log 2>&1";
    if (access(maker.c_str(), X_OK) != 0 || system(cmd.c_str()) != 0)
        GTEST_SKIP() << "cv_mkwu not available";
    std::ifstream in("raw.dat", std::ios::binary);
    client.raw_data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (client.raw_data.size() != 8192) GTEST_SKIP() << "cv_mkwu wrote no raw data";

    const int n = 2048, base = dm - 16;
    st().fft_len = n;
    st().dm_chunk_large = 32;
    st().datasize = 8192;
    st().high_pass = 0;
    st().data_chunk_now = 0;
    client.science.init();
    client.power_series.assign(n / 2, 0.0f);
    client.science.build_chirp_table(base);
    client.science.convert_raw_data(client.raw_data);
    client.science.forward_fft();

    auto peak = [&](int row, int s, int* at) {
        client.science.dedisperse(row, s, client.power_series);
        auto it = std::max_element(client.power_series.begin(), client.power_series.end());
        if (at) *at = int(it - client.power_series.begin());
        return *it;
    };
    int at = -1;
    const float focus = peak(dm - base, sign, &at);
    EXPECT_GE(at, pos);
    EXPECT_LT(at, pos + width);
    EXPECT_LT(peak(dm - base - 8, sign, nullptr), 0.5f * focus);
    EXPECT_LT(peak(dm - base + 8, sign, nullptr), 0.5f * focus);
    EXPECT_LT(peak(dm - base, -sign, nullptr), 0.5f * focus);
}

INSTANTIATE_TEST_SUITE_P(Signs, InjectionTest, ::testing::Values(1, -1));

}  // namespace
