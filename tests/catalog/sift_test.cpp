// Sifting rules on hand-made signal sets, the strength measure, harmonic
// ratios and HTML escaping.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "catalog.h"
#include "frame.h"
#include "report.h"
#include "sift.h"

using namespace catalog;

namespace {

sift_input single(int dm, int scale, int64_t peak, double sigma) {
    sift_input s;
    s.dm = dm;
    s.scale = scale;
    s.peak_bin = peak;
    s.sigma = sigma;
    return s;
}

sift_input train(int dm, int scale, double period, double sigma) {
    sift_input s;
    s.dm = dm;
    s.scale = scale;
    s.period = period;
    s.sigma = sigma;
    return s;
}

sift_params params() {
    sift_params p;
    p.dm_chunk_small = 8;
    p.dm_chunk_large = 64;
    return p;
}

}  // namespace

// One event seen at many DMs and levels, its peak drifting with the DM
// error, is one candidate named by its strongest member.
TEST(Sift, OneEventAcrossDmsAndLevelsIsOneCandidate) {
    std::vector<sift_input> in = {single(517, 2, 1500000, 20), single(520, 0, 1500002, 16), single(530, 2, 1499996, 9),
                                  single(576, 7, 1499904, 9), single(628, 8, 1499904, 9), single(593, 4, 1499968, 8),
                                  single(619, 3, 1500040, 7)};
    auto out = sift(in, params());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].train);
    EXPECT_EQ(out[0].members.size(), in.size());
    EXPECT_EQ(out[0].best, 0u);
    EXPECT_EQ(out[0].dm_min, 517);
    EXPECT_EQ(out[0].dm_max, 628);
}

// A pulse that fills the 1-bit samples is nearly as strong over a run of
// DMs at every level that holds it whole: the DM is the mean of the members
// within 2 sigma of the best. Signals of a campaign pulse (DM 260, width 8,
// amplitude 10), whose best member sat at the end of the range, DM 271.
TEST(Sift, DmIsTheCentreOfTheMembersNearTheBest) {
    const std::vector<sift_input> pulse = {single(271, 4, 413600, 15.13), single(256, 3, 413600, 13.48),
                                           single(259, 2, 413604, 13.32), single(261, 5, 413600, 13.30),
                                           single(256, 0, 413606, 13.13), single(271, 6, 413568, 10.58),
                                           single(264, 2, 413608, 10.33)};
    struct {
        const char* what;
        std::vector<sift_input> in;
        int dm;
    } cases[] = {
        {"the run's centre, not the best's end", pulse, 261},
        {"members beyond 2 sigma do not count", {single(260, 1, 1000, 10), single(268, 0, 1000, 7.9)}, 260},
        {"negative DMs keep their sign", {single(-270, 3, 1000, 9), single(-265, 2, 1001, 8.5)}, -268},
        {"one member", {single(-270, 3, 1000, 9)}, -270},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto out = sift(c.in, params());
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].best, 0u);
        EXPECT_EQ(out[0].dm, c.dm);
    }
}

