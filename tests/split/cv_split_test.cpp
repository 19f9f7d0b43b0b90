// cv_split as a program: work unit bytes from small recordings whose samples
// are known (overlaps, dropped blocks, several files, direct-I/O padding),
// every refusal leaving nothing behind, the chirp-ratio limit, and a
// recording made by cv_mkwu split and searched by the real client. Also the
// help of every program of the splitter's chain.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cv_result_file.h"
#include "cv_test_util.h"
#include "cv_units.h"
#include "split_fixture.h"
#include "splitter.h"

using namespace split_test;
using cvtest::read_file;
using cvtest::write_file;

namespace {

std::string bin(const std::string& name) { return cvtest::bin_path(name); }
int run(const std::string& cmd) { return cvtest::run_shell(cmd); }

class SplitTest : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_.emplace("split", cvtest::TempDir::enter_now);
    }
    void TearDown() override { tmp_.reset(); }

    // Names of the files in a folder with this ending.
    static std::vector<std::string> files_ending(const std::string& dir, const std::string& end) {
        std::vector<std::string> out;
        for (const std::string& n : cvtest::list_dir(dir))
            if (n.size() >= end.size() && n.compare(n.size() - end.size(), end.size(), end) == 0) out.push_back(n);
        return out;
    }

    std::optional<cvtest::TempDir> tmp_;
};

constexpr long kChan = 2;
constexpr long long kNtime = 100, kOverlap = 10, kBlocks = 6, kStep = 8;
// --fft-len 64: work units of 256 samples, the next one starting 32 before the end.
const std::string kSmall = " --fft-len 64 --datasize 64 --name rec ";

// Block b of the known recording as it is in a file.
std::string block(long long b, bool directio = false, keys* k = nullptr) {
    keys def(kChan, kNtime, kOverlap, b * kStep);
    keys& use = k ? *k : def;
    std::string p = payload(kChan, kNtime, kOverlap, b);
    if (directio) p.resize((p.size() + 511) / 512 * 512, '\0');
    return use.text(directio) + p;
}

std::string recording(const std::vector<long long>& blocks, bool directio = false) {
    std::string r;
    for (long long b : blocks) r += block(b, directio);
    return r;
}

// The expected bit pair of recording sample t: from the first block that
// keeps it (a block after a read block skips its first OVERLAP samples),
// compared with that block's mean.
unsigned pair_of(long long t, long chan, int pol, const std::vector<long long>& present) {
    long long from = -1;
    for (std::size_t i = 0; i < present.size(); i++) {
        const long long b = present[i];
        const bool follows = i > 0 && present[i - 1] == b - 1;
        const long long lo = b * (kNtime - kOverlap) + (follows ? kOverlap : 0), hi = b * (kNtime - kOverlap) + kNtime;
        if (t >= lo && t < hi) {
            from = b;
            break;
        }
    }
    EXPECT_GE(from, 0) << "sample " << t << " is in no block";
    unsigned bits = 0;
    for (int comp = 0; comp < 2; comp++) {
        long long sum = 0;
        for (long long s = 0; s < kNtime; s++) sum += value(from * (kNtime - kOverlap) + s, chan, pol, comp);
        if (static_cast<long long>(value(t, chan, pol, comp)) * kNtime > sum) bits |= 1u << comp;
    }
    return bits;
}

// Checks one work unit's bytes and header against samples first .. first+n-1.
void expect_wu(const std::string& path, long chan, int pol, long long first, long long n,
               const std::vector<long long>& present) {
    const std::string text = read_file(path);
    ASSERT_FALSE(text.empty()) << path;
    const std::vector<unsigned char> bytes = wu_bytes(text);
    ASSERT_EQ(static_cast<long long>(bytes.size()) * 4, n) << path;
    for (long long i = 0; i < n; i++) {
        const unsigned got = (bytes[static_cast<std::size_t>(i / 4)] >> (2 * (i % 4))) & 3u;
        ASSERT_EQ(got, pair_of(first + i, chan, pol, present)) << path << " sample " << i << " (" << first + i << ")";
    }
    workunit_header h;
    const std::size_t end = text.find("</workunit_header>");
    ASSERT_NE(end, std::string::npos);
    h.parse_xml(text.substr(0, end + 18), "workunit_header");
    EXPECT_DOUBLE_EQ(h.receiver_cfg.rec.center_freq, 1420.0 - 2.5 + 1.25 + 2.5 * static_cast<double>(chan)) << path;
    EXPECT_DOUBLE_EQ(h.recorder_cfg.rec.sample_rate, 2.5e6);
    EXPECT_EQ(h.data_desc.nsamples, n);
    EXPECT_EQ(h.analysis_cfg.rec.fft_len, 64);
    EXPECT_STREQ(h.receiver_cfg.rec.name, "TEST RCVR");
    const double jd = 2400000.5 + 60000 + (43200.5 + static_cast<double>(first) / 2.5e6) / 86400;
    EXPECT_NEAR(h.data_desc.start.time, jd, 2e-7);
    EXPECT_NEAR(h.data_desc.end.time, jd + static_cast<double>(n - 1) / 2.5e6 / 86400, 2e-7);
    EXPECT_DOUBLE_EQ(h.data_desc.start.ra, 12.5);
    EXPECT_DOUBLE_EQ(h.data_desc.start.dec, -45.5);
}

