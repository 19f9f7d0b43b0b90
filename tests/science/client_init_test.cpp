// Client::init on work units made by cv_mkwu: filling the state, the
// header checks, the derived sizes, and resuming from a state file.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "science_fixture.h"

namespace {

// Runs Client::init inside the test process, on an in.dat that the maker has just written, and
// then inspects the client and the state it filled. Cases in which init ends the process run in
// gtest's death-test children. Since the client and its state outlive a single init, reset_client
// plays the part of a restart, and the next init resumes from the files in the folder. The resume
// tests put the state in the middle of a search, save it whole, damaged or incomplete, reset, and
// call init again.
const std::string MAKER = cvtest::bin_path("cv_mkwu");

using cvtest::file_size;
using cvtest::read_file;
using cvtest::write_file;

// gtest's death-test patterns are regular expressions; the messages are text.
using cvtest::re_quote;

class ClientInitTest : public ScienceTest {
protected:
    void SetUp() override {
        ScienceTest::SetUp();
        if (access(MAKER.c_str(), X_OK) != 0) GTEST_SKIP() << "cv_mkwu not built";
        reset_client();
    }

    // A new process as far as the Client is concerned.
    void reset_client() {
        // Frees the FFT plans before the rest is cleared, so that the next init plans again. The
        // files in the folder are left alone: a test that wants a fresh start instead of a resume
        // has to delete cv_state.dat as well.
        client.science.release_fft();
        client.header = workunit_header();
        client.wufile = Wufile();
        client.statefile.resumed = false;
        client.signal_vector.clear();
        client.raw_data.clear();
        shm_->renew();
    }

