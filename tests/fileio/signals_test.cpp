// The signal list's matching and replacement rules.
#include <string>
#include <vector>

#include "cv_signals.h"
#include "records.h"

#include <gtest/gtest.h>

namespace {

// Sets no period, so the matching rules take it as a single pulse, known by scale and peak_bin
// with peak_power as its strength.
cv_signal single(int scale, int peak_bin, double power, int dm = 1) {
    cv_signal s;
    s.scale = scale;
    s.peak_bin = peak_bin;
    s.peak_power = power;
    s.dm = dm;
    return s;
}

// The nonzero period makes it a repeating pulse, known by scale, ffa_scale and period with
// num_std_devs as its strength.
cv_signal repeating(int scale, int ffa_scale, double period, double sigma, int dm = 1) {
    cv_signal s;
    s.scale = scale;
    s.ffa_scale = ffa_scale;
    s.period = period;
    s.num_std_devs = sigma;
    s.dm = dm;
    return s;
}

// what is also used as the test's name, so it must be unique and hold letters, digits and
// underscores alone.
struct MatchCase {
    const char* what;
    cv_signal listed;
    cv_signal offered;
    bool same;
};

class SameSignalTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(SameSignalTest, Matches) {
    // The argument order matters: the listed signal comes first and its period is the base of the
    // ratio.
    EXPECT_EQ(same_signal(GetParam().listed, GetParam().offered), GetParam().same) << GetParam().what;
}

// For repeating pulses the ratio of the periods decides: 100.9 / 100 = 1.009 matches, 101 / 100 =
// 1.01 is already out, and 99.01 / 100 = 0.9901 is still in. The dm plays no part, as the first
// case shows.
INSTANTIATE_TEST_SUITE_P(
    Rules, SameSignalTest,
    ::testing::Values(
        MatchCase{"single_same_bin_and_scale_other_dm", single(2, 100, 30, 5), single(2, 100, 10, -9), true},
        MatchCase{"single_other_bin", single(2, 100, 30), single(2, 101, 30), false},
        MatchCase{"single_other_scale", single(2, 100, 30), single(3, 100, 30), false},
        MatchCase{"single_vs_repeating", single(2, 100, 30), repeating(2, 0, 100, 9), false},
        MatchCase{"repeating_vs_single", repeating(2, 0, 100, 9), single(2, 0, 30), false},
        MatchCase{"period_within_one_percent", repeating(1, 2, 100.0, 9), repeating(1, 2, 100.9, 5), true},
        MatchCase{"period_one_percent_off", repeating(1, 2, 100.0, 9), repeating(1, 2, 101.0, 5), false},
        MatchCase{"period_below", repeating(1, 2, 100.0, 9), repeating(1, 2, 99.01, 5), true},
        // The window is relative to the listed period: 101/100 is out, 100/101 in.
        MatchCase{"ratio_is_new_over_listed", repeating(1, 2, 101.0, 9), repeating(1, 2, 100.0, 5), true},
        MatchCase{"repeating_other_scale", repeating(1, 2, 100, 9), repeating(2, 2, 100, 9), false},
        MatchCase{"repeating_other_ffa_scale", repeating(1, 2, 100, 9), repeating(1, 3, 100, 9), false}),
    [](const ::testing::TestParamInfo<MatchCase>& p) { return std::string(p.param.what); });

// The return value tells whether the list grew. A stronger duplicate is stored and still gives
// false.
TEST(AddSignalTest, StrongerDuplicateReplacesInPlaceAndCountsOnce) {
    std::vector<cv_signal> list;
    EXPECT_TRUE(add_signal(list, single(0, 5, 22)));
    EXPECT_TRUE(add_signal(list, single(1, 5, 40)));
    // Same scale and bin as the first entry with power 50 against 22. The new dm and series show
    // that the whole signal is taken over, not just its power.
    cv_signal strong = single(0, 5, 50, -300);
    strong.time_series.data = {1, 2, 3};
    EXPECT_FALSE(add_signal(list, strong));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].dm, -300);
    EXPECT_DOUBLE_EQ(list[0].peak_power, 50);
    EXPECT_EQ(list[0].time_series.data, (std::vector<unsigned char>{1, 2, 3}));
    EXPECT_EQ(list[1].scale, 1);
}

// Here dm marks who is stored: the listed signals carry 7, the offered ones 8 or 9. A tie in power
// (30) or in sigma (8) keeps the listed one.
TEST(AddSignalTest, EqualOrWeakerDuplicateChangesNothing) {
    std::vector<cv_signal> list;
    add_signal(list, single(0, 5, 30, 7));
    add_signal(list, repeating(0, 1, 500, 8, 7));
    EXPECT_FALSE(add_signal(list, single(0, 5, 30, 8)));
    EXPECT_FALSE(add_signal(list, single(0, 5, 29, 9)));
    EXPECT_FALSE(add_signal(list, repeating(0, 1, 501, 8, 9)));
    EXPECT_FALSE(add_signal(list, repeating(0, 1, 502, 7.5, 9)));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].dm, 7);
    EXPECT_EQ(list[1].dm, 7);
}

TEST(AddSignalTest, RepeatingPulsesCompareBySigmaNotPower) {
    std::vector<cv_signal> list;
    cv_signal a = repeating(0, 1, 500, 8, 1);
    a.peak_power = 100;
    add_signal(list, a);
    // 503 / 500 = 1.006, so it matches. Sigma 9 beats 8 although the power falls from 100 to 1,
    // and the entry's period becomes 503, the base for later matches.
    cv_signal b = repeating(0, 1, 503, 9, 2);
    b.peak_power = 1;
    EXPECT_FALSE(add_signal(list, b));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].dm, 2);
    EXPECT_DOUBLE_EQ(list[0].period, 503);
}

TEST(AddSignalTest, FirstMatchingEntryIsTheOneCompared) {
    // 100 and 101.5 are more than one per cent apart; 100.8 is within one
    // per cent of both, and the walk stops at the first.
    std::vector<cv_signal> list;
    EXPECT_TRUE(add_signal(list, repeating(0, 0, 100.0, 5)));
    EXPECT_TRUE(add_signal(list, repeating(0, 0, 101.5, 5)));
    // 100.8 matches both; the first entry takes it.
    EXPECT_FALSE(add_signal(list, repeating(0, 0, 100.8, 6)));
    // After the replacement the entries lie within one per cent of each other (101.5 / 100.8 is
    // about 1.007), yet they stay separate: a replacement does not merge entries.
    EXPECT_DOUBLE_EQ(list[0].period, 100.8);
    EXPECT_DOUBLE_EQ(list[1].period, 101.5);
}

}  // namespace