struct unit {
    long chan;
    int pol;
    int n;
    long long first, samples, dropped;
};

void expect_split(const std::string& dir, const std::vector<unit>& units, const std::vector<long long>& present) {
    std::map<std::string, std::map<std::string, std::string>> rows;
    for (const auto& r : read_csv(read_file(dir + "/rec_manifest.csv"))) rows[r.at("file")] = r;
    ASSERT_EQ(rows.size(), units.size());
    for (std::size_t i = 0; i < units.size(); i++) {
        const unit& u = units[i];
        const std::string name =
            "rec_" + std::to_string(u.chan) + "_" + std::to_string(u.pol) + "_" + std::to_string(u.n) + ".wu";
        auto row = rows[name];
        EXPECT_EQ(row["file"], name);
        EXPECT_EQ(row["channel"], std::to_string(u.chan));
        EXPECT_EQ(row["pol"], std::to_string(u.pol));
        EXPECT_EQ(row["first_sample"], std::to_string(u.first)) << name;
        EXPECT_EQ(row["samples"], std::to_string(u.samples)) << name;
        EXPECT_EQ(row["dropped_blocks_before"], std::to_string(u.dropped)) << name;
        EXPECT_NEAR(std::atof(row["start_mjd"].c_str()), 60000 + (43200.5 + u.first / 2.5e6) / 86400, 1e-11);
        EXPECT_NEAR(std::atof(row["start_s"].c_str()), u.first / 2.5e6, 1e-9);
        expect_wu(dir + "/" + name, u.chan, u.pol, u.first, u.samples, present);
    }
    EXPECT_EQ(cvtest::list_dir(dir).size(), units.size() + 1);  // nothing else: no temporary files
}

// 550 samples: work units at 0 and 224 (256 each) and a last one of 96
// samples (24 bytes, a multiple of fft-len/8) at 448.
TEST_F(SplitTest, OverlapsRemovedOneFileSeveralFilesDirectIo) {
    const std::vector<long long> all = {0, 1, 2, 3, 4, 5};
    write_file("one.raw", recording(all));
    write_file("d.raw", recording(all, true));
    write_file("a.0000.raw", recording({0, 1, 2}));
    write_file("a.0001.raw", recording({3, 4, 5}));
    const std::vector<unit> expect = {{0, 0, 0, 0, 256, 0},   {0, 0, 1, 224, 256, 0}, {0, 0, 2, 448, 96, 0},
                                      {0, 1, 0, 0, 256, 0},   {0, 1, 1, 224, 256, 0}, {0, 1, 2, 448, 96, 0},
                                      {1, 0, 0, 0, 256, 0},   {1, 0, 1, 224, 256, 0}, {1, 0, 2, 448, 96, 0},
                                      {1, 1, 0, 0, 256, 0},   {1, 1, 1, 224, 256, 0}, {1, 1, 2, 448, 96, 0}};
    for (const char* files : {"one.raw", "d.raw", "a.0001.raw a.0000.raw"}) {
        SCOPED_TRACE(files);
        cvtest::remove_tree("out");
        ASSERT_EQ(run(bin("cv_split") + " " + files + " --out out" + kSmall + "> log.txt 2>&1"), 0) << read_file("log.txt");
        EXPECT_NE(read_file("log.txt").find("6 blocks read, 0 dropped"), std::string::npos) << read_file("log.txt");
        EXPECT_NE(read_file("log.txt").find("24 samples at span ends"), std::string::npos) << read_file("log.txt");
        expect_split("out", expect, all);
    }
    // One channel and polarisation only.
    cvtest::remove_tree("out");
    ASSERT_EQ(run(bin("cv_split") + " one.raw --out out --chan 1 --pol 1" + kSmall + "> log.txt"), 0);
    expect_split("out", {{1, 1, 0, 0, 256, 0}, {1, 1, 1, 224, 256, 0}, {1, 1, 2, 448, 96, 0}}, all);
}

// Block 3 missing: the first span (0 .. 279) gives one work unit and leaves
// 24 samples out; the second starts at block 4's first sample, 360, with no
// overlap skipped, and says that one block was dropped.
TEST_F(SplitTest, DroppedBlocksEndAWorkUnitAndTheManifestSaysSo) {
    const std::vector<long long> present = {0, 1, 2, 4, 5};
    write_file("gap.raw", recording(present));
    ASSERT_EQ(run(bin("cv_split") + " gap.raw --out out --chan 0 --pol 0" + kSmall + "> log.txt 2>&1"), 0)
        << read_file("log.txt");
    EXPECT_NE(read_file("log.txt").find("5 blocks read, 1 dropped"), std::string::npos) << read_file("log.txt");
    expect_split("out", {{0, 0, 0, 0, 256, 0}, {0, 0, 1, 360, 160, 1}}, present);
}