// Events apart in time, or at the same time but far apart in DM at narrow
// levels, stay apart; opposite signs at the same |DM| join one candidate
// and keep both strengths.
TEST(Sift, SeparateEventsStaySeparate) {
    struct {
        const char* what;
        std::vector<sift_input> in;
        size_t candidates;
    } cases[] = {
        {"far apart in time", {single(300, 2, 1000, 10), single(300, 2, 5000, 9)}, 2},
        {"touching extents", {single(300, 2, 1000, 10), single(301, 2, 1004, 9)}, 1},
        {"same time, DM beyond the link", {single(300, 0, 1000, 10), single(340, 0, 1000, 9)}, 2},
        {"wide level links far DMs", {single(300, 6, 1000, 10), single(340, 0, 1010, 9)}, 1},
        {"both signs", {single(300, 1, 1000, 10), single(-300, 1, 1000, 9)}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto out = sift(c.in, params());
        EXPECT_EQ(out.size(), c.candidates);
    }
    auto both = sift(cases[4].in, params());
    ASSERT_EQ(both.size(), 1u);
    EXPECT_DOUBLE_EQ(both[0].sigma_pos, 10);
    EXPECT_DOUBLE_EQ(both[0].sigma_neg, 9);
}

// A train's harmonics and subharmonics at neighbouring DMs join the
// strongest fold, whose period is the fundamental; an unrelated period or
// a fold two large chunks away is a candidate of its own.
TEST(Sift, TrainHarmonicsJoinTheFundamental) {
    // Fundamental 1000 samples: 125 at level 3, 15.625 at level 6.
    std::vector<sift_input> in = {train(576, 6, 15.625, 56), train(576, 6, 31.25, 51), train(512, 3, 125.0, 41),
                                  train(512, 3, 125.0 / 3, 15), train(512, 3, 125.0 * 2 / 3, 12),
                                  train(576, 6, 15.625 * 30, 7), train(520, 3, 125.0 / 13, 7),
                                  train(512, 3, 125.0 / 6, 6.5), train(576, 6, 15.625 * 11 / 6, 6),
                                  train(540, 3, 125.0 * 1.0377, 30),
                                  train(700, 6, 15.625, 20)};
    auto out = sift(in, params());
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(out[0].train);
    EXPECT_EQ(out[0].best, 0u);
    EXPECT_NEAR(period_samples(in[out[0].best]), 1000.0, 1e-9);
    // 11/6 of the fundamental is no small fraction of it: it joins as 11
    // times the sixth harmonic.
    EXPECT_EQ(out[0].members, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(out[1].members, (std::vector<size_t>{9}));
    EXPECT_EQ(out[2].members, (std::vector<size_t>{10}));
}

TEST(Sift, HarmonicRatios) {
    int n = 0, m = 0;
    struct {
        double p;
        bool related;
        int n, m;
    } cases[] = {
        {2000, true, 2, 1},         {1000.0 / 21 * 1.0005, true, 1, 21}, {1000.0 * 7 / 3, true, 7, 3},
        {30000, true, 30, 1},       {1000.0 * 11 / 6, false, 0, 0},      {1000.0 * 7 / 3 * 1.01, false, 0, 0},
        {100000, false, 0, 0},      {1000.0 / 40, false, 0, 0},          {1037.7, false, 0, 0},
        {NAN, false, 0, 0},         {-1000, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.p);
        n = m = 0;
        EXPECT_EQ(harmonic_ratio(c.p, 1000, 0.001, 64, 32, 8, &n, &m), c.related);
        if (c.related) {
            EXPECT_EQ(n, c.n);
            EXPECT_EQ(m, c.m);
        }
    }
    EXPECT_FALSE(harmonic_ratio(1000, 0, 0.001, 64, 32, 8));
}

// The strength of a single pulse: zero at the median of its level's noise,
// rising with power, comparable across levels (a level's threshold of the
// same false-alarm rate gives about the same value), finite far out.
TEST(Sift, SinglePulseSigma) {
    EXPECT_NEAR(single_pulse_sigma(std::log(2.0), 0), 0.0, 1e-3);  // median of Exp(1)
    EXPECT_LT(single_pulse_sigma(0.1, 0), 0);
    // Exp(1) tail e^-x: x = 21.5 has the normal tail of about 6.1 sigma.
    EXPECT_NEAR(single_pulse_sigma(21.5, 0), 6.1, 0.1);
    double last = -1e9;
    for (double p = 1; p < 1e4; p *= 1.7) {
        const double s = single_pulse_sigma(p, 3);
        EXPECT_GT(s, last);
        last = s;
    }
    EXPECT_TRUE(std::isfinite(single_pulse_sigma(1e7, 14)));
    EXPECT_EQ(single_pulse_sigma(NAN, 2), 0);
    // The search's default thresholds of levels 0 and 4 are set for about
    // equal rates: their strengths agree to within half a sigma.
    EXPECT_NEAR(single_pulse_sigma(21.5, 0), single_pulse_sigma(53.662643, 4), 0.5);
}

TEST(Report, EscapesMarkupAndQuotes) {
    EXPECT_EQ(html_escape("<script>alert('x')</script> & \"q\""),
              "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot;");
    EXPECT_EQ(html_escape(std::string("a\nb\x01", 4)), "a b ");
    EXPECT_EQ(html_escape("plain"), "plain");
}

// The folds of a 1000-sample train as the search reports them (it rarely
// folds at the fundamental itself): the fundamental, not a harmonic and not
// a multiple.
TEST(Fundamental, FromHarmonicsAndFractionalFolds) {
    const std::vector<double> p = {142.842, 333.284, 199.968, 285.649, 166.693, 249.971, 500.014, 666.617, 749.950};
    const std::vector<double> w = {6.8, 10.1, 7.0, 7.4, 7.3, 8.6, 12.7, 9.4, 8.1};
    EXPECT_NEAR(catalog::fundamental_period(p, w, 0.001, 0.6), 1000, 10);
    // Only the second harmonic: nothing tells it from a train of half the period.
    EXPECT_NEAR(catalog::fundamental_period({500.0}, {9.0}, 0.001, 0.6), 500, 1);
    // One train's detections in a recording's units, the strongest at the half
    // period (campaign, 1535.4 samples): the others tell the fundamental.
    const std::vector<double> units = {767.80, 1535.35, 1535.41, 1535.39, 1535.44, 767.67, 1535.41, 1535.50};
    const std::vector<double> sigma = {14.45, 14.31, 13.91, 13.58, 13.55, 13.18, 13.14, 12.30};
    EXPECT_NEAR(catalog::fundamental_period(units, sigma, 0.002, 0.6), 1535.4, 0.2);
}

candidate_row listed(int64_t id, const char* kind, int64_t sample, int dm, double width, double sigma,
                     std::vector<std::string> units) {
    candidate_row c;
    c.id = id;
    c.parts = {id};
    c.kind = kind;
    c.recording = "rec";
    c.in_recording = true;
    c.channel = 1;
    c.sample = sample;
    c.dm = dm;
    c.width_samples = width;
    c.sigma = sigma;
    c.units = std::move(units);
    for (const std::string& u : c.units) c.seen += (c.seen.empty() ? "" : ", ") + u;
    c.detections = 1;
    return c;
}

// A pulse in a unit's first transform (128 * 2048 + 8) has its wrap echo one
// transform (4096) earlier, in the unit before or in the other
// polarisation: merged when listing. Not when the echo's place, the DM or
// the boundary is off.
TEST(ListMerge, EchoFromAnotherUnitJoinsItsEvent) {
    struct row {
        const char* what;
        int64_t event, echo;
        int echo_dm;
        bool merged;
    } rows[] = {
        {"echo in the unit before", 262152, 258056, 266, true},
        {"echo stronger than the event would not matter", 262152, 258060, 262, true},
        {"echo too far from one transform before", 262152, 258056 - 200, 266, false},
        {"DM more than a large chunk apart", 262152, 258056, 290, false},
        {"event far from a transform boundary", 262152 + 900, 258056 + 900, 266, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<candidate_row> cs = {
            listed(1, "single", r.event, 268, 16, 9.0, {"rec_1_0_2", "rec_1_1_2"}),
            listed(2, "single", r.echo, r.echo_dm, 16, 7.0, {"rec_1_0_1"})};
        echoes_into_pulses(cs, {16, 16}, {4096, 4096});
        EXPECT_EQ(cs[1].id == 0, r.merged);
        EXPECT_EQ(cs[0].notes.find("echo at sample " + std::to_string(r.echo)) != std::string::npos, r.merged)
            << cs[0].notes;
        if (!r.merged) continue;
        EXPECT_EQ(cs[0].units, (std::vector<std::string>{"rec_1_0_1", "rec_1_0_2", "rec_1_1_2"}));
        EXPECT_EQ(cs[0].parts, (std::vector<int64_t>{1, 2}));
        EXPECT_EQ(cs[0].seen, "rec_1_0_2, rec_1_1_2, rec_1_0_1");
    }
}

// Folds of strong single pulses in two units (here both polarisations of
// units 0 and 4, each with its own pulse) that agree in period are one
// "train": it joins the strongest pulse. A train seen in a unit with no
// stronger pulse, or in more units, is a train.
TEST(ListMerge, FoldsOfPulsesInTwoUnitsJoinThePulses) {
    const std::vector<std::string> two = {"rec_1_0_0", "rec_1_0_4", "rec_1_1_0", "rec_1_1_4"};
    struct row {
        const char* what;
        std::vector<std::string> train_units;
        double train_sigma;
        int host;  // the pulse it joins, or -1
    } rows[] = {
        {"two units, a pulse in each: the stronger pulse", two, 8.0, 0},
        {"one unit of one pulse", {"rec_1_0_4"}, 8.0, 1},
        {"a unit without a pulse", {"rec_1_0_0", "rec_1_0_2"}, 8.0, -1},
        {"stronger than the pulses", two, 20.0, -1},
        {"five units", {"rec_1_0_0", "rec_1_0_4", "rec_1_1_0", "rec_1_1_4", "rec_1_1_5"}, 8.0, -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<candidate_row> cs = {
            listed(1, "single", 48356, 265, 4, 14.6, {"rec_1_0_0", "rec_1_1_0"}),
            listed(2, "single", 563578, 269, 2, 14.2, {"rec_1_0_4", "rec_1_1_4"}),
            listed(3, "train", 0, 264, 0, r.train_sigma, r.train_units)};
        cs[2].period_s = 0.4753e-3 / 2.5;
        for (candidate_row& c : cs) std::sort(c.units.begin(), c.units.end());
        fold_pulses_into_pulses(cs, {16, 16, 16});
        EXPECT_EQ(cs[2].id == 0, r.host >= 0);
        for (int k = 0; k < 2; k++) {
            const bool noted = cs[k].notes == "folds at 0.1901 ms (this pulse in the fold buffer) merged";
            EXPECT_EQ(noted, k == r.host) << k << ": " << cs[k].notes;
            EXPECT_EQ(cs[k].parts.size(), k == r.host ? 2u : 1u);
        }
    }
}

// A weak train's own pulses that pass the single-pulse threshold one by one
// (one unit and polarisation each) join it when at least two share a phase
// of its period; listing may have merged two detections of one unit into
// one such pulse. A pulse seen in two units, one alone, one off the phase
// or much stronger than the others stays.
TEST(ListMerge, TrainTakesItsOwnPulses) {
    const double period = 1535.4;
    struct row {
        const char* what;
        std::vector<double> samples;
        std::vector<double> sigma;
        std::vector<int> detections;
        std::vector<bool> joined;
    } rows[] = {
        {"two at its phase", {100 + 226 * 1535.4, 100 + 600 * 1535.4}, {6.4, 6.2}, {1, 1}, {true, true}},
        {"two detections of one unit",
         {100 + 226 * 1535.4, 100 + 600 * 1535.4},
         {6.4, 6.2},
         {2, 1},
         {true, true}},
        {"one alone", {100 + 226 * 1535.4}, {6.4}, {1}, {false}},
        {"off the phase",
         {100 + 226 * 1535.4, 100 + 600 * 1535.4, 700 + 300 * 1535.4},
         {6.4, 6.2, 6.3},
         {1, 1, 1},
         {true, true, false}},
        {"much stronger",
         {100 + 226 * 1535.4, 100 + 600 * 1535.4, 100 + 400 * 1535.4},
         {6.4, 6.2, 12.0},
         {1, 1, 1},
         {true, true, false}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<candidate_row> cs = {listed(1, "train", 0, 256, 0, 14.0, {"rec_1_0_0", "rec_1_1_0"})};
        cs[0].period_samples = period;
        for (size_t i = 0; i < r.samples.size(); i++) {
            cs.push_back(listed(static_cast<int64_t>(10 + i), "single", std::llround(r.samples[i]), 265, 1,
                                r.sigma[i], {"rec_1_0_" + std::to_string(i + 1)}));
            cs.back().detections = r.detections[i];
        }
        train_pulses_into_trains(cs, std::vector<int>(cs.size(), 16));
        size_t n = 0;
        for (size_t i = 0; i < r.samples.size(); i++) {
            EXPECT_EQ(cs[i + 1].id == 0, r.joined[i]) << i;
            n += r.joined[i];
        }
        EXPECT_EQ(
            cs[0].notes,
            n ? std::to_string(n) + " single pulses at its period and phase (its own pulses) merged" : "");
    }
}

TEST(Frame, ClockSkyAndTextFormats) {
    catalog::mjd_time t;
    t.day = 61000;
    t.sod = 21600;  // 06:00
    t.add_seconds(0.024);
    EXPECT_EQ(catalog::format_utc(t), "2025-11-21T06:00:00.024000Z");
    EXPECT_EQ(catalog::format_mjd(t), "61000.250000277778");
    t.add_seconds(86400 - 21600 - 0.024);
    EXPECT_EQ(catalog::format_utc(t), "2025-11-22T00:00:00.000000Z");
    EXPECT_EQ(catalog::format_utc(catalog::from_jd(2451545.0)), "2000-01-01T12:00:00.000000Z");
    EXPECT_EQ(catalog::format_ra(5.5, true), "05:30:00.00");
    EXPECT_EQ(catalog::format_dec(-22.5, true), "-22:30:00.0");
    EXPECT_EQ(catalog::format_dec(1, false), "unknown");
    struct {
        std::string in, clean, csv;
    } cases[] = {
        {"plain", "plain", "plain"},
        {"=1+2", "=1+2", "'=1+2"},
        {"-x,y", "-x,y", "\"'-x,y\""},
        {"@a\"b", "@a\"b", "\"'@a\"\"b\""},
        {"a\xff" "b", "a\\xFFb", "a\\xFFb"},
        {"tab\there", "tab\\x09here", "tab\\x09here"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        {"\xc0\xaf", "\\xC0\\xAF", "\\xC0\\xAF"},  // overlong
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(catalog::clean_text(c.in), c.clean);
        EXPECT_EQ(catalog::csv_text(catalog::clean_text(c.in)), c.csv);
    }
    // Cut on a character boundary: never half of "é".
    EXPECT_EQ(catalog::clean_text("ab\xc3\xa9", 3), "ab");
    EXPECT_EQ(catalog::file_stem("../x y"), "_.._x_y");
}

TEST(Frame, ReadsOldAndNewManifests) {
    const std::string dir = ::testing::TempDir();
    const std::string old_path = dir + "/old_manifest.csv", new_path = dir + "/new_manifest.csv";
    {
        std::ofstream o(old_path);
        o << "file,channel,pol,first_sample,samples,start_mjd,start_s,ra_hours,dec_deg,dropped_blocks_before\n"
             "old_1_0_1.wu,1,0,129024,131072,61000.250000597334,0.051609600,5.500141722,22.000000000,0\n";
        std::ofstream n(new_path);
        n << "file,channel,pol,first_sample,samples,start_mjd,start_s,ra_hours,dec_deg,dropped_blocks_before,src_name\r\n"
             "new_0_1_0.wu,0,1,0,131072,61000.250000000000,0.000000000,,,0,\"B0329+54, \"\"main\"\"\"\r\n";
    }
    catalog::manifest_index idx;
    std::string why;
    ASSERT_TRUE(catalog::read_manifest(old_path, idx, why)) << why;
    ASSERT_TRUE(catalog::read_manifest(new_path, idx, why)) << why;
    ASSERT_EQ(idx.count("old_1_0_1"), 1u);
    const catalog::manifest_row& o = idx["old_1_0_1"];
    EXPECT_EQ(o.recording, "old");
    EXPECT_EQ(o.first_sample, 129024);
    EXPECT_EQ(o.start_day, 61000);
    EXPECT_NEAR(o.start_sod, 0.250000597334 * 86400, 1e-7);
    EXPECT_TRUE(o.position_known);
    const catalog::manifest_row& n = idx["new_0_1_0"];
    EXPECT_EQ(n.src_name, "B0329+54, \"main\"");
    EXPECT_FALSE(n.position_known);
    EXPECT_EQ(n.pol, 1);
    {
        std::ofstream b(old_path);
        b << "not,a,manifest\n";
    }
    EXPECT_FALSE(catalog::read_manifest(old_path, idx, why));
    EXPECT_NE(why.find("column names"), std::string::npos) << why;
}
