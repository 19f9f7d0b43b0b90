// Every kernel on every path gives its plain version's bits, at the lengths
// where the vector bodies hand over to their tails, and writes nothing past
// its count.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cv_kernels.h"
#include "cv_test_util.h"

namespace {

constexpr int lengths[] = {0, 1, 3, 4, 7, 8, 15, 16, 17, 1023};
constexpr float guard = -12345.0f;

// Values away from zero (the sign of a zero is no result), with a NaN and
// an infinity among them where there is room unless finite: a kernel that
// combines values may give a NaN of another sign than its plain version,
// and the search's spectra hold none.
std::vector<float> values(int n, unsigned seed, bool finite = false) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.5f, 100.0f);
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) x = (rng() & 1) ? u(rng) : -u(rng);
    if (finite) return v;
    if (n > 5) v[5] = std::numeric_limits<float>::quiet_NaN();
    if (n > 9) v[9] = -std::numeric_limits<float>::infinity();
    return v;
}

// An output of n floats with guards behind it, started at one float past
// an aligned address so no path can count on alignment.
struct Out {
    explicit Out(int n) : store(static_cast<size_t>(n) + 9, guard) {}
    float* data() { return store.data() + 1; }
    std::vector<float> store;
};

struct Kernel {
    const char* name;
    // Runs the fast (plain = false) or the plain kernel on inputs made for
    // length n and returns every float it could have written.
    std::function<std::vector<float>(int n, bool plain)> run;
};

