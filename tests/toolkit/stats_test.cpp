// One incomplete gamma function for the tools: right far into the tail, and
// the catalogue's significance of a single pulse the same tail the ideal
// detector computes.
#include <gtest/gtest.h>

#include <cmath>

#include "cv_stats.h"
#include "detect_model.h"
#include "sift.h"

namespace {

// ln Q(n, x) for a whole n: the Poisson sum e^-x sum_{k<n} x^k / k!, in logs.
double log_poisson_tail(int n, double x) {
    double lmax = -HUGE_VAL;
    for (int k = 0; k < n; k++) lmax = std::max(lmax, k * std::log(x) - std::lgamma(k + 1.0));
    double s = 0;
    for (int k = 0; k < n; k++) s += std::exp(k * std::log(x) - std::lgamma(k + 1.0) - lmax);
    return -x + lmax + std::log(s);
}

TEST(Stats, GammaTailMatchesClosedFormsFarBelowTheSmallestDouble) {
    for (int n : {1, 2, 8, 64, 1024, 16384}) {
        for (double f : {0.5, 1.0, 1.5, 3.0, 10.0}) {
            const double x = f * n + (f > 1 ? 100 : 0);
            const double want = log_poisson_tail(n, x);
            EXPECT_NEAR(stats::log_gamma_q(n, x), want, 1e-9 * std::max(1.0, std::fabs(want))) << n << " " << x;
        }
    }
    // e^-800 is no double; its log is.
    EXPECT_NEAR(stats::log_gamma_q(1, 800), -800, 1e-9);
    EXPECT_EQ(stats::gamma_q(1, 800), 0.0);
    EXPECT_EQ(stats::gamma_q(4, 0), 1.0);
    EXPECT_EQ(stats::log_gamma_q(4, 0), 0.0);
}

TEST(Stats, CatalogueSignificanceIsTheIdealDetectorsTail) {
    // At every coadd level, the power whose noise tail the detector gives as
    // Q has the significance whose normal tail is Q.
    for (int level = 0; level < 15; level++) {
        const double n = std::ldexp(1.0, level);
        for (double excess : {2.0, 5.0, 10.0, 30.0}) {
            const double power = n + excess * std::sqrt(n) + 5;
            const double q = sensitivity::gamma_q(n, power);
            ASSERT_GT(q, 0) << level << " " << excess;
            const double sigma = catalog::single_pulse_sigma(power, level);
            EXPECT_NEAR(stats::log_normal_tail(sigma), std::log(q), 1e-6 * std::fabs(std::log(q)))
                << level << " " << excess;
        }
    }
}

}  // namespace
