// The plotting kit's arithmetic: tick choice on linear and log10 axes, tick
// labels, range padding, the colour map and the data-to-pixel mapping.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cv_plotkit.h"

using namespace plotkit;

namespace {

// Whether step is 1, 2 or 5 times a power of ten.
bool is_nice(double step) {
    // The mantissa is left after dividing by the power of ten below the step: 0.002 has log10 of
    // about -2.7, floored to -3, so m is 2. The added 1e-9 keeps a power of ten whose logarithm
    // comes out a hair low from being floored one decade down and giving 10.
    const double m = step / std::pow(10.0, std::floor(std::log10(step) + 1e-9));
    return std::fabs(m - 1) < 1e-6 || std::fabs(m - 2) < 1e-6 || std::fabs(m - 5) < 1e-6;
}

TEST(PlotkitTest, LinearTicksAreEvenNiceAndInsideTheRange) {
    const struct {
        double lo, hi;
    } ranges[] = {{0, 1}, {-3, 7}, {0.0012, 0.0047}, {255.2, 272.9}, {-15000, 15000}, {1e-7, 3e-7},
                  {7.99838e-3, 8.00082e-3}, {-1, -0.25}, {0, 1e9}};
    for (const auto& r : ranges) {
        const std::vector<double> t = linear_ticks(r.lo, r.hi, 6);
        const std::string where = std::to_string(r.lo) + ".." + std::to_string(r.hi);
        // Must stop the test on failure, because the step below is read from the first two ticks.
        ASSERT_GE(t.size(), 3u) << where;
        EXPECT_LE(t.size(), 13u) << where;
        const double step = t[1] - t[0];
        EXPECT_TRUE(is_nice(step)) << where << " step " << step;
        for (std::size_t i = 0; i < t.size(); i++) {
            // The slack is a billionth of a step, so a tick that sits on the end of the range may
            // carry a rounding error without counting as outside.
            EXPECT_GE(t[i], r.lo - 1e-9 * step) << where;
            EXPECT_LE(t[i], r.hi + 1e-9 * step) << where;
            if (i > 0) {
                EXPECT_NEAR(t[i] - t[i - 1], step, step * 1e-6) << where;
            }
        }
        // No room left for one more tick at either end.
        EXPECT_LT(t.front() - step, r.lo) << where;
        // For -3 to 7 with step 2 the ticks run from -2 to 6: one more would be -4 or 8, both
        // outside.
        EXPECT_GT(t.back() + step, r.hi) << where;
    }
    // The extra parentheses keep the commas of the braced list from splitting the macro's
    // arguments.
    EXPECT_EQ(linear_ticks(-3, 7, 5), (std::vector<double>{-2, 0, 2, 4, 6}));
    // Zero is exactly zero, never a rounding residue.
    for (double v : linear_ticks(-0.3, 0.3, 6))
        if (std::fabs(v) < 1e-3) {
            // Compared exactly, since a residue such as 5e-17 would pass any tolerance.
            EXPECT_EQ(v, 0.0);
        }
    // A range of one point gives that point as its only tick, and an end that is not a number
    // gives none.
    EXPECT_EQ(linear_ticks(5, 5), std::vector<double>{5});
    EXPECT_TRUE(linear_ticks(0, NAN).empty());
}

TEST(PlotkitTest, LogTicksByDecadeSpan) {
    const struct {
        double lo, hi;
        std::vector<double> want;
    } cases[] = {
        {1, 100, {1, 2, 5, 10, 20, 50, 100}},                       // two decades: 1, 2, 5 in each
        {0.9, 1100, {1, 10, 100, 1000}},                            // more: decades only
        {3e-5, 2e3, {1e-4, 1e-3, 1e-2, 0.1, 1, 10, 100, 1000}},     // 7.8 decades
        {1e-10, 1e10, {1e-9, 1e-6, 1e-3, 1, 1e3, 1e6, 1e9}},        // 20 decades: every third
        {2, 8, {2, 3, 4, 5, 6, 7, 8}},                              // under one decade: linear
    };
    for (const auto& c : cases) {
        const std::vector<double> t = log_ticks(c.lo, c.hi);
        // The sizes must agree before the loop, which indexes the expected list by the tick's
        // position.
        ASSERT_EQ(t.size(), c.want.size()) << c.lo << ".." << c.hi;
        // The tolerance is relative because the expected ticks run from 1e-9 to 1e9.
        for (std::size_t i = 0; i < t.size(); i++) EXPECT_NEAR(t[i], c.want[i], c.want[i] * 1e-9) << c.lo;
    }
    // Zero and negative values have no logarithm, so such a range yields no ticks.
    EXPECT_TRUE(log_ticks(0, 10).empty());
    EXPECT_TRUE(log_ticks(-1, 10).empty());
}

TEST(PlotkitTest, TickLabels) {
    const struct {
        double v, step;
        const char* want;
    } cases[] = {
        {0.1 + 0.2, 0.1, "0.3"}, {-1e-17, 0.1, "0.0"},    {1000, 500, "1000"}, {-2.5, 0.5, "-2.5"},
        {0.008, 0.0005, "0.0080"}, {2.5e-5, 5e-6, "2.5e-5"}, {3e7, 1e7, "3e7"},
    };
    // The step sets the number of decimals: 0.008 at step 0.0005 becomes 0.0080, and -1e-17 at
    // step 0.1 becomes 0.0 without a minus sign.
    for (const auto& c : cases) EXPECT_EQ(tick_label(c.v, c.step), c.want) << c.v;
    EXPECT_EQ(log_tick_label(1e-5), "1e-5");
    EXPECT_EQ(log_tick_label(0.001), "0.001");
    EXPECT_EQ(log_tick_label(200), "200");
    EXPECT_EQ(log_tick_label(1e6), "1e6");
}

TEST(PlotkitTest, PadRangeWidensAndSeparatesOnePoint) {
    const struct {
        double lo, hi;
        scale_kind kind;
        double want_lo, want_hi;
    } cases[] = {
        {0, 10, scale_kind::linear, -0.5, 10.5}, {4, 4, scale_kind::linear, 3.6, 4.4},
        {0, 0, scale_kind::linear, -1, 1},       {1, 100, scale_kind::log10, std::pow(10, -0.1), std::pow(10, 2.1)},
        {10, 10, scale_kind::log10, std::sqrt(10.0), std::sqrt(1000.0)},
    };
    // Linear 0 to 10 grows by 5% of its width, 0.5, at both ends; on a log axis the same share is
    // taken of the exponents, so 0 to 2 becomes -0.1 to 2.1. A single point is spread by a tenth
    // of its value, by 1 if it is zero, or by half a decade on a log axis.
    for (const auto& c : cases) {
        double lo = c.lo, hi = c.hi;
        pad_range(lo, hi, c.kind, 0.05);
        EXPECT_NEAR(lo, c.want_lo, 1e-9 * std::fabs(c.want_hi)) << c.lo << ".." << c.hi;
        EXPECT_NEAR(hi, c.want_hi, 1e-9 * std::fabs(c.want_hi)) << c.lo << ".." << c.hi;
    }
}

// Weighted sum with the Rec. 709 factors, which add up to 1, so components from 0 to 1 give a
// result from 0 to 1.
double luminance(rgb c) { return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b; }

TEST(PlotkitTest, ColourMapRunsDarkToLightAndClamps) {
    const rgb lo = colour_map(0), hi = colour_map(1);
    EXPECT_NEAR(lo.r * 255, 0x44, 0.01);
    EXPECT_NEAR(lo.b * 255, 0x54, 0.01);
    EXPECT_NEAR(hi.r * 255, 0xfd, 0.01);
    EXPECT_NEAR(hi.g * 255, 0xe7, 0.01);
    // Lightness grows steadily, so order reads the same in grey.
    double last = -1;
    // The comparison is strict, so even a flat stretch between two of the 201 samples fails.
    for (int i = 0; i <= 200; i++) {
        const double l = luminance(colour_map(i / 200.0));
        EXPECT_GT(l, last) << i;
        last = l;
    }
    EXPECT_DOUBLE_EQ(colour_map(-3).r, lo.r);
    EXPECT_DOUBLE_EQ(colour_map(7).g, hi.g);
    EXPECT_DOUBLE_EQ(colour_map(NAN).b, lo.b);

    axis power;
    power.kind = scale_kind::log10;
    power.lo = 10;
    power.hi = 1000;
    // Positions are taken between the logarithms: 100 lies at (2 - 1) / (3 - 1) = 0.5. A value
    // above the range clamps to 1, and one without a logarithm goes to 0.
    EXPECT_DOUBLE_EQ(colour_position(power, 100), 0.5);
    EXPECT_DOUBLE_EQ(colour_position(power, 1e6), 1.0);
    EXPECT_DOUBLE_EQ(colour_position(power, -5), 0.0);
}

TEST(PlotkitTest, PanelMapsDataToPixels) {
    canvas c(200, 200);
    axis xa, ya;
    xa.kind = scale_kind::log10;
    xa.lo = 1e-3;
    xa.hi = 10;
    ya.lo = -50;
    ya.hi = 150;
    panel p(c, 20, 10, 160, 100, xa, ya, "");
    // Every decade takes the same width; y grows upwards.
    EXPECT_DOUBLE_EQ(p.px(1e-3), 20);
    // Four decades share 160 pixels, 40 for each, starting at x = 20: 1e-2 is one decade in, at
    // 60, and 1 is three decades in, at 140.
    EXPECT_NEAR(p.px(1e-2), 60, 1e-9);
    EXPECT_NEAR(p.px(1), 140, 1e-9);
    EXPECT_DOUBLE_EQ(p.py(150), 10);
    // 200 units cover 100 pixels downwards from 150 at y = 10, so 0 lies 75 pixels lower, at 85.
    EXPECT_DOUBLE_EQ(p.py(0), 85);
    EXPECT_TRUE(p.inside(0.5, 0));
    EXPECT_FALSE(p.inside(0, 0));   // log axis: no place for 0
    EXPECT_FALSE(p.inside(20, 0));  // past the range
    EXPECT_FALSE(p.inside(1, NAN));
}

TEST(PlotkitTest, PngWriteFailureSaysWhy) {
    canvas c(10, 10);
    std::string error;
    EXPECT_FALSE(c.write_png("/nonexistent-folder/x.png", error));
    EXPECT_EQ(error, "cannot write /nonexistent-folder/x.png: No such file or directory");
}

}  // namespace
