// The tools' result file reader: the signals, the best pulses and the
// finished flag of whole files and of files cut at every byte.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cv_result_file.h"
#include "cv_test_util.h"
#include "cv_units.h"
#include "plot_fixture.h"

using namespace plot_test;

namespace {

// Covers negative and positive dm, a peak at bin 0 and one repeating pulse among single ones. The
// tests rely on there being four entries and on their order.
std::vector<cv_signal> sample_list() {
    return {make_pulse(264, 20000, 93.1, 5), make_pulse(-40, 60000, 41.5, 0), make_pulse(64, 0, 3790.2, 2, 83.3, 11.6),
            make_pulse(-7, 300000, 25.25, 1)};
}

std::vector<cv_signal> sample_best() {
    // A best entry for which no pulse was found: its power is minus infinity, which must survive
    // being written and read, and its period is -1, which neither a single nor a repeating pulse
    // has.
    cv_signal none = make_pulse(0, 0, -HUGE_VAL, 1, -1, -100);
    return {make_pulse(-40, 60000, 41.5, 0), none};
}

// The wanted signal has been through print_xml and the parser by the time it is compared, so
// equality here also requires the text to carry enough digits for the doubles.
void expect_same(const cv_signal& got, const cv_signal& want, const std::string& where) {
    EXPECT_EQ(got.dm, want.dm) << where;
    EXPECT_EQ(got.peak_bin, want.peak_bin) << where;
    EXPECT_EQ(got.scale, want.scale) << where;
    EXPECT_DOUBLE_EQ(got.peak_power, want.peak_power) << where;
    EXPECT_DOUBLE_EQ(got.period, want.period) << where;
    EXPECT_EQ(got.time_series.data, want.time_series.data) << where;
}

// The search resumes one character after the last match, so overlapping matches would count too.
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST(ResultFileTest, FinishedFileGivesListBestAndName) {
    const std::string text = result_text("wu_reader", sample_list(), sample_best(), true);
    result_file rf;
    std::string error;
    ASSERT_TRUE(parse_result_text(text, "pulse.out", rf, error)) << error;
    EXPECT_EQ(rf.path, "pulse.out");
    EXPECT_EQ(rf.wu_name, "wu_reader");
    EXPECT_TRUE(rf.has_header);
    EXPECT_EQ(rf.header.data_desc.nsamples, 4194304);
    EXPECT_TRUE(rf.finished);
    // Stops the test if the count differs, since the loop below indexes four entries.
    ASSERT_EQ(rf.signals.size(), 4u);
    for (std::size_t i = 0; i < 4; i++) expect_same(rf.signals[i], sample_list()[i], "signal " + std::to_string(i));
    ASSERT_EQ(rf.best.size(), 2u);
    expect_same(rf.best[0], sample_best()[0], "best 0");
    // A level without a pulse keeps the state's period -1.
    EXPECT_EQ(rf.best[1].period, -1);
}

// Every cut, at every byte: the signals whose element is whole before the
// cut, in order, and finished only once the root end tag is there.
TEST(ResultFileTest, FileCutAnywhereGivesTheWholeSignalsBeforeTheCut) {
    const std::string text = result_text("wu_cut", sample_list(), sample_best(), true);
    // This offset lies just before the closing '>' of the tag. The root end tag's offset below is
    // taken the same way, so in both cases the tag's name is enough without its '>'.
    const std::size_t pulses_end = text.find("<pulses>") + std::string("<pulses").size();
    const std::size_t best_at = text.find("<best_pulses>");
    const std::size_t root_end = text.find("</corvane_output") + std::string("</corvane_output").size();
    // The bound is inclusive so that the last round parses the uncut text.
    for (std::size_t cut = 0; cut <= text.size(); cut++) {
        const std::string part = text.substr(0, cut);
        const std::string where = "cut at " + std::to_string(cut);
        result_file rf;
        std::string error;
        const bool ok = parse_result_text(part, "p.out", rf, error);
        // Before the opening of the pulses element the text must be refused, even when the root
        // tag and the header are already there.
        if (cut < text.find("<pulses")) {
            EXPECT_FALSE(ok) << where;
            EXPECT_EQ(error, "p.out is not a result file (no corvane_output and pulses elements)") << where;
            continue;
        }
        // Cuts inside the tag's own name are left unjudged: neither success nor refusal is
        // required there.
        if (cut < pulses_end) continue;
        ASSERT_TRUE(ok) << where << ": " << error;
        // A signal counts as whole once the name of its end tag is complete, with or without the
        // '>'. Stopping at the start of the best pulses keeps their signals out of this count.
        const std::size_t whole = count_of(part.substr(0, std::min(cut, best_at)), "</cv_signal");
        ASSERT_EQ(rf.signals.size(), whole) << where;
        for (std::size_t i = 0; i < whole; i++) expect_same(rf.signals[i], sample_list()[i], where);
        // The check on cut comes first because substr throws when its start lies beyond the end of
        // the shortened text.
        const std::size_t whole_best = cut > best_at ? count_of(part.substr(best_at), "</cv_signal") : 0;
        EXPECT_EQ(rf.best.size(), whole_best) << where;
        EXPECT_EQ(rf.finished, cut >= root_end) << where;
    }
}

TEST(ResultFileTest, CheckpointFormIsUnfinished) {
    result_file rf;
    std::string error;
    ASSERT_TRUE(parse_result_text(result_text("wu_ck", sample_list(), {}, false), "p", rf, error));
    EXPECT_FALSE(rf.finished);
    EXPECT_EQ(rf.signals.size(), 4u);
    EXPECT_TRUE(rf.best.empty());
    // An empty list in either form.
    ASSERT_TRUE(parse_result_text(result_text("", {}, {}, false), "p", rf, error));
    // The same result_file was filled with four signals and a name by the parse above, so this
    // also requires a parse to clear what an earlier one left.
    EXPECT_TRUE(rf.signals.empty());
    EXPECT_EQ(rf.wu_name, "");
    ASSERT_TRUE(parse_result_text(result_text("e", {}, sample_best(), true), "p", rf, error));
    EXPECT_TRUE(rf.signals.empty());
    EXPECT_EQ(rf.best.size(), 2u);
    EXPECT_TRUE(rf.finished);
}

TEST(ResultFileTest, UnreadableAndForeignFilesAreRefused) {
    cvtest::TempDir dir("plot_reader", cvtest::TempDir::enter_now);
    // Has a pulses element but no corvane_output root, so it shows that pulses alone is not
    // enough.
    ASSERT_TRUE(cvtest::write_file("other.txt", "<pulses>\n<cv_signal>\n</cv_signal>\n"));
    ASSERT_TRUE(cvtest::write_file("empty.out", ""));
    ASSERT_EQ(mkdir("folder.out", 0755), 0);
    const struct {
        const char* path;
        const char* error;
    } cases[] = {
        {"missing.out", "cannot open missing.out: No such file or directory"},
        {"other.txt", "other.txt is not a result file (no corvane_output and pulses elements)"},
        {"empty.out", "empty.out is empty, not a result file"},
        {"folder.out", "folder.out is a folder, not a result file"},
    };
    for (const auto& c : cases) {
        // Fresh objects for each case, so a message left by the previous one cannot satisfy the
        // check.
        result_file rf;
        std::string error;
        EXPECT_FALSE(read_result_file(c.path, rf, error)) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
    }
    // The same reader must accept a proper file in the same folder, which shows that the refusals
    // above come from the files themselves.
    ASSERT_TRUE(cvtest::write_file("pulse.out", result_text("wu_file", sample_list(), sample_best(), true)));
    result_file rf;
    std::string error;
    ASSERT_TRUE(read_result_file("pulse.out", rf, error)) << error;
    EXPECT_EQ(rf.signals.size(), 4u);
    EXPECT_TRUE(rf.finished);
}

}  // namespace

