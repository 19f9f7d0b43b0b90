// The GUPPI RAW header reader and its checks, recording names, and the
// chirp-ratio limits against a fresh measurement.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chirp_limits.h"
#include "chirp_measure.h"
#include "guppi.h"
#include "split_fixture.h"
#include "splitter.h"

using namespace split_test;

namespace {

// Feeds hand-built GUPPI headers to the reader and compares the outcome with values worked out by
// hand. The fixture's keys and card build the text, parse turns it into a guppi::header, and
// guppi::interpret turns that header into a block_info, so a header has to parse before its
// meaning can be tested. parse gives 1 for a header, 0 at a clean end of input and -1 with a
// message in error. Refusals are matched on a piece of that message. The last tests stand apart:
// they check recording names and compare the chirp limit table with a fresh measurement.
int parse(const std::string& bytes, guppi::header& h, std::string& error) {
    return guppi::parse_header(bytes.data(), bytes.size(), h, error);
}

TEST(GuppiHeader, CardsValuesQuotesAndComments) {
    // Seven cards of 80 characters, counting the blank one, the COMMENT (21 characters plus 59
    // blanks) and END. The word after END stands for payload and must not count towards h.bytes.
    const std::string text = card("SRC_NAME", "'O''Neil  '") + card("OBSFREQ", "1420.5 / MHz") +
                             card("EMPTY", "''") + std::string(80, ' ') + "COMMENT no value here" +
                             std::string(59, ' ') + card("OBSFREQ", "1400") + end_card() + "payload";
    guppi::header h;
    std::string error, v;
    ASSERT_EQ(parse(text, h, error), 1) << error;
    EXPECT_EQ(h.bytes, 7u * 80);
    ASSERT_TRUE(h.find("SRC_NAME", v));
    // A doubled quote inside a quoted value stands for one quote, and the blanks before the
    // closing quote are dropped.
    EXPECT_EQ(v, "O'Neil");
    // A key with an empty string is present: find succeeds and hands back "", unlike the COMMENT
    // card below, which has no "= " and so is no key at all.
    ASSERT_TRUE(h.find("EMPTY", v));
    EXPECT_EQ(v, "");
    ASSERT_TRUE(h.find("OBSFREQ", v));
    EXPECT_EQ(v, "1400");  // the last card of a key wins
    EXPECT_FALSE(h.find("COMMENT", v));
}

TEST(GuppiHeader, DirectIoPadsTheHeaderTo512) {
    // 19 keys, DIRECTIO and END make 21 cards or 1680 bytes, which the fixture pads to 2048, the
    // next multiple of 512.
    const std::string text = keys(1, 16, 0, 0).text(true);
    ASSERT_EQ(text.size() % 512, 0u);
    guppi::header h;
    std::string error;
    // The 64 zero bytes play the payload: h.bytes has to stop at the end of the padding, where the
    // data begins.
    ASSERT_EQ(parse(text + std::string(64, '\0'), h, error), 1) << error;
    EXPECT_EQ(h.bytes, text.size());
    // Padding cut short.
    EXPECT_EQ(parse(text.substr(0, text.size() - 10), h, error), -1);
    EXPECT_NE(error.find("padding"), std::string::npos) << error;
}

TEST(GuppiHeader, BrokenHeadersAreRefused) {
    // The input and a piece of the message it must produce, so that a header refused for a
    // different reason still fails the test.
    struct bad {
        std::string bytes, why;
    };
    // A well-formed card put before the damage, so that a refusal comes from what follows it and
    // the message can count to card 2.
    const std::string good = card("NBITS", "8");
    const bad cases[] = {
        {good + good, "header without END"},
        {good + good.substr(0, 30), "cut short inside card 2"},
        {good + std::string("\x01\x02", 2) + std::string(78, 'x') + end_card(), "byte 0x01"},
        {card("SRC", "'open quote") + end_card(), "closing quote"},
        {card("bad key", "1") + end_card(), "bad keyword"},
    };
    for (const bad& c : cases) {
        guppi::header h;
        std::string error;
        EXPECT_EQ(parse(c.bytes, h, error), -1) << c.why;
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
    guppi::header h;
    std::string error;
    // No bytes at all is how a recording ends between blocks, so it gives 0 and not the -1 of a
    // header that breaks off.
    EXPECT_EQ(parse("", h, error), 0);  // a clean end
    std::string many;
    // The <= makes this kMaxCards + 1 cards. An END does follow, but too late, so the message
    // speaks of the limit and not of a header without END.
    for (std::size_t i = 0; i <= guppi::kMaxCards; i++) many += good;
    EXPECT_EQ(parse(many + end_card(), h, error), -1);
    EXPECT_NE(error.find("without END in its first"), std::string::npos) << error;
}

TEST(GuppiHeader, FileAndMemoryReadTheSame) {
    const std::string text = keys(2, 16, 4, 128).text(true) + payload(2, 16, 4, 0);
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    // A stream that was just written needs repositioning before it is read, and the header starts
    // at byte 0.
    std::rewind(f);
    guppi::header a, b;
    std::string error;
    ASSERT_EQ(guppi::read_header(f, a, error), 1) << error;
    // The file reader must stop right behind the padding, because the caller reads the payload
    // from that position.
    EXPECT_EQ(std::ftell(f), static_cast<long>(a.bytes));
    std::fclose(f);
    ASSERT_EQ(parse(text, b, error), 1);
    EXPECT_EQ(a.cards, b.cards);
    EXPECT_EQ(a.bytes, b.bytes);
}

TEST(GuppiInterpret, ValuesOfAValidHeader) {
    guppi::header h;
    std::string error;
    // A negative width means the band runs downward. OBSBW is changed along with CHAN_BW because
    // the two must agree: 4 x -2.5 = -10.
    ASSERT_EQ(parse(keys(4, 100, 10, 640).set("CHAN_BW", "-2.5").set("OBSBW", "-10").text(), h, error), 1);
    guppi::block_info b;
    ASSERT_TRUE(guppi::interpret(h, b, error)) << error;
    EXPECT_EQ(b.nchan, 4);
    EXPECT_EQ(b.npol, 4);
    // BLOCSIZE is 1600 here: 1600 bytes / 4 channels / 4 bytes per sample = 100 samples.
    EXPECT_EQ(b.ntime, 100);
    EXPECT_EQ(b.overlap, 10);
    EXPECT_EQ(b.pktidx, 640);
    // The rate is the size of CHAN_BW in Hz without its sign, which also agrees with the fixture's
    // TBIN of 4.0E-07.
    EXPECT_DOUBLE_EQ(b.sample_rate, 2.5e6);
    // Channels run downward from the top of the band.
    EXPECT_DOUBLE_EQ(b.chan_freq(0), 1423.75);
    // The band is 10 MHz wide around 1420, so its top is 1425 and channel 0 is centred half a
    // channel lower at 1423.75. Three steps of -2.5 lead to 1416.25.
    EXPECT_DOUBLE_EQ(b.chan_freq(3), 1416.25);
    EXPECT_DOUBLE_EQ(b.ra_hours, 12.5);
    EXPECT_DOUBLE_EQ(b.dec_deg, -45.5);
    EXPECT_EQ(b.stt_imjd, 60000);
    EXPECT_DOUBLE_EQ(b.stt_sec, 43200.5);
    EXPECT_EQ(b.telescope, "TEST");
    EXPECT_EQ(b.frontend, "RCVR");

    // The rate from TBIN alone, the position in degrees.
    ASSERT_EQ(parse(keys(1, 16, 0, 0).set("CHAN_BW", "").set("OBSBW", "").set("TBIN", "1e-6").set("RA_STR", "")
                        .set("DEC_STR", "").set("RA", "187.5").set("DEC", "-10.25").text(),
                    h, error),
              1);
    // h and b are used a second time, so nothing of the first header may linger: a leftover
    // CHAN_BW of -2.5 would spoil the width expected below.
    ASSERT_TRUE(guppi::interpret(h, b, error)) << error;
    EXPECT_DOUBLE_EQ(b.sample_rate, 1e6);
    // With TBIN as the one source, 1 / 1e-6 s gives 1 MHz, and the width comes out positive as no
    // key carries a sign.
    EXPECT_DOUBLE_EQ(b.chan_bw, 1.0);
    // RA is in degrees and 15 degrees make an hour: 187.5 / 15 = 12.5.
    EXPECT_DOUBLE_EQ(b.ra_hours, 12.5);
    EXPECT_DOUBLE_EQ(b.dec_deg, -10.25);
}

TEST(GuppiInterpret, MissingOrContradictoryKeysAreRefused) {
    struct bad {
        const char* key;
        const char* value;
        const char* why;
    };
    // Each row changes one key of a valid header with 4 channels and 16 samples; an empty value
    // drops the key. BLOCSIZE 1602 fails because a sample of all channels takes 16 bytes. OVERLAP
    // 16 would leave no new sample in a block. OBSFREQ 2 puts the lower part of the 10 MHz band
    // below zero.
    const bad cases[] = {
        {"BLOCSIZE", "", "missing key BLOCSIZE"},
        {"BLOCSIZE", "12x", "BLOCSIZE is not an integer"},
        {"BLOCSIZE", "2147483648", "is not 1 .. 2^30"},
        {"BLOCSIZE", "1602", "does not divide into samples"},
        {"NBITS", "4", "only 8-bit"},
        {"NPOL", "1", "NPOL 1"},
        {"OBSNCHAN", "0", "OBSNCHAN 0"},
        {"OVERLAP", "16", "OVERLAP 16 is not 0 .. 15"},
        {"OBSBW", "7.5", "contradicts OBSNCHAN x CHAN_BW"},
        {"TBIN", "2e-7", "TBIN contradicts CHAN_BW"},
        {"OBSFREQ", "0", "OBSFREQ must be positive"},
        {"OBSFREQ", "2", "at or below 0 MHz"},
        {"PKTIDX", "", "missing key PKTIDX"},
        {"STT_IMJD", "", "missing key STT_IMJD"},
        {"STT_OFFS", "1.5", "start time out of range"},
        {"RA_STR", "'25:00:00'", "not a sky position"},
        {"DEC_STR", "'+12:61:00'", "not a sky position"},
        {"STT_SMJD", "12.5", "STT_SMJD is not a whole number"},
        {"OBSFREQ", "2e6", "at most 10^6"},
    };
    for (const bad& c : cases) {
        guppi::header h;
        std::string error;
        // These headers are well formed as cards, so parsing has to succeed; the fault shows up
        // when interpret reads the values.
        ASSERT_EQ(parse(keys(4, 16, 0, 0).set(c.key, c.value).text(), h, error), 1) << c.key;
        guppi::block_info b;
        EXPECT_FALSE(guppi::interpret(h, b, error)) << c.key << "=" << c.value;
        EXPECT_NE(error.find(c.why), std::string::npos) << c.key << "=" << c.value << ": " << error;
    }
    // No key gives the rate.
    guppi::header h;
    std::string error;
    ASSERT_EQ(parse(keys(4, 16, 0, 0).set("CHAN_BW", "").set("OBSBW", "").set("TBIN", "").text(), h, error), 1);
    guppi::block_info b;
    EXPECT_FALSE(guppi::interpret(h, b, error));
    EXPECT_NE(error.find("gives the sample rate"), std::string::npos) << error;
}

// Keys that agree with each other but no recording has, the packet size,
// a position that is absent, and the user's rate over contradicting keys.
TEST(GuppiInterpret, ImplausibleRatesPacketsUnknownPositionAndTheUsersRate) {
    // Several keys are changed together, since a contradiction or an absent position can take more
    // than one. A rate of 0 leaves the choice to the header.
    struct row {
        std::vector<std::pair<const char*, const char*>> set;
        double rate;  // --sample-rate
        const char* why;  // empty: accepted
    };
    // CHAN_BW is in MHz, so 1e-300 becomes 1e-294 per second and 1e6 becomes 10^12, above the
    // range. PKTSIZE must be a multiple of the 16 bytes per sample: 100 is not, 1024 is. The same
    // OBSBW and TBIN are refused without a user's rate and accepted with one.
    const row rows[] = {
        {{{"CHAN_BW", "1e-300"}, {"OBSBW", ""}, {"TBIN", ""}}, 0, "sample rate 1e-294 per second"},
        {{{"CHAN_BW", ""}, {"OBSBW", ""}, {"TBIN", "1e300"}}, 0, "is not 10^3 .. 10^10"},
        {{{"CHAN_BW", "1e6"}, {"OBSBW", ""}, {"TBIN", ""}}, 0, "is not 10^3 .. 10^10"},
        {{{"PKTSIZE", "100"}}, 0, "PKTSIZE 100 is not a whole number of samples"},
        {{{"PKTSIZE", "0"}}, 0, "PKTSIZE 0"},
        {{{"OBSBW", "0.001"}, {"TBIN", "0.004"}}, 0, "contradicts OBSNCHAN x CHAN_BW (--sample-rate overrides)"},
        {{{"OBSBW", "0.001"}, {"TBIN", "0.004"}}, 3.125e6, ""},
        {{{"CHAN_BW", "-2.5"}, {"OBSBW", "7"}}, 1e6, ""},
        {{{"RA_STR", ""}, {"DEC_STR", ""}}, 0, ""},
        {{{"DEC_STR", ""}}, 0, ""},
        {{{"PKTSIZE", "1024"}, {"STT_SMJD", "43200.0"}}, 0, ""},
    };
    for (const row& r : rows) {
        keys k(4, 16, 0, 0);
        std::string what;
        for (const auto& kv : r.set) {
            k.set(kv.first, kv.second);
            what += std::string(kv.first) + "=" + kv.second + " ";
        }
        guppi::header h;
        std::string error;
        ASSERT_EQ(parse(k.text(), h, error), 1) << what;
        guppi::block_info b;
        const bool ok = guppi::interpret(h, b, error, r.rate);
        if (*r.why) {
            EXPECT_FALSE(ok) << what;
            EXPECT_NE(error.find(r.why), std::string::npos) << what << ": " << error;
            continue;
        }
        ASSERT_TRUE(ok) << what << ": " << error;
        if (r.rate > 0) {
            EXPECT_DOUBLE_EQ(b.sample_rate, r.rate) << what;
            EXPECT_DOUBLE_EQ(std::fabs(b.chan_bw), r.rate * 1e-6) << what;
            // The user's rate sets the size of the channel width and the header keeps the sign:
            // CHAN_BW -2.5 at 1e6 gives -1.0. The check reads the row's first entry, so CHAN_BW
            // has to stay first there.
            EXPECT_EQ(b.chan_bw < 0, std::string(r.set[0].second) == "-2.5") << what;
            EXPECT_DOUBLE_EQ(b.obsbw, 4 * b.chan_bw) << what;
        }
        std::string v;
        // Both coordinates are needed. Each row without a position drops DEC_STR, so its presence
        // can stand for the whole, even in the row that keeps RA_STR.
        EXPECT_EQ(b.position_known, h.find("DEC_STR", v)) << what;
        if (!b.position_known) {
            EXPECT_EQ(b.ra_hours, 0);
            EXPECT_EQ(b.dec_deg, 0);
        }
        EXPECT_EQ(b.pktsize, h.find("PKTSIZE", v) ? 1024 : 0) << what;
        if (b.pktsize) {
            // 1024 bytes / (4 channels x 4 bytes) = 64 samples.
            EXPECT_EQ(b.packet_samples(), 64);
        }
    }
}

TEST(GuppiInterpret, SexagesimalForms) {
    struct c {
        const char* text;
        bool ok;
        double value;
    };
    // "-00:30:00" shows that the sign must survive an hour field of zero. Seconds may be left out,
    // but minutes stop below 60 and a sign is accepted at the front alone.
    const c cases[] = {{"05:30:00.0", true, 5.5},   {"-00:30:00", true, -0.5}, {"+10:15", true, 10.25},
                       {"7.25", true, 7.25},        {"12:60:00", false, 0},    {"1:2:3:4", false, 0},
                       {"12:-5:00", false, 0},      {"", false, 0},            {"ab:00:00", false, 0}};
    for (const c& x : cases) {
        double v = 0;
        EXPECT_EQ(guppi::parse_sexagesimal(x.text, v), x.ok) << x.text;
        if (x.ok) {
            EXPECT_NEAR(v, x.value, 1e-12) << x.text;
        }
    }
}

TEST(RecordingName, FromTheFileName) {
    EXPECT_EQ(recording_name("/data/guppi_60000_43200_0042_B0329+54_0001.0003.raw"),
              "guppi_60000_43200_0042_B0329+54_0001");
    EXPECT_EQ(recording_name("rec.raw"), "rec");
    // The .raw ending and the sequence number go first; then each space, semicolon, dollar sign or
    // bracket becomes one underscore.
    EXPECT_EQ(recording_name("a b;c$(x).0001.raw"), "a_b_c__x_");
    EXPECT_EQ(recording_name(".hidden"), "recording.hidden");
    EXPECT_EQ(recording_name(std::string(200, 'x')).size(), 96u);
}

TEST(ChirpLimits, TableRowsInterpolationAndTheSearchsOwnRatio) {
    // At the search's own ratio nothing is mismatched, so no DM is too high.
    EXPECT_TRUE(std::isinf(chirp_dm_limit(kSearchChirpRatio)));
    for (std::size_t i = 0; i < kChirpLimitRows; i++)
        EXPECT_NEAR(chirp_dm_limit(kChirpLimits[i].ratio), kChirpLimits[i].dm_index, 1.0) << kChirpLimits[i].ratio;
    // Farther from the search's ratio, a lower limit, on both sides.
    EXPECT_GT(chirp_dm_limit(0.0012), chirp_dm_limit(0.0011));
    EXPECT_GT(chirp_dm_limit(0.0022), chirp_dm_limit(0.0023));
    EXPECT_GT(chirp_dm_limit(0.01), 0);
    EXPECT_LT(chirp_dm_limit(0.01), chirp_dm_limit(0.008));
}

// The compiled table is what the search's engine gives today.
TEST(ChirpLimits, TableAgreesWithAMeasurement) {
    for (double ratio : {0.001, 0.004}) {
        const double table = chirp_dm_limit(ratio);
        EXPECT_NEAR(chirp_dm_limit_measured(ratio), table, 0.01 * table) << ratio;
        // The limit is the DM index up to which the peak keeps at least 0.9 of its height. The
        // cast rounds down, which stays within the limit, and 5 percent beyond it the fraction
        // must have dropped below 0.9.
        EXPECT_GE(chirp_peak_fraction(ratio, static_cast<int>(table)), 0.9);
        EXPECT_LT(chirp_peak_fraction(ratio, static_cast<int>(1.05 * table)), 0.9);
        // The control: at the same DM index the matching ratio loses nothing, so the loss above
        // comes from the ratio.
        EXPECT_NEAR(chirp_peak_fraction(kSearchChirpRatio, static_cast<int>(table)), 1.0, 1e-5);
    }
}

}  // namespace