// A later file alone keeps its sample numbers from the recording's start.
TEST_F(SplitTest, ALaterFileAloneCountsFromTheStartTime) {
    write_file("a.0001.raw", recording({3, 4, 5}));
    ASSERT_EQ(run(bin("cv_split") + " a.0001.raw --out out --chan 0 --pol 0" + kSmall + "> log.txt 2>&1"), 0)
        << read_file("log.txt");
    // Samples 270 .. 549: one work unit of 256, the rest too few.
    expect_split("out", {{0, 0, 0, 270, 256, 0}}, {3, 4, 5});
}

TEST_F(SplitTest, BadRecordingsAndOptionsAreRefusedLeavingNothing) {
    keys other_freq(kChan, kNtime, kOverlap, 2 * kStep);
    other_freq.set("OBSFREQ", "1400");
    keys piper0(kChan, kNtime, kOverlap, 0), piper(kChan, kNtime, kOverlap, 12);
    piper0.set("PIPERBLK", "8");
    piper.set("PIPERBLK", "8");
    keys nbits(kChan, kNtime, kOverlap, kStep);
    nbits.set("NBITS", "4");
    keys nochan(kChan, kNtime, kOverlap, 0);
    nochan.set("OBSNCHAN", "");
    keys far(kChan, kNtime, kOverlap, 0);
    far.set("PKTIDX", "9000000000000000000");
    keys odd(kChan, kNtime, kOverlap, 0);
    odd.set("BLOCSIZE", "802");
    const std::string good = recording({0, 1, 2});
    const std::string no_end = block(0) + card("NBITS", "8") + card("NPOL", "4");
    struct bad {
        std::string name, bytes, args;
        int status;
        std::string why;
    };
    const bad cases[] = {
        {"truncated", good.substr(0, good.size() - 10), "", 1, "block 3 is truncated: BLOCSIZE 800 but 790 bytes"},
        {"no end", no_end, "", 1, "block 2: header without END"},
        {"nbits", block(0) + block(1, false, &nbits), "", 1, "block 2: NBITS 4: only 8-bit"},
        {"blocsize", block(0, false, &odd), "", 1, "does not divide into samples"},
        {"missing key", block(0, false, &nochan), "", 1, "missing key OBSNCHAN"},
        {"other freq", block(0) + block(1) + block(2, false, &other_freq), "", 1, "block 3: OBSFREQ differs"},
        {"twice", good, " x.raw", 1, "PKTIDX 0 appears twice"},
        {"pktidx step", block(0, false, &piper0) + block(1, false, &piper), "", 1, "is not a whole number of blocks"},
        {"payload as header", good.substr(0, 1600) + std::string(1600, '\x05'), "", 1, "block 2: header card 1 holds byte 0x05"},
        {"empty", "", "", 1, "is empty"},
        {"pktidx far", block(0, false, &far), "", 1, "beyond 2^52 samples"},
        {"channel", good, " --chan 2", 1, "the recording has channels 0 .. 1"},
        {"tiny rate", keys(kChan, kNtime, kOverlap, 0).set("CHAN_BW", "1e-300").set("OBSBW", "").set("TBIN", "").text() +
                          payload(kChan, kNtime, kOverlap, 0),
         "", 1, "block 1: sample rate 1e-294 per second (CHAN_BW, OBSBW or TBIN) is not 10^3 .. 10^10"},
        {"huge tbin", keys(kChan, kNtime, kOverlap, 0).set("CHAN_BW", "").set("OBSBW", "").set("TBIN", "1e300").text() +
                          payload(kChan, kNtime, kOverlap, 0),
         "", 1, "sample rate 1e-300 per second"},
        {"pol", good, " --pol 2", 2, "--pol: 0, 1 or both"},
        {"datasize", good, " --datasize 60", 1, "--datasize must be a multiple of fft-len/8 (8)"},
        {"missing file", good, " nothing.raw", 1, "cannot open nothing.raw"},
        {"no out", good, " --out", 2, "--out needs a value"},
    };
    for (const bad& c : cases) {
        SCOPED_TRACE(c.name);
        cvtest::remove_tree("out");
        write_file("x.raw", c.bytes);
        const int rc = run(bin("cv_split") + " x.raw --fft-len 64 --datasize 64 --out out" + c.args +
                           " > log.txt 2> err.txt");
        EXPECT_EQ(rc, c.status);
        const std::string err = read_file("err.txt");
        EXPECT_EQ(err.rfind("cv_split: ", 0), 0u) << err;
        EXPECT_NE(err.find(c.why), std::string::npos) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;  // one line
        EXPECT_TRUE(cvtest::list_dir("out").empty()) << c.name;
    }
    // An output name that is a file.
    write_file("x.raw", good);
    write_file("file", "");
    EXPECT_EQ(run(bin("cv_split") + " x.raw --out file" + kSmall + "2> err.txt"), 1);
    EXPECT_NE(read_file("err.txt").find("file is not a folder"), std::string::npos);
}