// DM indices per pc/cm^3 scale as rate^2 / frequency^3 from 18.3 at 2.5e6
// samples/s and 1420 MHz; unusable header values fall back to the design's.
TEST(UnitsTest, DmAndTimeFollowTheHeadersRateAndFrequency) {
    struct Case {
        double rate, freq, per_pc, seconds_per_1e6;
    } cases[] = {
        {2.5e6, 1420.0, 18.3, 0.4},
        {5.0e6, 1420.0, 18.3 * 4, 0.2},
        {2.5e6, 710.0, 18.3 * 8, 0.4},
        {0, -1, 18.3, 0.4},
        {NAN, INFINITY, 18.3, 0.4},
    };
    for (const Case& c : cases) {
        workunit_header h;
        h.recorder_cfg.rec.sample_rate = c.rate;
        h.receiver_cfg.rec.center_freq = c.freq;
        const wu_units u = units_of(h);
        const std::string where = std::to_string(c.rate) + " " + std::to_string(c.freq);
        // Twice the rate gives 18.3 * 4 = 73.2 indices, half the frequency 18.3 * 8 = 146.4. The
        // tolerance is scaled to the expected value.
        EXPECT_NEAR(u.dm_index_per_pc(), c.per_pc, 1e-9 * c.per_pc) << where;
        // A million samples at 2.5e6 per second last 0.4 s, whatever the frequency.
        EXPECT_NEAR(u.seconds(1e6), c.seconds_per_1e6, 1e-12) << where;
        // The two conversions must undo one another, at the fallback values as well.
        EXPECT_NEAR(u.dm_pc(u.dm_index(7.5)), 7.5, 1e-12) << where;
    }
}
