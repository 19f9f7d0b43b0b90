// The DM trials' inverse transform in rows: FFTW's transforms of 16 rows of
// m columns and rows_power make the whole transform's kept half, and
// dedisperse gives, bit for bit, what those plain steps give.
//
// The power normalisation is fixed at its first use in the process: every
// test here that reaches dedisperse uses one transform length (256, the
// shortest that runs in rows).
#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include <fftw3.h>

#include "cv_chirp.h"
#include "science_fixture.h"

namespace {

constexpr int N = 256;

// Powers |y|^2 / norm of the first 8 m values of the 16 m-point inverse
// transform of x, through the rows: x in the rows' layout, FFTW's plan of
// the rows, then rows_power (path: the active one, or the plain loop).
std::vector<float> rows_series(const std::vector<std::complex<float>>& x, float norm, bool plain) {
    const int n = static_cast<int>(x.size()), m = n / ROWS;
    const int stride = m + 8;
    fftwf_complex* z = fftwf_alloc_complex(static_cast<size_t>(ROWS) * stride);
    fftwf_plan plan =
        fftwf_plan_many_dft(1, &m, ROWS, z, nullptr, 1, stride, z, nullptr, 1, stride, FFTW_BACKWARD, FFTW_ESTIMATE);
    for (int j = 0; j < n; ++j) {
        z[(j % ROWS) * stride + j / ROWS][0] = x[static_cast<size_t>(j)].real();
        z[(j % ROWS) * stride + j / ROWS][1] = x[static_cast<size_t>(j)].imag();
    }
    fftwf_execute(plan);
    std::vector<float> tw(static_cast<size_t>(rows_twiddle_floats(m)));
    rows_twiddles(m, tw.data());
    std::vector<float> p(static_cast<size_t>(n / 2));
    (plain ? rows_power_plain : rows_power)(&z[0][0], stride, m, tw.data(), norm, p.data());
    fftwf_destroy_plan(plan);
    fftwf_free(z);
    return p;
}

// The rows' result against the transform in double precision: the split is
// the whole transform, rounded no worse than FFTW's single-precision one.
// At the search's length (m 2048) and at the shortest (16), for noise; and
// a lone bin 0 of n gives n at every time, 1/2 after the normalisation,
// exactly.
TEST(RowsTransform, IsTheWholeTransformsKeptHalf) {
    for (int m : {16, 2048}) {
        const int n = ROWS * m;
        std::mt19937 rng(static_cast<unsigned>(m));
        std::normal_distribution<float> g;
        std::vector<std::complex<float>> x(static_cast<size_t>(n));
        for (auto& v : x) v = {g(rng), g(rng)};
        const float norm = 2.0f * n * n;
        const std::vector<float> p = rows_series(x, norm, false);

        fftw_complex* d = fftw_alloc_complex(static_cast<size_t>(n));
        fftwf_complex* f = fftwf_alloc_complex(static_cast<size_t>(n));
        for (int j = 0; j < n; ++j) {
            d[j][0] = f[j][0] = x[static_cast<size_t>(j)].real();
            d[j][1] = f[j][1] = x[static_cast<size_t>(j)].imag();
        }
        fftw_plan dp = fftw_plan_dft_1d(n, d, d, FFTW_BACKWARD, FFTW_ESTIMATE);
        fftwf_plan fp = fftwf_plan_dft_1d(n, f, f, FFTW_BACKWARD, FFTW_ESTIMATE);
        fftw_execute(dp);
        fftwf_execute(fp);
        double mean = 0, worst_rows = 0, worst_fftw = 0;
        for (int j = 0; j < n / 2; ++j) mean += (d[j][0] * d[j][0] + d[j][1] * d[j][1]) / norm;
        mean /= n / 2;
        for (int j = 0; j < n / 2; ++j) {
            const double exact = (d[j][0] * d[j][0] + d[j][1] * d[j][1]) / norm;
            const double single = (static_cast<double>(f[j][0]) * f[j][0] + static_cast<double>(f[j][1]) * f[j][1]) / norm;
            worst_rows = std::max(worst_rows, std::fabs(p[static_cast<size_t>(j)] - exact) / mean);
            worst_fftw = std::max(worst_fftw, std::fabs(single - exact) / mean);
        }
        EXPECT_LT(worst_rows, 1e-5) << "m " << m;
        EXPECT_LT(worst_rows, 4 * worst_fftw + 1e-6) << "m " << m;
        std::vector<std::complex<float>> impulse(static_cast<size_t>(n));
        impulse[0] = static_cast<float>(n);
        for (bool plain : {false, true}) {
            const std::vector<float> flat = rows_series(impulse, norm, plain);
            EXPECT_TRUE(std::all_of(flat.begin(), flat.end(), [](float v) { return v == 0.5f; })) << "m " << m;
        }
        fftw_destroy_plan(dp);
        fftwf_destroy_plan(fp);
        fftw_free(d);
        fftwf_free(f);
    }
}

class RowsDedisperseTest : public ScienceTest {
protected:
    void SetUp() override {
        ScienceTest::SetUp();
        st().fft_len = N;
        st().dm_chunk_large = 16;
        st().dm_chunk_small = 4;
        st().high_pass = 0;
        client.science.init();
        ASSERT_TRUE(client.science.in_rows());
        client.power_series.assign(N / 2, 0.0f);
        std::mt19937 rng(9);
        client.raw_data.resize(4 * N);
        for (auto& b : client.raw_data) b = static_cast<unsigned char>(rng());
        st().datasize = static_cast<int>(client.raw_data.size());
    }

