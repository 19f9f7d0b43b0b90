// Result file writer: the exact frame and element texts, byte-identical
// rewrites, and a writer killed mid-write never spoiling the last file.
#include <sys/resource.h>

#include <csignal>
#include <string>
#include <vector>

#include "cv_client.h"
#include "cv_outfile.h"
#include "cv_restore.h"
#include "cv_signals.h"
#include "fileio_fixture.h"

using namespace fileio_test;

namespace {

// The expected files are put together here from print_xml() and to_signal(), so these tests pin
// the frame, the order and the flags, while the element text itself comes from the same code the
// client uses.
class OutfileTest : public WorkFolder {
protected:
    // The base class must run first: it replaces client.header with a fresh one, which would wipe
    // the values set below.
    void SetUp() override {
        WorkFolder::SetUp();
        workunit_header& h = client.header;
        std::strcpy(h.name, "wu_out");
        h.receiver_cfg.rec.s4_id = 7;
        std::strcpy(h.receiver_cfg.rec.name, "feed");
        h.analysis_cfg.rec.fft_len = 4096;
        h.analysis_cfg.rec.thresholds.data.push_back(threshold_t{0, 21.5});
        h.data_desc.nsamples = 131072;
    }
    static std::string element(const cv_signal& s) { return s.print_xml(false, false, true, "cv_signal"); }
    // The file as it stands between checkpoints, with the pulse list still open. It prints the
    // current client.header, so the header must not change between write() and the comparison.
    static std::string unfinished(const std::vector<cv_signal>& list) {
        std::string t = "<corvane_output>\n" + client.header.print_xml(true, false, false, "workunit_header") +
                        "<pulses>\n";
        for (const cv_signal& s : list) t += element(s);
        return t;
    }
    // Reads max_coadd and best_pulses at the time of the call, so both must still be what they
    // were when complete() ran.
    static std::string finished(const std::vector<cv_signal>& list) {
        std::string t = unfinished(list) + "</pulses>\n<best_pulses>\n";
        // One element per coadd level, whether or not a pulse was recorded there.
        for (int s = 0; s < cv_state().max_coadd; s++) t += element(to_signal(cv_state().best_pulses[s]));
        return t + "</best_pulses>\n</corvane_output>\n";
    }
    static std::vector<cv_signal> mixed_list() {
        return {make_signal(0, false), make_signal(1, true), make_signal(2, false)};
    }
};

TEST_F(OutfileTest, EmptyListGivesFrameAndHeaderOnly) {
    client.outfile.write({});
    const std::string text = read_file("pulse.out");
    EXPECT_EQ(text, unfinished({}));
    // rfind with position 0 can match at the very start alone, which makes this a prefix test.
    EXPECT_EQ(text.rfind("<corvane_output>\n<workunit_header>", 0), 0u);
    // Nine characters are the eight of the tag and its line feed.
    EXPECT_EQ(text.substr(text.size() - 9), "<pulses>\n");
    client.outfile.complete();
    const std::string done = read_file("pulse.out");
    EXPECT_EQ(done, finished({}));
    EXPECT_NE(done.find("<pulses>\n</pulses>\n<best_pulses>\n"), std::string::npos);
}

TEST_F(OutfileTest, SignalsAreWrittenInListOrderWithoutIdOrResult) {
    const std::vector<cv_signal> list = mixed_list();
    client.outfile.write(list);
    const std::string text = read_file("pulse.out");
    EXPECT_EQ(text, unfinished(list));
    EXPECT_EQ(text.find("<id>"), std::string::npos);
    EXPECT_EQ(text.find("<resultid>"), std::string::npos);
    // make_signal() gives peak_bin 1000 * k + 17. The search includes the tags so that 17 is not
    // found inside 1017.
    size_t a = text.find("<peak_bin>17</peak_bin>"), b = text.find("<peak_bin>1017</peak_bin>"),
           c = text.find("<peak_bin>2017</peak_bin>");
    // c is checked first because npos is the largest value and would satisfy b < c. With c found,
    // a missing a or b fails one of the comparisons below.
    ASSERT_NE(c, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
}

TEST_F(OutfileTest, RewritesOfAnUnchangedListAreByteIdentical) {
    const std::vector<cv_signal> list = mixed_list();
    client.outfile.write(list);
    const std::string first = read_file("pulse.out");
    client.outfile.write(list);
    EXPECT_EQ(read_file("pulse.out"), first);
}

TEST_F(OutfileTest, CompleteAfterManyCheckpointsHoldsTheFrameOnce) {
    cv_state().max_coadd = 10;
    std::vector<cv_signal> list = mixed_list();
    // The list grows from 0 to 1 to 3 signals. Each write has to replace the whole file; appending
    // would repeat the frame and the earlier signals.
    client.outfile.write({});
    client.outfile.write({list[0]});
    client.outfile.write(list);
    client.outfile.complete();
    const std::string text = read_file("pulse.out");
    EXPECT_EQ(text, finished(list));
    // Ten best pulses, also for levels at which nothing was recorded.
    size_t best = text.find("<best_pulses>\n");
    int n = 0;
    // Counting starts at the best pulse section, so the three listed signals before it are left
    // out.
    for (size_t at = text.find("<cv_signal>", best); at != std::string::npos; at = text.find("<cv_signal>", at + 1))
        n++;
    EXPECT_EQ(n, 10);
}

TEST_F(OutfileTest, BestPulseConversionCopiesFieldsAndAll64SeriesBytesInHex) {
    best_pulse_t bp{};
    bp.id = 99;
    bp.fft_num = 4;
    bp.peak_bin = 123;
    bp.peak_power = 55.5;
    bp.scale = 3;
    bp.dm = -264;
    bp.period = 0;
    bp.ffa_scale = 1;
    bp.num_std_devs = 9.5;
    bp.ra = 5.5;
    bp.decl = 22.25;
    bp.time = 2461000.75;
    bp.rfi_found = 1;
    bp.reserved = 2;
    bp.time_series_len = 5;
    // Gives 1, 5, 9 and so on up to 63 * 4 + 1 = 253, all different and within a byte, so a
    // shifted or shortened copy shows.
    for (int i = 0; i < TIME_SERIES_BYTES; i++) bp.time_series[i] = static_cast<uint8_t>(i * 4 + 1);
    cv_signal s = to_signal(bp);
    EXPECT_EQ(s.id, 99);
    EXPECT_EQ(s.fft_num, 4);
    EXPECT_EQ(s.peak_bin, 123);
    EXPECT_DOUBLE_EQ(s.peak_power, 55.5);
    EXPECT_EQ(s.scale, 3);
    EXPECT_EQ(s.dm, -264);
    EXPECT_EQ(s.ffa_scale, 1);
    EXPECT_DOUBLE_EQ(s.num_std_devs, 9.5);
    EXPECT_DOUBLE_EQ(s.ra, 5.5);
    EXPECT_DOUBLE_EQ(s.decl, 22.25);
    EXPECT_DOUBLE_EQ(s.time, 2461000.75);
    EXPECT_EQ(s.qpix, 0);
    EXPECT_EQ(s.rfi_found, 1);
    EXPECT_EQ(s.reserved, 2);
    EXPECT_EQ(s.time_series_len, 5);
    EXPECT_EQ(s.time_series.encoding, x_hex);
    // Must stop the test on failure, since the next line reads index 63.
    ASSERT_EQ(s.time_series.data.size(), 64u);
    EXPECT_EQ(s.time_series.data[63], 253);
    const std::string text = element(s);
    EXPECT_NE(text.find("encoding=\"x-hex\""), std::string::npos);
    EXPECT_NE(text.find("<time_series_len>5</time_series_len>"), std::string::npos);
    // 128 hex digits, whatever time_series_len says.
    size_t open = text.find("<time_series "), gt = text.find('>', open), close = text.find("</time_series>");
    ASSERT_NE(close, std::string::npos);
    int digits = 0;
    // Counts from the end of the opening tag and passes over line breaks; 64 bytes at two digits
    // each make 128. The blank in the search for "<time_series " keeps it from finding
    // time_series_len.
    for (size_t i = gt + 1; i < close; i++) digits += isxdigit(static_cast<unsigned char>(text[i])) ? 1 : 0;
    EXPECT_EQ(digits, 128);
}

TEST_F(OutfileTest, UnwritableResultFileEndsWithStatusMinus3) {
    // A folder of the same name cannot be opened for writing, not even by root, whom file
    // permissions would not stop.
    ASSERT_EQ(mkdir("pulse.out", 0755), 0);
    // An exit status keeps its low 8 bits, so exit(-3) arrives as 253. The write runs in a child
    // process, and the pattern is anchored at both ends so that no other message may appear.
    EXPECT_EXIT(client.outfile.write({}), ::testing::ExitedWithCode(256 - 3),
                "^Error opening outfile pulse\\.out: Is a directory\n$");
}

// A writer killed at any point of the rewrite (here: by the file size
// limit, at growing sizes of what it managed to write) leaves the previous
// complete file in place, byte for byte.
TEST_F(OutfileTest, KilledRewriteLeavesThePreviousFileWhole) {
    std::vector<cv_signal> old_list = mixed_list();
    client.outfile.write(old_list);
    const std::string old_text = read_file("pulse.out");
    std::vector<cv_signal> new_list = old_list;
    // Adds 27 signals to the three, which makes the new file clearly longer than the old one.
    for (int k = 3; k < 30; k++) new_list.push_back(make_signal(k, k % 2 == 1));
    const size_t new_size = unfinished(new_list).size();
    // Needed for the limits below: each must be smaller than the new file, or the child would
    // finish the write and exit with 0.
    ASSERT_GT(new_size, old_text.size());

    // The cuts run from nothing written to one byte missing. The limit is set inside the child, so
    // this process can still write afterwards.
    for (size_t limit : {size_t(0), size_t(1), old_text.size() / 2, old_text.size(), new_size / 2, new_size - 1}) {
        EXPECT_EXIT(
            {
                struct rlimit rl;
                rl.rlim_cur = rl.rlim_max = limit;
                setrlimit(RLIMIT_FSIZE, &rl);
                client.outfile.write(new_list);
                std::exit(0);
            },
            ::testing::KilledBySignal(SIGXFSZ), "")
            << "limit " << limit;
        // Read by the parent after the child has died, so this is what a restarted client would
        // find.
        EXPECT_EQ(read_file("pulse.out"), old_text) << "limit " << limit;
        std::vector<cv_signal> restored;
        read_signal_vector(restored);
        EXPECT_EQ(restored.size(), old_list.size()) << "limit " << limit;
    }
    // A stale temporary file left by the killed writers changes nothing.
    client.outfile.write(new_list);
    EXPECT_EQ(read_file("pulse.out"), unfinished(new_list));
}

TEST_F(OutfileTest, KilledCompletionLeavesTheUnfinishedFile) {
    cv_state().max_coadd = 10;
    client.outfile.write(mixed_list());
    // The limit set below allows 10 bytes beyond this text, just the length of "</pulses>" and its
    // line feed. The best pulses and the closing tag no longer fit, so the completion must be
    // killed.
    const std::string old_text = read_file("pulse.out");
    EXPECT_EXIT(
        {
            struct rlimit rl;
            rl.rlim_cur = rl.rlim_max = old_text.size() + 10;
            setrlimit(RLIMIT_FSIZE, &rl);
            client.outfile.complete();
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGXFSZ), "");
    EXPECT_EQ(read_file("pulse.out"), old_text);
}

}  // namespace
