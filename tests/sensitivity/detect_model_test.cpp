// The ideal-detector model against closed forms and the search's own
// threshold figures, and the recovery rules on hand-made signal lists.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "detect_model.h"

using namespace sensitivity;

namespace {

double poisson_tail(int a, double x) {  // Q(a, x) for whole a
    double term = 1, sum = 1;
    for (int k = 1; k < a; k++) sum += term *= x / k;
    return std::exp(-x) * sum;
}

TEST(DetectModel, GammaTailMatchesClosedForms) {
    struct Case {
        int a;
        double x;
    } cases[] = {{1, 0.5}, {1, 3}, {4, 1.78}, {4, 3.75}, {4, 10}, {16, 8}, {16, 30}, {60, 59.5}};
    for (const Case& c : cases)
        EXPECT_NEAR(gamma_q(c.a, c.x), poisson_tail(c.a, c.x), 1e-12) << c.a << " " << c.x;
    EXPECT_EQ(gamma_q(4, 0), 1.0);
    // Both sides of the switch from series to continued fraction at x = a + 1.
    EXPECT_NEAR(gamma_q(5, 5.9999), gamma_q(5, 6.0001), 1e-4);
    // Large shapes (profile bins of hundreds of samples): the median of
    // Gamma(a) is close to a - 1/3.
    EXPECT_NEAR(gamma_q(652, 652 - 1.0 / 3), 0.5, 2e-3);
}

TEST(DetectModel, OneBitStrengthAndItsInverse) {
    EXPECT_NEAR(one_bit_strength(1, 4, 1e12), 2 / M_PI, 1e-9);  // weak per sample: 2/pi
    for (double s : {0.1, 3.0, 20.0}) EXPECT_NEAR(one_bit_strength(amp_for_strength(s, 4, 2053), 4, 2053), s, 1e-9);
    // A pulse whose sweep holds (2/pi) spread / w or more cannot get there.
    EXPECT_EQ(amp_for_strength(2 / M_PI * 100 / 4, 4, 100), -1);
}

TEST(DetectModel, SingleSampleAtLevelZeroHasItsHalfPointAtThresholdOverLn2) {
    const double s = 21.5 / std::log(2.0) - 1;
    EXPECT_NEAR(pulse_matched_level(s, 0, 21.5), 0.5, 1e-12);
}

TEST(DetectModel, AllLevelsFindAtLeastTheMatchedLevelAndRiseWithStrength) {
    const std::vector<double> thresholds = {21.5, 24.74865, 30.015163, 38.773586, 53.662643, 79.565605};
    const pulse_union_model model(2, thresholds, 20000, 7);
    double last = 0;
    for (double s : {1.0, 3.0, 5.0, 7.0, 9.0, 14.0, 25.0, 60.0}) {
        const double p = model.detect_probability(s);
        EXPECT_GE(p, pulse_matched_level(s, 2, thresholds[2]) - 0.01) << s;
        EXPECT_GE(p, last) << s;
        last = p;
    }
    EXPECT_GT(last, 0.99);
    // With the one matched level alone the estimate is the closed form.
    const pulse_union_model one(0, {21.5}, 40000, 9);
    for (double s : {10.0, 30.0, 60.0}) EXPECT_NEAR(one.detect_probability(s), std::exp(-21.5 / (1 + s)), 0.01) << s;
}

TEST(DetectModel, TrainThresholdIsTheSearchTable) {
    EXPECT_EQ(train_threshold(137, 8, false), 1321);
    EXPECT_EQ(train_threshold(137, 8, false, 2.0), 1547);
    EXPECT_EQ(train_threshold(137, 128, true), 18453);
    // No signal: the chance a noise bin reaches its threshold is tiny; a
    // strong train is always found.
    EXPECT_LT(train_matched_bin(0, 163, 4, false), 1e-5);
    EXPECT_GT(train_matched_bin(1.0, 163, 4, false), 0.9999);
}

TEST(DetectModel, HalfPointInterpolatesInLogStrength) {
    EXPECT_NEAR(half_point({1, 4}, {0, 1}), 2, 1e-12);
    EXPECT_NEAR(half_point({1, 2, 8}, {0.1, 0.2, 0.8}), 4, 1e-12);
    EXPECT_EQ(half_point({1, 2}, {0.6, 0.9}), -1);  // already above half at the first point
    EXPECT_EQ(half_point({1, 2}, {0.1, 0.4}), -1);  // never reaches it
}

cv_signal single(int dm, int peak_bin, int scale) {
    cv_signal s;
    s.dm = dm;
    s.peak_bin = peak_bin;
    s.scale = scale;
    return s;
}

TEST(DetectModel, PulseRecoveryRules) {
    const pulse_injection inj{2053, -1, 83420, 4};
    struct Case {
        const char* what;
        cv_signal s;
        bool found;
    } cases[] = {
        {"at its DM, sign and first sample", single(-2053, 83420, 0), true},
        {"a later sample of it", single(-2053, 83423, 0), true},
        {"just after it", single(-2053, 83424, 0), false},
        {"a wide block that holds it", single(-2053, 83392, 5), true},
        {"a block that ends where it starts", single(-2053, 83416, 2), false},
        {"a neighbouring DM within the tolerance", single(-2057, 83420, 2), true},
        {"a DM beyond the tolerance", single(-2058, 83420, 2), false},
        {"the other sign", single(2053, 83420, 2), false},
    };
    for (const Case& c : cases) EXPECT_EQ(pulse_recovered({c.s}, inj, 4), c.found) << c.what;
    cv_signal rep = single(-2053, 83420, 2);
    rep.period = 100;
    EXPECT_FALSE(pulse_recovered({rep}, inj, 4)) << "a repeating pulse at the same place";
    EXPECT_TRUE(pulse_recovered({single(5, 0, 0), rep, single(-2053, 83420, 1)}, inj, 4)) << "anywhere in the list";
}

TEST(DetectModel, TrainRecoveryRules) {
    const train_injection inj{2048, 400.0, 2};  // 100 fold samples
    struct Case {
        const char* what;
        int dm, scale;
        double period;
        bool found;
    } cases[] = {
        {"the fundamental", 2048, 2, 100.002, true},
        {"its second harmonic", 2048, 2, 50.01, true},
        {"its eighth harmonic", 2048, 2, 12.5, true},
        {"just inside 1%", 2048, 2, 100.99, true},
        {"1% off", 2048, 2, 101.01, false},
        {"three halves", 2048, 2, 66.67, false},
        {"another DM", 2052, 2, 100, false},
        {"another fold level", 2048, 4, 25, false},
    };
    for (const Case& c : cases) {
        cv_signal s = single(c.dm, 0, c.scale);
        s.period = c.period;
        EXPECT_EQ(train_recovered({s}, inj), c.found) << c.what;
    }
    EXPECT_FALSE(train_recovered({single(2048, 0, 2)}, inj)) << "a single pulse";
}

}  // namespace