    // The series of one row and sign by the plain steps: the product of the
    // spectrum and the chirp, bin by bin, then the rows' plain transform.
    std::vector<float> plain_series(int row, int sign) {
        Science& sc = client.science;
        std::vector<std::complex<float>> p(N);
        for (int j = 0; j < N; ++j) {
            const float xr = sc.fwd_buf()[j][0], xi = sc.fwd_buf()[j][1];
            const fftwf_complex& c = sc.chirp_row(row)[sc.spectrum_slot(j)];
            const volatile float a = xr * c[0], b = xi * c[1], e = xi * c[0], d = xr * c[1];
            p[static_cast<size_t>(j)] = sign > 0 ? std::complex<float>(a - b, e + d) : std::complex<float>(a + b, e - d);
        }
        return rows_series(p, 2.0f * N * N, true);
    }
};

// Every bin of a chirp row has a slot of its own, at the phase of its bin;
// the slots between the rows stay zero.
TEST_F(RowsDedisperseTest, ChirpRowsHoldEveryBinOnceAndZerosBetweenTheRows) {
    Science& sc = client.science;
    sc.build_chirp_table(700);
    const int row = 5;
    std::vector<int> seen(sc.spectrum_slots(), 0);
    for (int j = 0; j < N; ++j) {
        const long slot = sc.spectrum_slot(j);
        ASSERT_GE(slot, 0);
        ASSERT_LT(slot, static_cast<long>(sc.spectrum_slots()));
        ++seen[static_cast<size_t>(slot)];
        const double phase = chirp_phase(700 + row, bin_frequency(j, N));
        EXPECT_EQ(sc.chirp_row(row)[slot][0], static_cast<float>(cos(phase))) << j;
        EXPECT_EQ(sc.chirp_row(row)[slot][1], static_cast<float>(sin(phase))) << j;
    }
    for (size_t s = 0; s < seen.size(); ++s) {
        if (seen[s] == 1) continue;
        EXPECT_EQ(seen[s], 0) << s;
        EXPECT_EQ(sc.chirp_row(row)[s][0], 0.0f) << s;
        EXPECT_EQ(sc.chirp_row(row)[s][1], 0.0f) << s;
    }
}

// Both signs on every path, also when the spectrum or the chirps changed
// between the +1 trial and the -1 trial of a row (the rows' copy of the
// spectrum must follow every change).
TEST_F(RowsDedisperseTest, BothSignsGiveThePlainSeriesBitForBit) {
    const auto levels_ok = [] {
        const series_levels& L = client.science.levels();
        std::vector<float> v(client.power_series);
        for (int s = 0; s < L.count; ++s) {
            if (L.n[s] != (N / 2) >> s || !std::equal(v.begin(), v.begin() + L.n[s], L.values[s])) return false;
            coadd_pairs_plain(v.data(), L.n[s]);
        }
        return true;
    };
    expect_plain_series_in_every_sign_case(st(), 150000.0f, [this](int row, int sign) { return plain_series(row, sign); },
                                           levels_ok);
}

}  // namespace