// A 400 MHz recording of 2.5 MHz channels: ratio 0.00625, where the search's
// chirp keeps 90 % of a pulse's peak power up to DM index about 2540.
TEST_F(SplitTest, DmRangeBeyondTheChirpLimitNeedsForce) {
    keys k(1, 64, 0, 0);
    k.set("OBSFREQ", "400").set("OBSBW", "2.5");
    write_file("low.raw", k.text() + std::string(64 * 4, '\x01'));
    const std::string split = bin("cv_split") + " low.raw --out out --fft-len 64 --datasize 64 ";
    EXPECT_EQ(run(split + "--dm-low 2400 --dm-high 2600 > log.txt 2> err.txt"), 3);
    const std::string err = read_file("err.txt");
    EXPECT_NE(err.find("this recording has 0.00625"), std::string::npos) << err;
    EXPECT_NE(err.find("the range reaches 2607 (--force splits anyway)"), std::string::npos) << err;
    const double limit = std::atof(err.c_str() + err.find("above DM index ") + 15);
    EXPECT_NEAR(limit, 2540, 30) << err;
    EXPECT_TRUE(cvtest::list_dir("out").empty());
    EXPECT_EQ(run(split + "--dm-low 2400 --dm-high 2600 --force > log.txt 2> err.txt"), 0) << read_file("err.txt");
    EXPECT_NE(read_file("log.txt").find("this DM range reaches 2607 (--force)"), std::string::npos) << read_file("log.txt");
    EXPECT_EQ(run(split + "--dm-low 2400 --dm-high 2500 > log.txt 2> err.txt"), 0) << read_file("err.txt");
}

// cv_mkwu's recording at 1.25 MHz per channel around 710 MHz (the search's
// chirp ratio), a dispersed pulse given in pc/cm^3 and a pulse train in
// channel 1: split, searched by corvane work unit by work unit, the pulse is
// found at its DM and at its time in seconds from the recording's start, the
// train at its period.
TEST_F(SplitTest, RecordingFromTheMakerIsSplitAndSearched) {
    const double dm_pc = 7.2, pos = 150000, period = 400;
    ASSERT_EQ(run(bin("cv_mkwu") + " --guppi rec.raw --nchan 2 --signal-chan 1 --chan-bw 1.25 --obsfreq 710 "
                  "--block-samples 16384 --overlap 256 --datasize 65536 --blocks-per-file 8 "
                  "--pulse dm-pc=7.2,pos=150000,amp=6 --train dm-pc=7.2,period=400,width=4,amp=0.8 "
                  "--src-name 'B1937+21, \"core\"'"),
              0);
    ASSERT_TRUE(cvtest::exists("rec.0000.raw") && cvtest::exists("rec.0001.raw") && cvtest::exists("rec.0002.raw"));
    ASSERT_EQ(run(bin("cv_split") + " rec.0002.raw rec.0000.raw rec.0001.raw --out wu --chan 1 --pol 0 > log.txt"), 0);
    const std::string manifest = read_file("wu/rec_manifest.csv");
    EXPECT_EQ(manifest.substr(0, manifest.find('\n')),
              "file,channel,pol,first_sample,samples,start_mjd,start_s,ra_hours,dec_deg,dropped_blocks_before,src_name");
    EXPECT_NE(manifest.find(",0,\"B1937+21, \"\"core\"\"\"\n"), std::string::npos) << manifest;
    const auto rows = read_csv(manifest);
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& row : rows) EXPECT_EQ(row.at("src_name"), "B1937+21, \"core\"");

    bool pulse = false, train = false;
    long expect_dm = 0;
    for (const auto& row : rows) {
        const std::string file = row.at("file"), dir = "run_" + file;
        ASSERT_EQ(run("mkdir " + dir + " && cp wu/" + file + " " + dir + "/in.dat"), 0);
        ASSERT_EQ(run("cd " + dir + " && " + bin("corvane") + " -standalone > out.txt 2>&1"), 0) << file;
        result_file rf;
        std::string error;
        ASSERT_TRUE(read_result_file(dir + "/pulse.out", rf, error)) << error;
        ASSERT_TRUE(rf.has_header && rf.finished);
        const wu_units u = units_of(rf.header);
        ASSERT_TRUE(u.rate_from_header && u.freq_from_header);
        EXPECT_DOUBLE_EQ(u.sample_rate, 1.25e6);
        EXPECT_DOUBLE_EQ(u.center_freq_mhz, 710 - 1.25 + 0.625 + 1.25);
        expect_dm = std::lround(u.dm_index(dm_pc));
        const long long first = std::atoll(row.at("first_sample").c_str());
        for (const cv_signal& s : rf.signals) {
            if (std::abs(std::abs(s.dm) - expect_dm) > 4) continue;
            if (s.period == 0) {
                // Seconds from the recording's start, from the work unit's own rate.
                const double t = u.seconds(static_cast<double>(first + s.peak_bin));
                if (std::fabs(t - pos / 1.25e6) < 64 / 1.25e6) pulse = true;
            } else if (std::fabs(std::ldexp(s.period, s.scale) / period - 1) < 0.01) {
                train = true;
            }
        }
        ASSERT_EQ(run(bin("cv_summary") + " " + dir + "/pulse.out > " + dir + "/summary.txt"), 0);
        const std::string summary = read_file(dir + "/summary.txt");
        EXPECT_NE(summary.find("Units: 1.25e+06 samples/s (header), centre 710.625 MHz (header)"), std::string::npos)
            << summary;
    }
    EXPECT_GT(expect_dm, 250);
    EXPECT_LT(expect_dm, 280);
    EXPECT_TRUE(pulse) << "DM index " << expect_dm;
    EXPECT_TRUE(train);
}