    void make_wu(const std::string& args) {
        // The path is relative, so in.dat lands in the current folder, where client.init() looks
        // for it. A failed ASSERT here returns from this helper only; the calling test carries on.
        const std::string cmd = MAKER + " --out in.dat --unchecked " + args + " > maker.log 2>&1";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    }
};

struct BadHeader {
    const char* args;
    const char* message;
};

class BadHeaderTest : public ClientInitTest, public ::testing::WithParamInterface<BadHeader> {};

TEST_P(BadHeaderTest, ExitsMinusFour) {
    make_wu(GetParam().args);
    // The statement runs in a child process, so its exit does not end the test program and the
    // parent's client stays as it was. The leading ^ demands that the message is the first text on
    // stderr; what follows it is left open.
    EXPECT_EXIT(client.init(), ::testing::ExitedWithCode(exit_code(-4)),
                "^" + re_quote(GetParam().message));
}

// The maker's defaults: datasize 32768, fft_len 4096, DM 256 .. 272, large
// chunk 16, small chunk 4, max_coadd 8, fold_buf_bytes_short 16384.
INSTANTIATE_TEST_SUITE_P(
    HeaderChecks, BadHeaderTest,
    ::testing::Values(
        BadHeader{"--datasize 512 --fft-len 2056",
                  "Error parsing WU header: fft_len=2056 > datasize=512 * 4\n"},
        BadHeader{"--dm-low 300 --dm-high 300", "Error parsing WU header: dm_hi=300 <= dm_low=300\n"},
        BadHeader{"--max-coadd 16", "Error parsing WU header: max_coadd=16 > 15\n"},
        BadHeader{"--dm-chunk-large 4096 --max-coadd 10",
                  "Error parsing WU header: (dm_chunk_large=4096) >> (max_coadd=10) > 1\n"},
        BadHeader{"--dm-chunk-small 4096 --max-coadd 10",
                  "Error parsing WU header: (dm_chunk_small=4096) >> (max_coadd=10) > 1\n"},
        BadHeader{"--fold-buf-bytes-short 0",
                  "Error parsing WU header: fold_buf_bytes_short=0 < 0\n"},
        BadHeader{"--fft-len -8", "Error parsing WU header: fft_len=-8 < 0\n"},
        BadHeader{"--max-coadd -1", "Error parsing WU header: max_coadd=-1 < 0\n"},
        // The shift count is taken modulo 32: -30 shifts by 2.
        BadHeader{"--max-coadd -30",
                  "Error parsing WU header: (dm_chunk_large=16) >> (max_coadd=-30) > 1\n"},
        BadHeader{"--dm-low -10 --dm-high -5", "Error parsing WU header: dm_hi=-5 < 0\n"},
        BadHeader{"--dm-low -10", "Error parsing WU header: dm_low=-10 < 0\n"}));

// Headers the eleven checks pass but the search cannot run on.
INSTANTIATE_TEST_SUITE_P(
    Unrunnable, BadHeaderTest,
    ::testing::Values(
        BadHeader{"--dm-chunk-large 0", "Error calculating fold_level.\n"},
        BadHeader{"--dm-chunk-small 0", "Error calculating fold_level.\n"},
        BadHeader{"--dm-chunk-large -16", "Error parsing WU header: dm_chunk_large=-16 < 0\n"},
        BadHeader{"--dm-chunk-small -4", "Error parsing WU header: dm_chunk_small=-4 < 0\n"},
        BadHeader{"--fft-len 4",
                  "Error parsing WU header: fft_len=4 is not a positive multiple of 8\n"},
        BadHeader{"--fft-len 0",
                  "Error parsing WU header: fft_len=0 is not a positive multiple of 8\n"},
        BadHeader{"--fft-len 100",
                  "Error parsing WU header: fft_len=100 is not a positive multiple of 8\n"},
        BadHeader{"--dm-chunk-small 6",
                  "Error parsing WU header: dm_chunk_large=16 is not a multiple of "
                  "dm_chunk_small=6\n"},
        BadHeader{"--threshold 15=3", "Error parsing WU header: threshold coadds=15 outside 0..14\n"},
        BadHeader{"--threshold -1=3", "Error parsing WU header: threshold coadds=-1 outside 0..14\n"},
        BadHeader{"--high-pass 1000000",
                  "Error parsing WU header: high_pass=1000000.000000 leaves no pass band\n"},
        BadHeader{"--dm-high 2147483640",
                  "Error parsing WU header: dm_hi=2147483640 + dm_chunk_large=16 overflows\n"},
        BadHeader{"--dm-chunk-large 49152 --max-coadd 15",
                  "Error parsing WU header: chirp table of 1610612736 bytes too large\n"},
        BadHeader{"--nsamples 2147483647 --bits-per-sample 64",
                  "Error parsing WU header: bits_per_sample=64 * nsamples=2147483647 overflows "
                  "datasize\n"},
        // Header sizes only; the raw data would show the mismatch later.
        BadHeader{"--dm-chunk-large 1 --dm-chunk-small 1 --nsamples 67108896",
                  "Error parsing WU header: fold buffers of 67108896 and 65536 samples too "
                  "large\n"}));

TEST_F(ClientInitTest, DefaultSizedHeaderDerivesLevelsAndSizes) {
    make_wu("--datasize 8388608 --fft-len 32768 --dm-low 1 --dm-high 15000 --dm-chunk-large 128"
            " --dm-chunk-small 8 --max-coadd 10 --fold-buf-bytes-short 16384 --name default_wu");
    client.init();
    const state_t& s = st();
    // The levels are the base-two logarithms of the chunk sizes: 128 = 2^7 and 8 = 2^3.
    EXPECT_EQ(s.fold_level_large, 7);
    EXPECT_EQ(s.fold_level_small, 3);
    // Four samples per byte, shared among the DMs of a large chunk: 8388608 * 4 / 128 = 262144.
    EXPECT_EQ(s.fold_buf_size_long, 262144);
    EXPECT_EQ(s.fold_buf_size_short, 16384 * 4 / 8);
    EXPECT_EQ(client.fold_buf_long.size(), 262144u);
    EXPECT_EQ(client.fold_buf_short.size(), 8192u);
    // Half the transform length, 32768 / 2, since only half of each inverse transform is kept.
    EXPECT_EQ(client.power_series.size(), 16384u);
    EXPECT_EQ(client.raw_data.size(), 8388608u);
    EXPECT_EQ(s.datasize, 8388608);
    // The search starts at dm_low, which is 1 here, with the positive sign.
    EXPECT_EQ(s.dm_chunk_large_now, 1);
    EXPECT_EQ(s.dm_sign, 1);
    EXPECT_STREQ(s.wuname, "default_wu");
    EXPECT_EQ(file_size("cv_state.dat"), long(sizeof(state_t)));
    EXPECT_TRUE(client.science.planned());
}

// The BOINC client starts a task again when it stopped between the
// search's finish and its own record of it. The complete result stays as
// it is and the task finishes; a checkpoint's unfinished result, or a run
// by hand, goes on as before.
TEST_F(ClientInitTest, FinishedTaskStartedAgainKeepsItsResult) {
    make_wu("--datasize 512 --fft-len 2048");
    const std::string complete = "<corvane_output>\n<pulses>\n</pulses>\n<best_pulses>\n</best_pulses>\n"
                                 "</corvane_output>\n";
    write_file("pulse.out", complete);
    {
        cvtest::QuietPlatform under_boinc;
        // The exit happens in the child, so the parent has not run init yet when the second half
        // of the test begins. With ^ and $ around it, the message must be all that init prints.
        EXPECT_EXIT(client.init(), ::testing::ExitedWithCode(0),
                    "^" + re_quote("The result file is complete: this task's search has finished.\n") + "$");
    }
    EXPECT_EQ(read_file("pulse.out"), complete);
    // A size of -1 stands for a file that is not there: init has to leave before it saves any
    // state.
    EXPECT_EQ(file_size("cv_state.dat"), -1);

    cvtest::QuietPlatform quiet;
    platform.is_standalone = [] { return 1; };  // by hand: a new search
    client.init();
    EXPECT_EQ(file_size("cv_state.dat"), long(sizeof(state_t)));
    // Without the removal the third init would find the state file of the second one and resume,
    // and the test of the result file would not be reached on a fresh start.
    remove("cv_state.dat");
    reset_client();
    platform.is_standalone = [] { return 0; };
    // Only the final newline is dropped, so the closing tag is still there. Even that much has to
    // count as unfinished, and init goes on to write its state.
    write_file("pulse.out", complete.substr(0, complete.size() - 1));  // not the finished form
    client.init();
    EXPECT_EQ(file_size("cv_state.dat"), long(sizeof(state_t)));
}

TEST_F(ClientInitTest, FftLengthOfTheWholeDataPasses) {
    // 512 bytes hold 512 * 4 = 2048 samples, exactly one transform. The header check refuses only
    // a greater length, as the 2056 among the bad headers shows.
    make_wu("--datasize 512 --fft-len 2048");
    client.init();
    EXPECT_EQ(st().fft_len, 2048);
    EXPECT_EQ(client.power_series.size(), 1024u);
}

TEST_F(ClientInitTest, ThresholdsFromTheHeaderLaterEntriesWin) {
    make_wu("--datasize 4096 --fft-len 1024 --threshold 3=7.5 --threshold 5=9.25 --high-pass 50.5");
    // The maker names each level once; make the second entry level 3 too.
    std::string text = read_file("in.dat");
    const std::string second = "<coadds>5</coadds>";
    const std::size_t at = text.find(second);
    // Stops here if the maker's text has changed, since replace throws when it is given npos as
    // its position.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, second.size(), "<coadds>3</coadds>");
    write_file("in.dat", text);
    // Set before init, and the header names no level 0, so init must leave the value alone.
    st().thresh[0] = 12.0;  // as -thresh0 leaves it
    client.init();
    // Level 3 is now listed twice, first with 7.5 and then with 9.25. Level 5 is no longer listed
    // and has its default. The values compared are exact in binary, so no tolerance is needed.
    EXPECT_EQ(st().thresh[3], 9.25);
    EXPECT_EQ(st().thresh[5], double(default_thresholds[5]));
    EXPECT_EQ(st().thresh[0], 12.0);
    EXPECT_EQ(st().high_pass, 50.5f);
}

TEST_F(ClientInitTest, ReceiverNameByS4Id) {
    const std::string long_name(70, 'r');
    struct Case {
        int s4_id;
        std::string name, expect;
    };
    // Ids 0, 1 and 2 have fixed names that replace the one in the header. Other ids, negative ones
    // included, keep the header's name, cut to the 64 bytes of the field: 70 letters become 64.
    const Case cases[] = {
        {0, "feed x", "Arecibo 403MHz Line Feed"},
        {1, "feed x", "Arecibo 1.42GHz Flat Feed"},
        {2, "feed x", "Arecibo 1.42GHz Gregorian Feed"},
        {7, "feed x", "feed x"},
        {-3, "feed y", "feed y"},
        {9, long_name, long_name.substr(0, 64)},
    };
    for (const Case& c : cases) {
        reset_client();
        // Each case needs a fresh start. With the state file of the case before still in place,
        // init would try to resume from it.
        std::remove("cv_state.dat");
        make_wu("--datasize 1024 --fft-len 512 --receiver-s4-id " + std::to_string(c.s4_id) +
                " --receiver-name '" + c.name + "'");
        client.init();
        // Padded with zeros; a name of 64 or more is cut and not terminated.
        EXPECT_EQ(std::string(st().recvname, strnlen(st().recvname, 64)), c.expect) << c.s4_id;
        // Checks the padding up to the end of the field. For the name that fills all 64 bytes the
        // loop does not run.
        for (std::size_t i = c.expect.size(); i < 64; ++i) EXPECT_EQ(st().recvname[i], 0);
    }
}

// A run that saved its state at some loop position, then restarted.
class ResumeTest : public ClientInitTest {
protected:
    void SetUp() override {
        ClientInitTest::SetUp();
        // A skip in the base SetUp returns from that function only. Without this test make_wu
        // would run without the maker and turn the skip into a failure.
        if (IsSkipped()) return;
        // These sizes set the limits that the damaged-state cases name: a long buffer of 4096 * 4
        // / 8 = 2048 samples, a short one of 1024 * 4 / 4 = 1024, and a data chunk step of 1024 /
        // 8 = 128 bytes.
        make_wu("--datasize 4096 --fft-len 1024 --dm-chunk-large 8 --dm-chunk-small 4"
                " --fold-buf-bytes-short 1024 --dm-low 100 --dm-high 140");
        client.init();
        // Each position is away from its starting value yet valid: the second large chunk (100 +
        // 8), its second small chunk, the fourth data chunk, the third DM and the negative sign. A
        // position that init resets or loses therefore shows up in the checks.
        st().dm_chunk_large_now = 108;
        st().dm_chunk_small_now = 4;
        st().data_chunk_now = 3 * 128;
        st().dm_now = 2;
        st().dm_sign = -1;
        st().fold_buf_loc_long = 128;
        st().fold_buf_loc_short = 128;
        // Every element gets a different value, so a buffer that comes back shifted or partly
        // filled does not compare equal.
        for (std::size_t i = 0; i < client.fold_buf_long.size(); ++i) client.fold_buf_long[i] = i;
    }
    // Saves the state (and the fold file when asked), then starts anew.
    void restart(bool with_fold_file) {
        // The fold file goes first, as in a real checkpoint, so that the state file is never the
        // older of the two. Both are written from the same state, and reset_client must come last
        // because it discards that state.
        if (with_fold_file) client.foldfile.write();
        client.statefile.write();
        reset_client();
    }
};

TEST_F(ResumeTest, MissingFoldFileRestartsTheDataChunkFromItsFirstDm) {
    restart(false);
    client.init();
    ASSERT_TRUE(client.statefile.resumed);
    // The sums in the fold buffers are lost, so both buffers start empty and the trials that fed
    // them in this data chunk are done again from DM 0, sign +1. The three outer positions stay,
    // which keeps the repeated work to one data chunk.
    EXPECT_EQ(st().fold_buf_loc_long, 0);
    EXPECT_EQ(st().fold_buf_loc_short, 0);
    EXPECT_EQ(st().dm_now, 0);
    EXPECT_EQ(st().dm_sign, 1);
    EXPECT_EQ(st().data_chunk_now, 3 * 128);
    EXPECT_EQ(st().dm_chunk_small_now, 4);
    EXPECT_EQ(st().dm_chunk_large_now, 108);
}

TEST_F(ResumeTest, FoldFileRestoresBuffersAndKeepsPositions) {
    // A copy, taken before restart, to compare with what init reads back from the file.
    const std::vector<float> saved = client.fold_buf_long;
    restart(true);
    client.init();
    ASSERT_TRUE(client.statefile.resumed);
    EXPECT_EQ(client.fold_buf_long, saved);
    EXPECT_EQ(st().fold_buf_loc_long, 128);
    EXPECT_EQ(st().fold_buf_loc_short, 128);
    EXPECT_EQ(st().dm_now, 2);
    EXPECT_EQ(st().dm_sign, -1);
}

// Killed between the fold file's replacement and the state file's: the
// state file is a checkpoint behind; the record saved with the fold
// buffers is the one they belong to.
TEST_F(ResumeTest, StateFileBehindTheFoldFileTakesTheFoldFilesRecord) {
    // Saves the buffers with the record at large chunk 108. The state is then set back to 100 and
    // written on its own, which leaves the two files as a kill between their writes would.
    client.foldfile.write();
    const state_t ahead = st();
    st().dm_chunk_large_now = 100;
    st().dm_chunk_small_now = 0;
    st().fold_buf_loc_long = 0;
    client.statefile.write();
    reset_client();
    ::testing::internal::CaptureStderr();
    client.init();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(client.statefile.resumed);
    EXPECT_NE(
        err.find("Resuming from the checkpoint saved in fold.dat: cv_state.dat was one checkpoint behind.\n"),
        std::string::npos)
        << err;
    EXPECT_EQ(st().dm_chunk_large_now, 108);
    EXPECT_EQ(st().dm_chunk_small_now, 4);
    EXPECT_EQ(st().fold_buf_loc_long, 128);
    EXPECT_EQ(st().dm_now, 2);
    EXPECT_EQ(st().dm_sign, -1);
    // And the state file is in step again.
    EXPECT_EQ(read_file("cv_state.dat").substr(0, sizeof(state_t)),
              std::string(reinterpret_cast<const char*>(&ahead), sizeof ahead));
}

// A fresh start leaves no fold file whose record a later resume could take
// over the fresh state file.
TEST_F(ResumeTest, FreshStartRemovesAFoldFileOfAnEarlierStart) {
    client.foldfile.write();
    // Only fold.dat is left now. If the state file were still there, init would resume and the
    // test would prove nothing about a fresh start.
    ASSERT_EQ(remove("cv_state.dat"), 0);
    reset_client();
    client.init();
    EXPECT_FALSE(client.statefile.resumed);
    EXPECT_FALSE(cvtest::exists("fold.dat"));
    EXPECT_EQ(st().dm_chunk_large_now, 100);
}

// One way to spoil a valid saved state. what becomes part of the test's name, damage changes the
// state in place, and message is the reason expected inside the brackets of the warning. A lambda
// without captures converts to the plain function pointer.
struct BadState {
    const char* what;
    void (*damage)(state_t&);
    const char* message;
};

class BadStateTest : public ResumeTest, public ::testing::WithParamInterface<BadState> {};

// A record that is damaged or belongs to another work unit is not continued:
// the run says why and starts afresh from the header.
TEST_P(BadStateTest, StartsAfresh) {
    // The damage is done before both files are written, so the record in fold.dat carries it too
    // and init cannot fall back on a good copy there.
    GetParam().damage(st());
    restart(true);
    ::testing::internal::CaptureStderr();
    client.init();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("Warning: the state file does not fit this work unit (") +
                       GetParam().message + "); starting afresh.\n"),
              std::string::npos)
        << err;
    EXPECT_FALSE(client.statefile.resumed);
    // The undamaged positions go back to the start as well, for example the large chunk from 108
    // to 100: a record that fails one check is dropped whole.
    EXPECT_EQ(st().dm_chunk_large_now, 100);
    EXPECT_EQ(st().dm_chunk_small_now, 0);
    EXPECT_EQ(st().data_chunk_now, 0);
    EXPECT_EQ(st().dm_now, 0);
    EXPECT_EQ(st().dm_sign, 1);
    EXPECT_EQ(st().fold_buf_loc_long, 0);
    // Some cases damage these header fields in the saved record, so the right values here must
    // have come from the work unit.
    EXPECT_EQ(st().fft_len, 1024);
    EXPECT_EQ(st().dm_hi, 140);
    EXPECT_STREQ(st().wuname, "cv_mkwu_test");
    EXPECT_TRUE(client.signal_vector.empty());
}