const Kernel kernels[] = {
    {"chirp_multiply",
     [](int n, bool plain) {
         const std::vector<float> x = values(2 * n, 1, true), c = values(2 * n, 2, true);
         Out plus(2 * n), minus(2 * n), only_plus(2 * n), only_minus(2 * n);
         auto f = plain ? chirp_multiply_plain : chirp_multiply;
         f(x.data(), c.data(), plus.data(), minus.data(), n);
         f(x.data(), c.data(), only_plus.data(), nullptr, n);
         f(x.data(), c.data(), nullptr, only_minus.data(), n);
         std::vector<float> all = plus.store;
         for (const Out* o : {&minus, &only_plus, &only_minus}) all.insert(all.end(), o->store.begin(), o->store.end());
         return all;
     }},
    {"power_spectrum",
     [](int n, bool plain) {
         const std::vector<float> y = values(2 * n, 3, true);
         Out by_inverse(n), by_division(n);
         auto f = plain ? power_spectrum_plain : power_spectrum;
         f(y.data(), by_inverse.data(), n, 2.0f * 32768 * 32768);
         f(y.data(), by_division.data(), n, 3.0f);
         std::vector<float> all = by_inverse.store;
         all.insert(all.end(), by_division.store.begin(), by_division.store.end());
         return all;
     }},
    {"power_levels",
     [](int n, bool plain) {
         // Also past whole tiles of the fused pass, with a rest behind them,
         // and with levels deeper than a tile's.
         std::vector<float> all;
         for (int n0 : {n, 3 * 1024 + n}) {
             for (int count : {1, 10, SERIES_LEVELS_MAX}) {
                 const std::vector<float> y = values(2 * n0, 10, true);
                 Out level0(n0), rest(static_cast<int>(series_levels::storage_floats(n0, count)));
                 series_levels levels;
                 levels.place(level0.data(), rest.data(), n0, count);
                 (plain ? power_levels_plain : power_levels)(y.data(), 2.0f * 32768 * 32768, levels);
                 all.insert(all.end(), level0.store.begin(), level0.store.end());
                 all.insert(all.end(), rest.store.begin(), rest.store.end());
             }
         }
         return all;
     }},
    {"rows_power",
     [](int n, bool plain) {
         // 16 rows of m columns (every multiple of 16 the paths' blocks
         // divide differently), rows one cache line longer: what lies
         // between them must not count.
         const int m = 16 * (1 + n % 4);
         const long stride = m + 8;
         std::vector<float> z = values(static_cast<int>(2 * ROWS * stride), 11, true);
         std::vector<float> tw(static_cast<size_t>(rows_twiddle_floats(m)));
         rows_twiddles(m, tw.data());
         Out by_inverse(8 * m), by_division(8 * m);
         auto f = plain ? rows_power_plain : rows_power;
         f(z.data(), stride, m, tw.data(), 2.0f * 32768 * 32768, by_inverse.data());
         f(z.data(), stride, m, tw.data(), 3.0f, by_division.data());
         std::vector<float> all = by_inverse.store;
         all.insert(all.end(), by_division.store.begin(), by_division.store.end());
         return all;
     }},
    {"levels_of_power",
     [](int n, bool plain) {
         // Level 0 made beforehand: the levels and maxima power_levels
         // would make from the same powers.
         std::vector<float> all;
         for (int n0 : {n, 3 * 1024 + n}) {
             for (int count : {1, 10, SERIES_LEVELS_MAX}) {
                 const std::vector<float> y = values(2 * n0, 12, true);
                 Out level0(n0), rest(static_cast<int>(series_levels::storage_floats(n0, count)));
                 series_levels levels;
                 levels.place(level0.data(), rest.data(), n0, count);
                 if (plain) {
                     power_levels_plain(y.data(), 2.0f * 32768 * 32768, levels);
                 } else {
                     power_spectrum_plain(y.data(), level0.data(), n0, 2.0f * 32768 * 32768);
                     levels_of_power(levels);
                 }
                 all.insert(all.end(), level0.store.begin(), level0.store.end());
                 all.insert(all.end(), rest.store.begin(), rest.store.end());
             }
         }
         return all;
     }},
    {"coadd_pairs",
     [](int n, bool plain) {
         std::vector<float> all;
         for (int len : {2 * n, 2 * n + 1}) {
             Out s(len);
             const std::vector<float> v = values(len, 4);
             std::copy(v.begin(), v.end(), s.data());
             (plain ? coadd_pairs_plain : coadd_pairs)(s.data(), len);
             all.insert(all.end(), s.store.begin(), s.store.end());
         }
         return all;
     }},
    {"max_value",
     [](int n, bool plain) {
         std::vector<float> all;
         auto f = plain ? max_value_plain : max_value;
         // Also with the largest value last, where only a tail sees it.
         std::vector<float> v = values(n, 5);
         all.push_back(f(v.data(), n));
         if (n > 0) v[static_cast<size_t>(n - 1)] = 1000.0f;
         all.push_back(f(v.data(), n));
         return all;
     }},
    {"add_turn",
     [](int n, bool plain) {
         Out prof(n);
         const std::vector<float> start = values(n, 6), src = values(n, 7);
         std::copy(start.begin(), start.end(), prof.data());
         (plain ? add_turn_plain : add_turn)(prof.data(), src.data(), n);
         return prof.store;
     }},
    {"apply_gain",
     [](int n, bool plain) {
         Out x(2 * n);
         const std::vector<float> start = values(2 * n, 8), gain = values(n, 9);
         std::copy(start.begin(), start.end(), x.data());
         (plain ? apply_gain_plain : apply_gain)(x.data(), gain.data(), n);
         return x.store;
     }},
};

class KernelTest : public ::testing::TestWithParam<Kernel> {};

TEST_P(KernelTest, PlainBitsOnEveryPath) {
    const Kernel& k = GetParam();
    for (kernel_path path : cvtest::all_kernel_paths) {
        cvtest::KernelPath use(path);
        for (int n : lengths) {
            SCOPED_TRACE(std::string(cvtest::path_name(path)) + ", length " + std::to_string(n));
            const std::vector<float> want = k.run(n, true);
            const std::vector<float> got = k.run(n, false);
            ASSERT_EQ(want.size(), got.size());
            EXPECT_EQ(0, std::memcmp(want.data(), got.data(), sizeof(float) * want.size()));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, KernelTest, ::testing::ValuesIn(kernels),
                         [](const ::testing::TestParamInfo<Kernel>& i) { return std::string(i.param.name); });

TEST(KernelPathTest, CapNarrowsThePathAndNeverWidensIt) {
    const kernel_path own = active_kernel_path();
    {
        cvtest::KernelPath use(kernel_path::scalar);
        EXPECT_EQ(active_kernel_path(), kernel_path::scalar);
    }
    {
        cvtest::KernelPath use(kernel_path::sse2);
        EXPECT_EQ(active_kernel_path(), own < kernel_path::sse2 ? own : kernel_path::sse2);
    }
    EXPECT_EQ(active_kernel_path(), own);
}

}  // namespace