// Options whose work units the search would refuse, and injections outside
// the data, are refused with the rule; nothing is written.
TEST_F(SplitTest, OptionsTheSearchRefusesAndInjectionsOutsideTheDataAreRefused) {
    write_file("x.raw", recording({0, 1, 2}));
    struct bad {
        std::string args;
        std::string why;
    };
    const std::string split = bin("cv_split") + " x.raw --out out --fft-len 64 --datasize 64 ";
    const std::string mkwu = bin("cv_mkwu") + " --out x.wu ";
    const std::string guppi = bin("cv_mkwu") + " --guppi g.raw --datasize 8192 ";
    const bad cases[] = {
        {split + "--dm-low 2000 --dm-high 1000", "cv_split: --dm-high 1000 must be above --dm-low 2000 (the search refuses"},
        {split + "--dm-chunk-small 6", "--dm-chunk-large 16 must be a multiple of --dm-chunk-small 6"},
        {split + "--max-coadd 16", "--max-coadd 16 must be 0 .. 15"},
        {split + "--threshold 15=3", "--threshold 15=...: the level must be 0 .. 14"},
        {split + "--sample-rate 5", "--sample-rate must be 1e3 .. 1e10"},
        {mkwu + "--dm-low 300 --dm-high 200", "cv_mkwu: --dm-high 200 must be above --dm-low 300 (the search refuses"},
        {mkwu + "--datasize 512 --fft-len 4096", "--fft-len 4096 must not pass the work unit's 2048 samples"},
        {mkwu + "--high-pass 1000000", "--high-pass 1e+06 must leave a pass band"},
        {mkwu + "--pulse pos=999999999", "--pulse pos=999999999 is at or beyond the end of the data (131072 samples)"},
        {mkwu + "--train phase=131072", "--train phase=131072 is at or beyond the end of the data"},
        {mkwu + "--pulse width=200000", "--pulse width=200000 is longer than the data"},
        {guppi + "--pulse pos=32768", "--pulse pos=32768 is at or beyond the end of the data (32768 samples)"},
        {guppi + "--block-samples 100 --pktidx-step 7", "--pktidx-step 7 must divide the 100 new samples"},
    };
    for (const bad& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(run(c.args + " > log.txt 2> err.txt"), 2);
        const std::string err = read_file("err.txt");
        EXPECT_NE(err.find(c.why), std::string::npos) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
        EXPECT_FALSE(cvtest::exists("out") || cvtest::exists("x.wu") || cvtest::exists("g.raw"));
    }
    // --unchecked writes what the search then refuses (-4).
    ASSERT_EQ(run("mkdir bad && cd bad && " + mkwu.substr(0, mkwu.size() - 5) + "in.dat --unchecked --dm-low 300 --dm-high 200"), 0);
    EXPECT_EQ(run("cd bad && " + bin("corvane") + " -standalone > out.txt 2> err.txt"), 252);
    EXPECT_NE(read_file("bad/err.txt").find("dm_hi=200 <= dm_low=300"), std::string::npos) << read_file("bad/err.txt");
}

// Without RA_STR/DEC_STR (or RA/DEC) the recording is split, said once; the
// manifest leaves the position empty, the work units hold RA 0, Dec 0 and
// say so in the recorder's name, and the search runs them.
TEST_F(SplitTest, ARecordingWithoutPositionIsSplitWithThePositionUnknown) {
    std::string r;
    for (long long b = 0; b < kBlocks; b++) {
        keys k(kChan, kNtime, kOverlap, b * kStep);
        k.set("RA_STR", "").set("DEC_STR", "");
        r += k.text() + payload(kChan, kNtime, kOverlap, b);
    }
    write_file("nopos.raw", r);
    ASSERT_EQ(run(bin("cv_split") + " nopos.raw --out out" + kSmall + "> log.txt 2> err.txt"), 0) << read_file("err.txt");
    const std::string err = read_file("err.txt");
    EXPECT_EQ(err, "cv_split: the recording gives no sky position (no RA_STR/DEC_STR, RA/DEC): split with the position "
                   "unknown (manifest RA and Dec empty, work units at RA 0, Dec 0 with \"GUPPI RAW 8-bit, 1 bit per "
                   "component; position unknown\")\n");
    const auto rows = read_csv(read_file("out/rec_manifest.csv"));
    ASSERT_EQ(rows.size(), 12u);
    for (const auto& row : rows) {
        EXPECT_EQ(row.at("ra_hours"), "");
        EXPECT_EQ(row.at("dec_deg"), "");
        EXPECT_EQ(row.at("src_name"), "B0000+00");
    }
    const std::string text = read_file("out/rec_0_0_0.wu");
    workunit_header h;
    h.parse_xml(text.substr(0, text.find("</workunit_header>") + 18), "workunit_header");
    EXPECT_STREQ(h.recorder_cfg.rec.name, kPositionUnknownRecorder);
    EXPECT_EQ(h.data_desc.start.ra, 0);
    EXPECT_EQ(h.data_desc.end.dec, 0);
    ASSERT_EQ(run("mkdir s && cp out/rec_0_0_0.wu s/in.dat && cd s && " + bin("corvane") +
                  " -standalone > out.txt 2>&1"),
              0)
        << read_file("s/out.txt");
    result_file rf;
    std::string error;
    ASSERT_TRUE(read_result_file("s/pulse.out", rf, error)) << error;
    EXPECT_TRUE(rf.finished);
}