// Each case breaks one field and leaves the rest valid, so the message shows which check caught
// it. Upper limits are inclusive: the large chunk may reach 140 + 8 = 148. Values such as 99 or
// 2049 are off the grid as well as out of range, and the range is what gets reported. In the last
// case the state counts 2 signals while no result file was written.
INSTANTIATE_TEST_SUITE_P(
    Positions, BadStateTest,
    ::testing::Values(
        BadState{"other work unit", [](state_t& s) { strcpy(s.wuname, "another_wu"); },
                 "work unit another_wu, expected cv_mkwu_test"},
        BadState{"transform length", [](state_t& s) { s.fft_len = 12; },
                 "fft_len=12, the work unit says 1024"},
        BadState{"range", [](state_t& s) { s.dm_hi = 50; }, "dm_hi=50, the work unit says 140"},
        BadState{"data size", [](state_t& s) { s.datasize = 8192; },
                 "datasize=8192, the work unit says 4096"},
        BadState{"sky position", [](state_t& s) { s.jd1 += 1; }, "ra0 .. jd1 differ from the work unit"},
        BadState{"large chunk below", [](state_t& s) { s.dm_chunk_large_now = 99; },
                 "dm_chunk_large_now=99 outside 100..148"},
        BadState{"large chunk off grid", [](state_t& s) { s.dm_chunk_large_now = 101; },
                 "dm_chunk_large_now=101 is not 100 plus a multiple of 8"},
        BadState{"small chunk beyond", [](state_t& s) { s.dm_chunk_small_now = 12; },
                 "dm_chunk_small_now=12 outside 0..8"},
        BadState{"small chunk off grid", [](state_t& s) { s.dm_chunk_small_now = 2; },
                 "dm_chunk_small_now=2 is not 0 plus a multiple of 4"},
        BadState{"dm", [](state_t& s) { s.dm_now = -1; }, "dm_now=-1 outside 0..4"},
        BadState{"sign", [](state_t& s) { s.dm_sign = 3; }, "dm_sign=3 is neither 1 nor -1"},
        BadState{"data chunk", [](state_t& s) { s.data_chunk_now = 5000; },
                 "data_chunk_now=5000 outside 0..4096"},
        BadState{"data chunk off grid", [](state_t& s) { s.data_chunk_now = 100; },
                 "data_chunk_now=100 is not 0 plus a multiple of 128"},
        BadState{"long position", [](state_t& s) { s.fold_buf_loc_long = 2049; },
                 "fold_buf_loc_long=2049 outside 0..2048"},
        BadState{"long position off grid", [](state_t& s) { s.fold_buf_loc_long = 96; },
                 "fold_buf_loc_long=96 is not 0 plus a multiple of 64"},
        BadState{"short position", [](state_t& s) { s.fold_buf_loc_short = -1; },
                 "fold_buf_loc_short=-1 outside 0..1024"},
        BadState{"sub buffer", [](state_t& s) { s.sub_buffer = 7; }, "sub_buffer=7 outside 0..0"},
        BadState{"phase", [](state_t& s) { s.code_segment = 9; }, "code_segment=9 outside 0..4"},
        BadState{"time series", [](state_t& s) { s.best_pulses[4].time_series_len = 65; },
                 "time_series_len=65 outside 0..64"},
        BadState{"signals lost", [](state_t& s) { s.result_count_single = 2; },
                 "the result file holds 0 signals, the state file counts 2"}),
    [](const ::testing::TestParamInfo<BadState>& i) {
        // gtest accepts only letters, digits and underscores in these names, and they must differ
        // from each other. "large chunk off grid" becomes large_chunk_off_grid. The cast is needed
        // because isalnum is undefined for negative char values.
        std::string n = i.param.what;
        for (char& c : n)
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

// The result file is written just before the state file: after a kill
// between the two it holds signals the state has not counted yet. Those are
// dropped, since the resumed search finds them again.
TEST_F(ResumeTest, SignalsTheStateHasNotCountedAreDropped) {
    // The state counts one single and one repeating signal, 1 + 1 = 2, while the result file below
    // gets three. restart does not rewrite that file, so init meets the surplus, keeps the first
    // two in file order and drops c.
    st().result_count_single = 1;
    cv_signal a, b, c;
    a.peak_bin = 1;
    b.peak_bin = 2;
    b.period = 100.0;
    c.peak_bin = 3;
    st().result_count_rep = 1;
    client.outfile.write({a, b, c});
    restart(true);
    client.init();
    ASSERT_TRUE(client.statefile.resumed);
    ASSERT_EQ(client.signal_vector.size(), 2u);
    EXPECT_EQ(client.signal_vector[0].peak_bin, 1);
    EXPECT_EQ(client.signal_vector[1].peak_bin, 2);
}


}  // namespace
