// The viewer's preferences, texts, graph clock and camera arithmetic.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "cv_gfx_logic.h"

namespace {

// The record is heap-allocated and cleared byte by byte, which overrides any default member
// values. Every text field therefore starts as an empty string and every number as zero, so a test
// sets only the fields it checks.
std::unique_ptr<cv_shmem> zeroed_record() {
    auto shm = std::make_unique<cv_shmem>();
    std::memset(shm.get(), 0, sizeof *shm);
    return shm;
}

// Local time is the volunteer's; pin it so the dates below are exact.
class ViewerUtcTest : public testing::Test {
protected:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer be valid once the environment changes.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        saved_ = tz ? tz : "";
        had_tz_ = tz != nullptr;
        setenv("TZ", "UTC", 1);
        // The C library caches the time zone, so it has to be told to read TZ again, here and
        // after the restore.
        tzset();
    }
    void TearDown() override {
        // An unset TZ and an empty one mean different things to the C library, so a variable that
        // was absent is removed again and not set to an empty string.
        if (had_tz_) setenv("TZ", saved_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    std::string saved_;
    bool had_tz_ = false;
};

TEST(ViewerSkyTextTest, RightAscension) {
    struct { double ra; const char* text; } cases[] = {
        {5.5, " 5 hr 30'  0\" RA"},
        {23.999, "23 hr 59' 56\" RA"}, // seconds truncate
        {0.0, " 0 hr  0'  0\" RA"},
        {12.0 + 1.0 / 60 + 1.5 / 3600, "12 hr  1'  1\" RA"},
    };
    for (const auto& c : cases) EXPECT_EQ(ra_text(c.ra), c.text) << c.ra;
}

// The sign has to come from the value itself and not from its whole degrees: -0.5 has zero whole
// degrees but must still print as "-0 deg 30'".
TEST(ViewerSkyTextTest, DeclinationKeepsOneSignBeforeTheAbsoluteParts) {
    struct { double dec; const char* text; } cases[] = {
        {18.25, "+18 deg 15'  0\" Dec"},
        {-5.5, "-5 deg 30'  0\" Dec"},
        {-0.5, "-0 deg 30'  0\" Dec"},
        {-45.75, "-45 deg 45'  0\" Dec"},
        {0.0, "+0 deg  0'  0\" Dec"},
    };
    for (const auto& c : cases) EXPECT_EQ(dec_text(c.dec), c.text) << c.dec;
}

// Values that are not finite print like zero. For a finite but absurd value only a non-empty text
// is required, so its exact digits are left open.
TEST(ViewerSkyTextTest, TornPositionsStayPrintable) {
    EXPECT_EQ(ra_text(NAN), " 0 hr  0'  0\" RA");
    EXPECT_EQ(dec_text(-INFINITY), "+0 deg  0'  0\" Dec");
    EXPECT_FALSE(ra_text(1e300).empty());
}

// Julian day 2440587.5 is the Unix epoch. 2451545.0 lies 10957.5 days later, which is noon on 1
// January 2000. The epoch itself, anything before it and values beyond a usable time all read
// "Unknown".
TEST_F(ViewerUtcTest, RecordingTime) {
    EXPECT_EQ(recording_time_text(2451545.0), "Jan 01 12:00:00 2000");
    EXPECT_EQ(recording_time_text(2440588.5), "Jan 02 00:00:00 1970");
    for (double jd : {2440587.5, 2440000.0, 0.0, -1e300, 1e300, double(NAN), double(INFINITY)})
        EXPECT_EQ(recording_time_text(jd), "Unknown") << jd;
}

TEST_F(ViewerUtcTest, DataTextOnceAWorkUnitIsLoaded) {
    auto shm = zeroed_record();
    std::strcpy(shm->state.wuname, "wu_1");
    std::strcpy(shm->state.recvname, "ALFA");
    shm->state.ra0 = 5.5;
    shm->state.dec0 = -45.75;
    shm->state.jd0 = 2451545.0;
    EXPECT_EQ(data_text(*shm), "From:  5 hr 30'  0\" RA, -45 deg 45'  0\" Dec\n"
                               "Recorded on: Jan 01 12:00:00 2000\nRecorded at: ALFA\n");
    shm->state.jd0 = 2440587.5;
    EXPECT_NE(data_text(*shm).find("Recorded on: Unknown\n"), std::string::npos);
}

// The first byte of the work unit name decides whether there is any text at all. An empty name, a
// control character and a byte outside ASCII each give an empty string, even though the receiver
// name is already filled in.
TEST(ViewerDataTextTest, EmptyUntilTheWorkUnitNameIsPrintable) {
    auto shm = zeroed_record();
    std::strcpy(shm->state.recvname, "ALFA");
    EXPECT_EQ(data_text(*shm), "");
    shm->state.wuname[0] = '\x01';
    EXPECT_EQ(data_text(*shm), "");
    shm->state.wuname[0] = '\xc3';
    EXPECT_EQ(data_text(*shm), "");
}

// Neither name has a terminating zero here. The 64 R's must be followed directly by the newline,
// and a single W in the text would show that reading ran past the end of a field.
TEST(ViewerDataTextTest, UnterminatedReceiverNameIsCutAtItsField) {
    auto shm = zeroed_record();
    std::memset(shm->state.recvname, 'R', sizeof shm->state.recvname);
    std::memset(shm->state.wuname, 'W', sizeof shm->state.wuname);
    std::string text = data_text(*shm);
    EXPECT_NE(text.find("Recorded at: " + std::string(64, 'R') + "\n"), std::string::npos);
    EXPECT_EQ(text.find('W'), std::string::npos);
}

TEST(ViewerTelescopeTextTest, TimeDispersionAndStatus) {
    auto shm = zeroed_record();
    shm->state.data_chunk_now = 1250000;
    shm->state.dm_chunk_large_now = 128;
    shm->state.dm_chunk_small_now = 8;
    shm->state.dm_now = 1;
    EXPECT_EQ(telescope_text(*shm), "Telescope time: 2.00 sec\nDispersion: 7.5 pc/ccm\n");
    std::strcpy(shm->status_text, "Folding");
    EXPECT_EQ(telescope_text(*shm), "Telescope time: 2.00 sec\nDispersion: 7.5 pc/ccm\nFolding");
    // A status text that fills its field without a terminator must stop at its 80 bytes. The
    // status is the last part and has no newline of its own, so everything after the last newline
    // is the status.
    std::memset(shm->status_text, 'S', sizeof shm->status_text);
    std::string text = telescope_text(*shm);
    EXPECT_EQ(text.substr(text.rfind('\n') + 1), std::string(80, 'S'));
}

// 3725.5 seconds is 1 hour, 2 minutes and 5.5 seconds. With -1 as the last argument the seconds
// are cut to 5, with 0 they keep two decimals. The trailing space is part of the expected text.
TEST(ViewerOverallTextTest, CpuTimeInBothUnitStyles) {
    EXPECT_EQ(overall_text(0.25, 3725.5, -1), "Overall 25.000% done    CPU time: 1 hr 2 min 5 sec ");
    EXPECT_EQ(overall_text(0.25, 3725.5, 0), "Overall 25.000% done    CPU time: 1 hr 2 min 5.50 sec ");
    EXPECT_EQ(cpu_time_text(3725.5, -1), "1 hr 2 min 5 sec ");
    EXPECT_EQ(cpu_time_text(3725.5, 0), "1 hr 2 min 5.50 sec ");
}

// NaN and negative times must give exactly the text of zero, so the expectation is taken from the
// function itself and does not depend on the unit style.
TEST(ViewerOverallTextTest, TornCpuTimeShowsAsNone) {
    for (double cpu : {double(NAN), -5.0, double(-INFINITY)})
        EXPECT_EQ(cpu_time_text(cpu, 0), cpu_time_text(0, 0)) << cpu;
    EXPECT_FALSE(cpu_time_text(1e300, 0).empty());
}

TEST(ViewerUserTextTest, NamesAndCredit) {
    EXPECT_EQ(user_text("Ada", "Night Sky", 12.5), "Name: Ada\nTeam: Night Sky\nTotal credit: 12.50\n");
    EXPECT_EQ(user_text("", "", 0), "Name: \nTeam: \nTotal credit: 0.00\n");
    std::string long_name(255, 'n');
    // "Name: " is 6 characters long, so the name starts at offset 6. All 255 characters have to
    // come through uncut.
    EXPECT_EQ(user_text(long_name.c_str(), "", 0).substr(6, 255), long_name);
}

// Each row: a project preferences text and the values it must give from the
// defaults.
struct pref_case {
    const char* text;
    int text_style;
    int graph_style;
    double max_fps;
    int starfield_size;
};

// Style names are matched with their case after surrounding white space is dropped, and the first
// of two equal tags wins. Text without a number gives 0, while an infinite or NaN value keeps the
// default. Integers accept prefixes, so 0x10 is 16 and 010 is 8, and a value too large stops at
// 2147483647.
TEST(ViewerPreferencesTest, StylesAndNumbersFromProjectPreferences) {
    const pref_case cases[] = {
        {"", 0, 0, 20, 2000},
        {"<text_style>Heads-up</text_style>", 2, 0, 20, 2000},
        {"<text_style> Panels </text_style>", 1, 0, 20, 2000},
        {"<text_style>\n\tPanels\n</text_style>", 1, 0, 20, 2000},
        {"<text_style>panels</text_style>", 0, 0, 20, 2000},
        {"<text_style>Pillars</text_style><graph_style>Surface</graph_style>", 0, 3, 20, 2000},
        {"<graph_style>Planes</graph_style>", 0, 1, 20, 2000},
        {"<graph_style>Wireframe</graph_style>", 0, 2, 20, 2000},
        {"<graph_style>wireframe</graph_style>", 0, 0, 20, 2000},
        {"<max_fps>abc</max_fps>", 0, 0, 0.0, 2000},
        {"<max_fps>1e999</max_fps>", 0, 0, 20, 2000},
        {"<max_fps>nan</max_fps>", 0, 0, 20, 2000},
        {"<max_fps>  12.5fps</max_fps>", 0, 0, 12.5, 2000},
        {"<max_fps>5</max_fps><max_fps>7</max_fps>", 0, 0, 5, 2000},
        {"<starfield_size>0x10</starfield_size>", 0, 0, 20, 16},
        {"<starfield_size>0</starfield_size>", 0, 0, 20, 0},
        {"<starfield_size>010</starfield_size>", 0, 0, 20, 8},
        {"<starfield_size>many</starfield_size>", 0, 0, 20, 0},
        {"<starfield_size>99999999999999</starfield_size>", 0, 0, 20, 2147483647},
    };
    for (const auto& c : cases) {
        // Each row needs fresh preferences, because a value the parser does not accept leaves the
        // field as it was and would carry over from the row before.
        viewer_prefs p;
        parse_viewer_prefs(c.text, p);
        EXPECT_EQ(p.text_style, c.text_style) << c.text;
        EXPECT_EQ(p.graph_style, c.graph_style) << c.text;
        EXPECT_DOUBLE_EQ(p.max_fps, c.max_fps) << c.text;
        EXPECT_EQ(p.starfield_size, c.starfield_size) << c.text;
    }
}

// Each tag gets a value no other tag has, so two fields swapped in the parser would show. The
// fractions are compared exactly, so the parser must give the same double as the literal.
TEST(ViewerPreferencesTest, EveryNumberReachesItsOwnField) {
    viewer_prefs p;
    parse_viewer_prefs("<project_preferences><max_fps>1</max_fps><max_cpu>2</max_cpu>"
                       "<grow_time>3.5</grow_time><hold_time>4</hold_time>"
                       "<graph_alpha>0.5</graph_alpha><roll_period>6</roll_period>"
                       "<roll_range>7</roll_range><pitch_period>-8</pitch_period>"
                       "<pitch_range>9</pitch_range><starfield_size>10</starfield_size>"
                       "<starfield_speed>11</starfield_speed><start_hue>0.12</start_hue>"
                       "<hue_change>0.13</hue_change></project_preferences>",
                       p);
    EXPECT_EQ(p.max_fps, 1);
    EXPECT_EQ(p.max_cpu, 2);
    EXPECT_EQ(p.grow_time, 3.5);
    EXPECT_EQ(p.hold_time, 4);
    EXPECT_EQ(p.graph_alpha, 0.5);
    EXPECT_EQ(p.roll_period, 6);
    EXPECT_EQ(p.roll_range, 7);
    EXPECT_EQ(p.pitch_period, -8); // no range check
    EXPECT_EQ(p.pitch_range, 9);
    EXPECT_EQ(p.starfield_size, 10);
    EXPECT_EQ(p.starfield_speed, 11);
    EXPECT_EQ(p.start_hue, 0.12);
    EXPECT_EQ(p.hue_change, 0.13);
}

// The two styles start away from their defaults of 0. That way the test tells a kept value from
// one reset to its default.
TEST(ViewerPreferencesTest, UnrecognisedValuesKeepThePreviousOnes) {
    viewer_prefs p;
    p.text_style = TEXT_STYLE_HEADS_UP;
    p.graph_style = 3;
    p.grow_time = 9;
    parse_viewer_prefs("<text_style>Bogus</text_style><graph_style></graph_style>"
                       "<grow_time>-inf</grow_time>",
                       p);
    EXPECT_EQ(p.text_style, TEXT_STYLE_HEADS_UP);
    EXPECT_EQ(p.graph_style, 3);
    EXPECT_EQ(p.grow_time, 9);
}

// The bound is applied where the count is used, so a stored size may be negative or too large
// while the number of stars stays within 0 and MAX_STARS.
TEST(ViewerPreferencesTest, StarCountIsBounded) {
    struct { int size, stars; } cases[] = {{2000, 2000}, {0, 0}, {-5, 0}, {MAX_STARS + 1, MAX_STARS}};
    for (const auto& c : cases) {
        viewer_prefs p;
        p.starfield_size = c.size;
        EXPECT_EQ(star_count(p), c.stars) << c.size;
    }
}

TEST(ViewerGraphClockTest, GrowHoldAndRefreshCycle) {
    // grow 3 s, hold 2 s, first frame at t = 100.
    struct { double t, fraction; bool refresh; } frames[] = {
        {100, 0, false}, {102, 2.0 / 3, false}, {104.9, 1, false},
        {105, 1, true},                 // draws, then takes the first copy
        {106.5, 0.5, false}, {107.9, 2.9 / 3, false}, {108, 1, false},
        {109.99, 1, false}, {110, 1, true}, {110.75, 0.25, false},
    };
    // One clock runs through all rows, so their order matters. The refresh at 105 starts a new
    // cycle there: 106.5 is 1.5 s into 3 s of growing, which gives 0.5, and the next refresh comes
    // at 105 + 3 + 2 = 110.
    graph_clock clock;
    for (const auto& f : frames) {
        graph_step s = graph_frame(clock, f.t, 3, 2);
        EXPECT_NEAR(s.fraction, f.fraction, 1e-9) << f.t;
        EXPECT_EQ(s.refresh, f.refresh) << f.t;
    }
}

// A grow time of zero must not be divided by; the graph is complete from the first frame. The hold
// time still counts from that frame, so the refresh comes at 50 + 2 = 52.
TEST(ViewerGraphClockTest, NoGrowTimeDrawsEverythingAtOnce) {
    graph_clock clock;
    EXPECT_EQ(graph_frame(clock, 50, 0, 2).fraction, 1.0);
    EXPECT_EQ(graph_frame(clock, 51, 0, 2).fraction, 1.0);
    EXPECT_TRUE(graph_frame(clock, 52, 0, 2).refresh);
}

// A time before the start of the cycle begins a new cycle at that time. Otherwise nothing would be
// drawn or refreshed until the clock had caught up with 1000 again; here the refresh comes at 900
// + 5.
TEST(ViewerGraphClockTest, ClockSetBackRestartsTheCycle) {
    graph_clock clock;
    graph_frame(clock, 1000, 3, 2);
    graph_step s = graph_frame(clock, 900, 3, 2);
    EXPECT_EQ(s.fraction, 0.0);
    EXPECT_FALSE(s.refresh);
    EXPECT_TRUE(graph_frame(clock, 905, 3, 2).refresh);
}

// Both the width and the product are bounded: 1025 x 1 fails although it holds few values, and 512
// x 129 = 66048 fails where 1024 x 64 = 65536 passes. The last row would overflow an int product.
// Values and limits are copied in every case; only the dimensions drop to zero.
TEST(ViewerSharedCopyTest, GraphDimensionsThatDoNotFitBecomeAnEmptyGraph) {
    struct { int x, y; bool kept; } cases[] = {
        {256, 8, true}, {1, 1, true}, {1024, 64, true}, {0, 8, false}, {256, 0, false},
        {-1, 5, false}, {1025, 1, false}, {512, 129, false}, {2147483647, 2147483647, false},
    };
    auto src = std::make_unique<graph_data_t>();
    auto dst = std::make_unique<graph_data_t>();
    for (const auto& c : cases) {
        std::memset(src.get(), 0, sizeof *src);
        src->rdata[7] = 3.5f;
        src->rdimx = c.x;
        src->rdimy = c.y;
        src->rdata_max = 9;
        src->rdata_min = 1;
        copy_graph_data(*src, *dst);
        EXPECT_EQ(dst->rdata[7], 3.5f);
        EXPECT_EQ(dst->rdata_max, 9);
        EXPECT_EQ(dst->rdata_min, 1);
        EXPECT_EQ(dst->rdimx, c.kept ? c.x : 0) << c.x << "x" << c.y;
        EXPECT_EQ(dst->rdimy, c.kept ? c.y : 0) << c.x << "x" << c.y;
    }
}

// The count is held within 0 and 256. The last sample must arrive whatever the count says, even
// for a count of zero or less.
TEST(ViewerSharedCopyTest, SnapshotCountIsBounded) {
    struct { int count, kept; } cases[] = {{17, 17}, {0, 0}, {256, 256}, {257, 256}, {-3, 0}};
    pulse_snapshot_t src{}, dst{};
    src.samples[255] = 4.0f;
    for (const auto& c : cases) {
        src.count = c.count;
        copy_pulse_snapshot(src, dst);
        EXPECT_EQ(dst.count, c.kept) << c.count;
        EXPECT_EQ(dst.samples[255], 4.0f);
    }
}

// The result is height over width but at least 0.75: 600 by 400 would give 0.67 and is raised,
// while 400 by 600 gives 1.5. A window of size zero also gives 0.75 instead of a division by zero.
TEST(ViewerOverlayTest, VisibleTopOfBoincsOverlay) {
    EXPECT_DOUBLE_EQ(overlay_top(600, 400), 0.75);
    EXPECT_DOUBLE_EQ(overlay_top(1024, 768), 0.75);
    EXPECT_DOUBLE_EQ(overlay_top(400, 600), 1.5);
    EXPECT_DOUBLE_EQ(overlay_top(0, 0), 0.75);
}

// A hue below one gains a whole turn, so 0.9 becomes 1.9, and one already in the range, such as
// 1.2, stays as it is.
TEST(ViewerHueTest, SecondColourHueIsWrappedIntoOneToTwo) {
    EXPECT_NEAR(wrapped_hue(0.2 + 0.7), 1.9, 1e-12);
    EXPECT_NEAR(wrapped_hue(1.2), 1.2, 1e-12);
    EXPECT_NEAR(wrapped_hue(0.2 + 0.35), 1.55, 1e-12);
}

// The first call has no earlier frame to measure from and returns zero. Later calls measure from
// the call before, not from the first one.
TEST(ViewerCameraTest, FrameTimeStartsAtZero) {
    view_state v;
    EXPECT_EQ(frame_dt(v, 500.0), 0.0);
    EXPECT_DOUBLE_EQ(frame_dt(v, 500.25), 0.25);
    EXPECT_DOUBLE_EQ(frame_dt(v, 501.0), 0.75);
}

// Moves count from the last position. Ten pixels right and twenty down turn the view by 1 and 2, a
// tenth per pixel. With the right button 100 pixels down multiply the zoom by e, and 100 up undo
// it. Sideways motion in a right drag leaves the roll alone.
TEST(ViewerCameraTest, LeftDragTurnsRightDragZooms) {
    view_state v;
    mouse_button(v, 100, 200, true);
    EXPECT_TRUE(v.mouse_down);
    mouse_move(v, 110, 220, true, false);
    EXPECT_DOUBLE_EQ(v.roll_offset, 1.0);
    EXPECT_DOUBLE_EQ(v.pitch_offset, 2.0);
    EXPECT_EQ(v.zoom, 1.0);
    mouse_move(v, 110, 320, false, true); // 100 pixels down moves away
    EXPECT_NEAR(v.zoom, std::exp(1.0), 1e-12);
    mouse_move(v, 0, 220, false, true);
    EXPECT_NEAR(v.zoom, 1.0, 1e-12);
    EXPECT_DOUBLE_EQ(v.roll_offset, 1.0);
}

TEST(ViewerCameraTest, ReleaseKeepsOffsetsAndRestartsSwings) {
    viewer_prefs p;
    view_state v;
    mouse_button(v, 0, 0, true);
    mouse_move(v, 30, -10, true, false);
    advance_swing(v, p, 1.0); // held still: frozen
    EXPECT_EQ(v.roll_phase, 0.0);
    EXPECT_EQ(v.pitch_phase, 0.0);
    mouse_button(v, 30, -10, false);
    // This move has no button down and must leave the offsets and the zoom alone, however far it
    // goes. Only then does the swing run again, each phase growing by a full turn times the
    // elapsed time over its period.
    mouse_move(v, 500, 500, false, false);
    EXPECT_FALSE(v.mouse_down);
    EXPECT_DOUBLE_EQ(v.roll_offset, 3.0);
    EXPECT_DOUBLE_EQ(v.pitch_offset, -1.0);
    EXPECT_EQ(v.zoom, 1.0);
    advance_swing(v, p, 1.0);
    EXPECT_NEAR(v.roll_phase, 6.2831852 / 30, 1e-12);
    EXPECT_NEAR(v.pitch_phase, 6.2831852 / 10, 1e-12);
}

// A move that reports no button counts as the release, so a press whose release event never
// arrived does not keep the view held. The one pixel moved is not applied to the offset.
TEST(ViewerCameraTest, MovingWithoutButtonsEndsAHeldPress) {
    view_state v;
    mouse_button(v, 5, 5, true);
    mouse_move(v, 6, 6, false, false);
    EXPECT_FALSE(v.mouse_down);
    EXPECT_EQ(v.roll_offset, 0.0);
}

// Without a limit 200 such drags would multiply the zoom by exp(-2000), which underflows to zero
// and could never be scaled back. After hitting the limit, 100 pixels the other way must act at
// once, so no excess drag may be stored up.
TEST(ViewerCameraTest, ZoomStaysRecoverable) {
    view_state v;
    mouse_button(v, 0, 0, true);
    for (int i = 1; i <= 200; ++i) mouse_move(v, 0, -1000 * i, false, true);
    EXPECT_GT(v.zoom, 0.0);
    double nearest = v.zoom;
    mouse_move(v, 0, -200000 + 100, false, true);
    EXPECT_NEAR(v.zoom, nearest * std::exp(1.0), 1e-9);
    for (int i = 1; i <= 200; ++i) mouse_move(v, 0, 1000 * i, false, true);
    EXPECT_TRUE(std::isfinite(v.zoom));
}

// The roll passes its peak of 30 after a quarter period and -30 after three quarters. The last
// step brings the total to 330 s, eleven whole turns, so the angle is back at zero and the phase
// must have been wrapped. A pitch period of zero means no swing, only the offset.
TEST(ViewerCameraTest, SwingOnlyAboutAxesWithAPeriod) {
    viewer_prefs p;
    p.pitch_period = 0;
    p.roll_period = 30;
    view_state v;
    v.pitch_offset = 4;
    advance_swing(v, p, 7.5); // a quarter period
    EXPECT_EQ(v.pitch_phase, 0.0);
    EXPECT_NEAR(roll_angle(v, p), 30.0, 1e-6);
    EXPECT_DOUBLE_EQ(pitch_angle(v, p), 4.0);
    advance_swing(v, p, 15); // three quarters
    EXPECT_NEAR(roll_angle(v, p), -30.0, 1e-6);
    advance_swing(v, p, 7.5 + 300); // past one turn, and ten more
    EXPECT_GE(v.roll_phase, 0.0);
    EXPECT_LE(v.roll_phase, 6.2831852);
    EXPECT_NEAR(roll_angle(v, p), 0.0, 1e-5);
}

} // namespace

namespace {

// A record counts as complete from its size alone, so the rows step up to the exact boundary: one
// byte short of the structure is refused, the full size is taken.
TEST(ViewerSharedRecordFileTest, TakenOnlyWhenComplete) {
    EXPECT_EQ(shared_record_path(0), "boinc_corvane_0");
    EXPECT_EQ(shared_record_path(12), "boinc_corvane_12");
    char tmpl[] = "/tmp/cv_record_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/boinc_corvane_0";
    EXPECT_FALSE(shared_record_complete(path)); // not there yet
    struct { size_t size; bool complete; } cases[] = {
        {0, false}, {4096, false}, {sizeof(cv_shmem) - 1, false}, {sizeof(cv_shmem), true},
    };
    for (const auto& c : cases) {
        // Opening for writing empties the file first, so each row's file holds exactly its own
        // number of bytes.
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::string bytes(c.size, '\0');
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        EXPECT_EQ(shared_record_complete(path), c.complete) << c.size;
    }
    EXPECT_FALSE(shared_record_complete(tmpl)); // a folder is no record
    // rmdir removes only an empty folder, so the file has to go first.
    std::remove(path.c_str());
    rmdir(tmpl);
}

// An empty result stands for leaving the title to BOINC, which is wanted when an application name
// is given. Without one the title is built here, and null pointers count as empty strings.
TEST(WindowTitle, KeepsBoincsUnderAClientAndNamesTheProgramWithout) {
    EXPECT_EQ(window_title("corvane", "wu_17"), "");  // BOINC's "corvane version ... [workunit: wu_17]"
    EXPECT_EQ(window_title("", ""), "Corvane");
    EXPECT_EQ(window_title(nullptr, nullptr), "Corvane");
    EXPECT_EQ(window_title("", "wu_17"), "Corvane [workunit: wu_17]");
}

// The argument has to match as a whole: a longer word that starts with it and the form with one
// dash are both refused. The position does not matter.
TEST(WantsFullscreen, AnywhereOnTheCommandLineAsBoincsLoopReadsIt) {
    const char* none[] = {"cv_graphics"};
    const char* first[] = {"cv_graphics", "--fullscreen"};
    const char* later[] = {"cv_graphics", "--other", "--fullscreen"};
    const char* prefix[] = {"cv_graphics", "--fullscreenx", "-fullscreen"};
    EXPECT_FALSE(wants_fullscreen(1, none));
    EXPECT_TRUE(wants_fullscreen(2, first));
    EXPECT_TRUE(wants_fullscreen(3, later));
    EXPECT_FALSE(wants_fullscreen(3, prefix));
}

} // namespace