// With PKTSIZE a block starts at PKTIDX x PKTSIZE bytes of samples: blocks
// in sequence split as by the PKTIDX step, and a block that lost its first
// packets (here 2 of 10 samples each) leaves a gap of those samples.
TEST_F(SplitTest, PacketSizeGivesBlockTimesAndAPartialLossIsAGap) {
    const long long per_block = (kNtime - kOverlap) / 10;  // packets of 10 samples
    auto rec_of = [&](long long lost_in_block3) {
        std::string r;
        for (long long b = 0; b < kBlocks; b++) {
            keys k(kChan, kNtime, kOverlap, b * per_block + (b >= 3 ? lost_in_block3 : 0));
            k.set("PKTSIZE", std::to_string(10 * kChan * 4));
            r += k.text() + payload(kChan, kNtime, kOverlap, b);
        }
        return r;
    };
    write_file("p.raw", rec_of(0));
    ASSERT_EQ(run(bin("cv_split") + " p.raw --out out --chan 0 --pol 0" + kSmall + "> log.txt 2>&1"), 0)
        << read_file("log.txt");
    expect_split("out", {{0, 0, 0, 0, 256, 0}, {0, 0, 1, 224, 256, 0}, {0, 0, 2, 448, 96, 0}}, {0, 1, 2, 3, 4, 5});
    // Block 3 two packets late: its samples 290 .. 389 follow a gap of 10
    // after block 2's end (280); later blocks overlap it as usual.
    write_file("p.raw", rec_of(2));
    ASSERT_EQ(run(bin("cv_split") + " p.raw --out gap --chan 0 --pol 0" + kSmall + "> log.txt 2>&1"), 0)
        << read_file("log.txt");
    EXPECT_NE(read_file("log.txt").find("6 blocks read, 1 dropped (10 samples per channel missing)"), std::string::npos)
        << read_file("log.txt");
    const auto rows = read_csv(read_file("gap/rec_manifest.csv"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("first_sample"), "0");
    EXPECT_EQ(rows[1].at("first_sample"), "290");
    EXPECT_EQ(rows[1].at("samples"), "256");
    EXPECT_EQ(rows[1].at("dropped_blocks_before"), "1");
}

// Blocks read in pieces smaller than a block give the same work units.
TEST_F(SplitTest, BlocksReadInPiecesSplitTheSame) {
    const std::vector<long long> present = {0, 1, 2, 4, 5};
    write_file("gap.raw", recording(present));
    for (long long piece : {4LL, 40LL, 44LL, 400LL}) {
        SCOPED_TRACE(piece);
        cvtest::remove_tree("out");
        split_options opt;
        opt.files = {"gap.raw"};
        opt.out_dir = "out";
        opt.name = "rec";
        opt.analysis.fft_len = 64;
        opt.datasize = 64;
        opt.piece_bytes = piece;
        split_report rep;
        std::string error;
        ASSERT_TRUE(split_recording(opt, rep, error)) << error;
        expect_split("out",
                     {{0, 0, 0, 0, 256, 0}, {0, 0, 1, 360, 160, 1}, {0, 1, 0, 0, 256, 0}, {0, 1, 1, 360, 160, 1},
                      {1, 0, 0, 0, 256, 0}, {1, 0, 1, 360, 160, 1}, {1, 1, 0, 0, 256, 0}, {1, 1, 1, 360, 160, 1}},
                     present);
    }
}

// A failed run changes nothing of an earlier run's files; leftovers of a
// killed run of the same name are cleared, other files are left alone.
TEST_F(SplitTest, AFailedOrKilledRunLeavesTheEarlierWorkUnits) {
    write_file("rec.raw", recording({0, 1, 2, 3, 4, 5}));
    ASSERT_EQ(run(bin("cv_split") + " rec.raw --out out --chan 1 --pol 1" + kSmall + "> log.txt 2>&1"), 0);
    std::map<std::string, std::string> before;
    for (const std::string& n : cvtest::list_dir("out")) before[n] = read_file("out/" + n);
    ASSERT_EQ(before.size(), 4u);
    // A folder where the new run would put a work unit: found before any move.
    ASSERT_EQ(run("mkdir out/rec_0_0_1.wu"), 0);
    EXPECT_EQ(run(bin("cv_split") + " rec.raw --out out" + kSmall + "> log.txt 2> err.txt"), 1);
    EXPECT_NE(read_file("err.txt").find("out/rec_0_0_1.wu is in the way (not a file); nothing was changed"),
              std::string::npos)
        << read_file("err.txt");
    EXPECT_EQ(cvtest::list_dir("out").size(), before.size() + 1);
    for (const auto& f : before) EXPECT_EQ(read_file("out/" + f.first), f.second) << f.first;
    ASSERT_EQ(run("rmdir out/rec_0_0_1.wu"), 0);

    // What kill -9 leaves: a staging folder that no run holds and a
    // temporary file; a live run's staging folder (held, here by the test)
    // and another recording's files stay.
    const std::string dead = "out/.rec.staging-99", live = "out/.rec.staging-98";
    ASSERT_EQ(run("mkdir " + dead + " " + live), 0);
    const int held = open(live.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    write_file(dead + "/rec_0_0_0.wu.part", "x");
    write_file(live + "/rec_0_0_0.wu.part", "x");
    write_file("out/rec_1_1_0.wu.part", "x");
    write_file("out/other_0_0_0.wu.part", "x");
    write_file("out/rec_x_0_0_0.wu.part", "x");  // recording rec_x's
    write_file("out/rec_manifest.csv.part", "x");
    ASSERT_EQ(run(bin("cv_split") + " rec.raw --out out" + kSmall + "> log.txt 2>&1"), 0) << read_file("log.txt");
    EXPECT_FALSE(cvtest::exists(dead));
    EXPECT_FALSE(cvtest::exists("out/rec_1_1_0.wu.part"));
    EXPECT_TRUE(cvtest::exists(live + "/rec_0_0_0.wu.part"));
    EXPECT_TRUE(cvtest::exists("out/other_0_0_0.wu.part"));
    EXPECT_TRUE(cvtest::exists("out/rec_x_0_0_0.wu.part"));
    EXPECT_FALSE(cvtest::exists("out/rec_manifest.csv.part"));
    EXPECT_EQ(read_csv(read_file("out/rec_manifest.csv")).size(), 12u);
    close(held);
}

// Whether process pid is gone (or a zombie nobody waits for yet).
bool gone(long pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    const std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// kill -9 in the middle of a run: the earlier run's files are as they were,
// nothing half-written is in the folder, and the next run clears up.
TEST_F(SplitTest, KillNineMidRunChangesNothingAndTheNextRunClearsUp) {
    write_file("rec.raw", recording({0, 1, 2, 3, 4, 5}));
    ASSERT_EQ(run(bin("cv_split") + " rec.raw --out out --chan 1 --pol 1" + kSmall + "> log.txt 2>&1"), 0);
    std::map<std::string, std::string> before;
    for (const std::string& n : cvtest::list_dir("out")) before[n] = read_file("out/" + n);
    bool killed = false;
    for (long long blocks = 2000; !killed && blocks <= 64000; blocks *= 2) {
        std::string big;
        for (long long b = 0; b < blocks; b++) big += block(b);
        write_file("big.raw", big);
        ASSERT_EQ(run("(" + bin("cv_split") + " big.raw --out out --name rec" + kSmall +
                      "> big.txt 2>&1 & echo $! > pid.txt)"),
                  0);
        const long pid = std::atol(read_file("pid.txt").c_str());
        ASSERT_GT(pid, 0);
        const std::string staging = "out/.rec.staging-" + std::to_string(pid);
        // Until the run has written work units into its staging folder, or ended.
        while (!gone(pid)) {
            bool some = false;
            for (const std::string& n : cvtest::list_dir(staging)) some = some || n.find(".wu") != std::string::npos;
            if (some) {
                killed = kill(static_cast<pid_t>(pid), SIGKILL) == 0;
                break;
            }
            sched_yield();
        }
        while (!gone(pid)) sched_yield();
        if (!killed) {
            // It finished first: put the earlier run back and try a longer one.
            cvtest::remove_tree("out");
            ASSERT_EQ(run("mkdir out"), 0);
            for (const auto& f : before) write_file("out/" + f.first, f.second);
            continue;
        }
        for (const std::string& n : cvtest::list_dir("out")) {
            if (n == staging.substr(4)) continue;
            ASSERT_TRUE(before.count(n)) << n << " appeared";
        }
        for (const auto& f : before) EXPECT_EQ(read_file("out/" + f.first), f.second) << f.first;
        EXPECT_TRUE(cvtest::exists(staging));
    }
    ASSERT_TRUE(killed) << "every run finished before it could be killed";
    ASSERT_EQ(run(bin("cv_split") + " rec.raw --out out" + kSmall + "> log.txt 2>&1"), 0) << read_file("log.txt");
    for (const std::string& n : cvtest::list_dir("out")) {
        EXPECT_EQ(n.find(".part"), std::string::npos) << n;
        EXPECT_EQ(n.find(".staging"), std::string::npos) << n;
    }
    EXPECT_EQ(cvtest::list_dir("out").size(), 13u);
}

// More files than the process may hold open.
TEST_F(SplitTest, ARecordingOfMoreFilesThanOpenFileDescriptorsIsSplit) {
    for (long long b = 0; b < 1100; b++) {
        char name[32];
        std::snprintf(name, sizeof name, "f.%04lld.raw", b);
        write_file(name, block(b));
    }
    ASSERT_EQ(run("ulimit -n 256 && " + bin("cv_split") +
                  " f.*.raw --out out --name rec --chan 0 --pol 0 --fft-len 64 --datasize 4096 > log.txt 2>&1"),
              0)
        << read_file("log.txt");
    EXPECT_NE(read_file("log.txt").find("1100 blocks read, 0 dropped"), std::string::npos) << read_file("log.txt");
    const auto rows = read_csv(read_file("out/rec_manifest.csv"));
    ASSERT_EQ(rows.size(), 7u);  // 99010 samples: 6 of 16384, then 898 of which 896 fill a shorter one
    EXPECT_EQ(rows[6].at("first_sample"), std::to_string(6 * (16384 - 32)));
    EXPECT_EQ(rows[6].at("samples"), "896");
}

// A block of 2^28 bytes per channel in a sparse file is read in pieces:
// the peak memory is the work units', not the block's.
TEST_F(SplitTest, AHugeBlockIsReadInBoundedMemory) {
    keys k(4, 1LL << 26, 0, 0);
    const std::string h = k.text();
    write_file("big.raw", h);
    ASSERT_EQ(truncate("big.raw", static_cast<off_t>(h.size() + (1LL << 30))), 0);
    ASSERT_EQ(run("/usr/bin/time -f %M -o rss.txt " + bin("cv_split") +
                  " big.raw --out out --chan 0 --pol 0 --datasize 4194304 > log.txt 2>&1"),
              0)
        << read_file("log.txt");
    EXPECT_EQ(read_csv(read_file("out/big_manifest.csv")).size(), 5u);
    const long rss_kib = std::atol(read_file("rss.txt").c_str());
    EXPECT_GT(rss_kib, 0);
    EXPECT_LT(rss_kib, 96 * 1024) << "peak RSS " << rss_kib << " KiB";
}

// The PUPPI sample's rate keys contradict each other; the user's rate splits it.
TEST_F(SplitTest, PuppiSampleSplitsWithTheUsersSampleRate) {
    const std::string sample = std::string(CV_SOURCE_DIR) + "/../shared/third_party/sample_puppi.raw";
    if (!cvtest::exists(sample)) GTEST_SKIP() << sample << " is missing";
    const std::string split = bin("cv_split") + " " + sample + " --out out --fft-len 256 --datasize 512 --force";
    EXPECT_EQ(run(split + " > log.txt 2> err.txt"), 1);
    EXPECT_NE(read_file("err.txt").find("OBSBW 0.001000 contradicts OBSNCHAN x CHAN_BW (--sample-rate overrides)"),
              std::string::npos)
        << read_file("err.txt");
    EXPECT_FALSE(cvtest::exists("out"));
    ASSERT_EQ(run(split + " --sample-rate 3.125e6 > log.txt 2> err.txt"), 0) << read_file("err.txt");
    EXPECT_NE(read_file("log.txt").find("4 blocks read, 0 dropped; sample rate 3.125 MHz"), std::string::npos)
        << read_file("log.txt");
    const auto rows = read_csv(read_file("out/sample_puppi_manifest.csv"));
    ASSERT_EQ(rows.size(), 16u);  // 4 channels x 2 polarisations x 2 work units of 3904 samples
    EXPECT_EQ(rows[2].at("file"), "sample_puppi_0_0_1.wu");
    EXPECT_EQ(rows[2].at("first_sample"), "1920");
    EXPECT_EQ(rows[0].at("src_name"), "J1810+1744");
    const std::string text = read_file("out/" + rows[0].at("file"));
    workunit_header wh;
    wh.parse_xml(text.substr(0, text.find("</workunit_header>") + 18), "workunit_header");
    EXPECT_DOUBLE_EQ(wh.recorder_cfg.rec.sample_rate, 3.125e6);
    EXPECT_STREQ(wh.receiver_cfg.rec.name, "Arecibo 327");
}

TEST(ProgramHelp, DashHAndHelpPrintUsageWithExitStatuses) {
    for (const char* prog : {"cv_split", "cv_mkwu", "cv_summary", "cv_plot", "cv_chirp_table"})
        for (const char* flag : {"-h", "--help"}) {
            cvtest::TempDir tmp("help", cvtest::TempDir::enter_now);
            EXPECT_EQ(run(bin(prog) + " " + flag + " > out.txt 2> err.txt"), 0) << prog << " " << flag;
            const std::string out = read_file("out.txt");
            EXPECT_EQ(out.rfind("Usage: ", 0), 0u) << prog << " " << flag << ": " << out;
            EXPECT_NE(out.find("Exit status"), std::string::npos) << prog;
            EXPECT_EQ(read_file("err.txt"), "") << prog;
        }
}

}  // namespace
