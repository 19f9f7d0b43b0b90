// Feeding the fold buffers and their file "fold.dat".
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "cv_foldbuf.h"
#include "science_fixture.h"

namespace {

// fft_len 64 over 64 bytes: data chunks 0, 8, ..., 48 (the last at
// datasize - fft_len/4); large chunk 4 (level 2), small chunk 2 (level 1).
class FoldFeedTest : public ScienceTest {
protected:
    void SetUp() override {
        ScienceTest::SetUp();
        st().fft_len = 64;
        st().datasize = 64;
        st().max_coadd = 4;
        // Must come after datasize is set, because the buffer sizes are computed from it. Here the
        // long buffer gets (64 * 4) >> 2 = 64 samples and the short one (24 * 4) >> 1 = 48.
        set_chunks(4, 2, 24);
    }

    // Sets chunk widths, levels and buffer sizes together so they stay consistent; a test that
    // wants another geometry calls it again after SetUp, which also discards what the buffers
    // held.
    void set_chunks(int large, int small, int bytes_short) {
        st().dm_chunk_large = large;
        st().dm_chunk_small = small;
        st().fold_buf_bytes_short = bytes_short;
        st().fold_level_large = fold_level(large);
        st().fold_level_small = fold_level(small);
        st().fold_buf_size_long = (st().datasize * 4) >> st().fold_level_large;
        st().fold_buf_size_short = (bytes_short * 4) >> st().fold_level_small;
        // The filler is negative while value() never is for the arguments used here, so a sample
        // that was not written can be told from one that was fed.
        client.fold_buf_long.assign(st().fold_buf_size_long, -1.0f);
        client.fold_buf_short.assign(st().fold_buf_size_short, -1.0f);
    }

    // What the search's series holds at a chunk, DM and level, sample i.
    static float value(int chunk, int dm, int level, int i) {
        // Packs the origin of a sample into its decimal digits: chunk 6, DM 0, level 2, sample 3
        // gives 623. The results are whole numbers far below 2^24, so float holds them exactly and
        // the tests can compare with EXPECT_EQ.
        return 10000.0f * dm + 100.0f * chunk + 10.0f * level + i;
    }

    // One pass of the data loop for the current DM and sign, every level.
    void run_data_loop() {
        const int h = st().fft_len / 8;
        // The bound leaves out the chunk at datasize - h: with 64 bytes and h = 8, c runs from 0
        // to 48, which is seven chunks for eight blocks' worth of long buffer.
        for (int c = 0; c < st().datasize - h; c += h) {
            // The feed call receives no chunk position as an argument, so the state has to be set
            // before the levels are fed.
            st().data_chunk_now = c;
            for (int level = 0; level < st().max_coadd; ++level) {
                // The series halves with each level: 32, 16, 8 and 4 samples for levels 0 to 3.
                const int count = st().fft_len >> (level + 1);
                std::vector<float> s(count);
                for (int i = 0; i < count; ++i) s[i] = value(c / h, st().dm_now, level, i);
                feed_fold_buffers(level, s.data(), count);
            }
        }
    }
};

TEST_F(FoldFeedTest, BuffersFillExactlyWithTheLastLongBlockRepeated) {
    run_data_loop();
    // Seven chunks of 8 samples reach 56; the repeat of the last block brings the position to the
    // full 64.
    ASSERT_EQ(st().fold_buf_loc_long, 64);
    ASSERT_EQ(st().fold_buf_loc_short, 48);
    // Long: level 2, 8 samples per chunk, chunks 0..6, then chunk 6 again.
    for (int b = 0; b < 8; ++b)
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(client.fold_buf_long[8 * b + i], value(b < 7 ? b : 6, 0, 2, i)) << b << "," << i;
    // Short: level 1, 16 samples per chunk, the chunks below byte 24.
    for (int b = 0; b < 3; ++b)
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(client.fold_buf_short[16 * b + i], value(b, 0, 1, i)) << b << "," << i;
}

TEST_F(FoldFeedTest, OnlyTheFoldDmWithPositiveSignFeeds) {
    // Sizes become (64 * 4) >> 3 = 32 long and (24 * 4) >> 2 = 24 short samples. Level 3 is the
    // highest that run_data_loop produces with max_coadd 4, so a wider large chunk would find no
    // series to take.
    set_chunks(8, 4, 24);  // levels 3 and 2, DMs 0..3 per small chunk
    opt.fold_dm = 3;
    for (int dm = 0; dm < 4; ++dm) {
        st().dm_now = dm;
        for (int sign : {1, -1}) {
            st().dm_sign = sign;
            run_data_loop();
        }
    }
    ASSERT_EQ(st().fold_buf_loc_long, st().fold_buf_size_long);
    ASSERT_EQ(st().fold_buf_loc_short, st().fold_buf_size_short);
    // Dividing by 10000 recovers the DM, since chunk, level and sample together stay below 10000.
    // A block from DM 0 to 2 would give its own number, and leftover filler would give 0.
    for (float v : client.fold_buf_long) EXPECT_EQ(int(v) / 10000, 3);
    for (float v : client.fold_buf_short) EXPECT_EQ(int(v) / 10000, 3);
}

TEST_F(FoldFeedTest, OtherSmallChunkFeedsOnlyTheShortBuffer) {
    st().dm_chunk_small_now = 2;
    run_data_loop();
    // The loop still offers level 2 blocks, but the long position must not move, while the short
    // buffer fills as usual.
    EXPECT_EQ(st().fold_buf_loc_long, 0);
    EXPECT_EQ(st().fold_buf_loc_short, 48);
    for (float v : client.fold_buf_long) EXPECT_EQ(v, -1.0f);
}

// A short byte count that is no multiple of fft_len/8 would take more than
// the buffer holds: the last block is cut at the buffer's end.
TEST_F(FoldFeedTest, ShortBufferOverflowIsCut) {
    set_chunks(4, 2, 20);  // 40 samples, but chunks 0, 8, 16 bring 48
    run_data_loop();
    EXPECT_EQ(st().fold_buf_loc_short, 40);
    EXPECT_EQ(client.fold_buf_short.size(), 40u);
    // Chunks 0 and 1 fill samples 0 to 31, which leaves room for 8 of chunk 2's 16 samples; index
    // 39 is therefore its sample 7.
    EXPECT_EQ(client.fold_buf_short[39], value(2, 0, 1, 7));
}

TEST_F(FoldFeedTest, PositionsOutsideTheBufferWriteNothing) {
    // One position before the start, one just past the long buffer's last index, and one far
    // beyond. For the 48-sample short buffer the last two both lie past the end.
    for (int loc : {-5, 64, 1000}) {
        client.fold_buf_long.assign(64, -1.0f);
        client.fold_buf_short.assign(48, -1.0f);
        st().fold_buf_loc_long = loc;
        st().fold_buf_loc_short = loc;
        run_data_loop();
        EXPECT_EQ(st().fold_buf_loc_long, loc);
        EXPECT_EQ(st().fold_buf_loc_short, loc);
        for (float v : client.fold_buf_long) EXPECT_EQ(v, -1.0f);
        for (float v : client.fold_buf_short) EXPECT_EQ(v, -1.0f);
    }
}

class FoldFileTest : public ScienceTest {
protected:
    void SetUp() override {
        ScienceTest::SetUp();
        client.fold_buf_long.resize(1000);
        client.fold_buf_short.resize(300);
        // Multiples of 0.5 and 0.25 are exact in float, and the opposite signs and different steps
        // keep the two buffers distinguishable after a round trip.
        for (int i = 0; i < 1000; ++i) client.fold_buf_long[i] = 0.5f * i;
        for (int i = 0; i < 300; ++i) client.fold_buf_short[i] = -0.25f * i;
        st().fold_buf_size_long = 1000;
        st().fold_buf_size_short = 300;
        strcpy(st().wuname, "wu_a");
        st().dm_chunk_large_now = 272;
        st().fold_buf_loc_long = 640;
    }
    // Lists the working folder by name, skipping entries that start with a dot, so that a test can
    // also notice stray files left beside the expected one.
    static std::set<std::string> files() {
        std::set<std::string> out;
        DIR* d = opendir(".");
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.insert(e->d_name);
        closedir(d);
        return out;
    }
};

TEST_F(FoldFileTest, RoundTripIsLongThenShortRawFloatsThenTheStateRecord) {
    const std::vector<float> lo = client.fold_buf_long, sh = client.fold_buf_short;
    client.foldfile.write();
    EXPECT_EQ(files(), std::set<std::string>{"fold.dat"});
    const std::string bytes = cvtest::read_file("fold.dat");
    ASSERT_EQ(bytes.size(), 1300 * 4 + sizeof(state_t));
    float f[2];
    // Copies two floats across the boundary at byte 4000: the last long sample and the first short
    // one. This shows there is no header or padding between the buffers.
    memcpy(f, bytes.data() + 4 * 999, sizeof f);
    EXPECT_EQ(f[0], lo[999]);
    EXPECT_EQ(f[1], sh[0]);
    EXPECT_EQ(bytes.substr(1300 * 4), std::string(reinterpret_cast<const char*>(&st()), sizeof(state_t)));

    client.fold_buf_long.assign(1000, 0.0f);
    client.fold_buf_short.assign(300, 0.0f);
    EXPECT_EQ(client.foldfile.read(), 0);
    EXPECT_EQ(client.fold_buf_long, lo);
    EXPECT_EQ(client.fold_buf_short, sh);

    client.foldfile.remove();
    EXPECT_TRUE(files().empty());
}

TEST_F(FoldFileTest, ShortFileReportsWantedAndReadBytes) {
    struct Case {
        long bytes;
        const char* message;
    };
    const Case cases[] = {
        {400, "Error reading from foldfile: wanted 4000 bytes, but read only 400 bytes.\n"},
        {4000 + 120, "Error reading from foldfile: wanted 1200 bytes, but read only 120 bytes.\n"},
        {0, "Error reading from foldfile: wanted 4000 bytes, but read only 0 bytes.\n"},
    };
    client.foldfile.write();
    for (const Case& c : cases) {
        // Restores the full file for each case, because the previous one has cut it. The buffers
        // take 4000 and 1200 bytes, so a cut at 4120 passes the long read and fails 120 bytes into
        // the short one.
        client.foldfile.write();
        ASSERT_EQ(truncate("fold.dat", c.bytes), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(client.foldfile.read(), 1) << c.bytes;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
}

// The record saved with the buffers replaces a state one checkpoint
// older, and only a record of the same work unit and buffer sizes, in a
// file of exactly the buffers and the record.
TEST_F(FoldFileTest, SavedRecordReplacesAnOlderStateOfTheSameWorkUnit) {
    client.foldfile.write();
    const state_t saved = st();
    // Differs from the saved state in progress fields alone; the work unit name and buffer sizes
    // still match, so the record is accepted.
    state_t older = saved;
    older.dm_chunk_large_now = 256;
    older.fold_buf_loc_long = 320;
    state_t got = older;
    ASSERT_TRUE(client.foldfile.read_state(got));
    EXPECT_EQ(memcmp(&got, &saved, sizeof got), 0);

    const long whole = 1300 * 4 + static_cast<long>(sizeof(state_t));
    struct Case {
        const char* what;
        long bytes;  // the file cut or extended to this size; 0: no file
        // Changes the caller's state, not the file, so the mismatch arises from the comparison
        // with an intact record; null leaves the state as it is.
        void (*edit)(state_t&);
    } cases[] = {
        {"buffers alone, as written before records were saved with them", 1300 * 4, nullptr},
        {"a byte after the record", whole + 1, nullptr},
        {"no fold file", 0, nullptr},
        {"another work unit", whole, [](state_t& s) { strcpy(s.wuname, "wu_b"); }},
        {"other buffer sizes", whole, [](state_t& s) { s.fold_buf_size_short = 299; }},
        {"a damaged record's size", whole, [](state_t& s) { s.fold_buf_size_long = -1000; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        client.foldfile.write();
        if (c.bytes == 0)
            client.foldfile.remove();
        else
            ASSERT_EQ(truncate("fold.dat", c.bytes), 0);
        state_t mine = older;
        if (c.edit) c.edit(mine);
        // Taken after the edit, so the comparison below shows that a refused record leaves the
        // caller's state untouched, byte for byte.
        const state_t before = mine;
        EXPECT_FALSE(client.foldfile.read_state(mine));
        EXPECT_EQ(memcmp(&mine, &before, sizeof mine), 0);
    }
}

TEST_F(FoldFileTest, MissingFileFailsSilently) {
    // Unlike an existing file of zero bytes, which reports a short read, an absent one returns 1
    // with no message.
    testing::internal::CaptureStderr();
    EXPECT_EQ(client.foldfile.read(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(FoldFileTest, UncreatableFileEndsWithMinusThree) {
    // A working folder that no longer exists: nothing can be created in it.
    ASSERT_EQ(mkdir("gone", 0700), 0);
    ASSERT_EQ(chdir("gone"), 0);
    // The path goes through the parent because the process is now inside the folder. After the
    // removal it remains the working folder, but creating a file in it fails with ENOENT.
    ASSERT_EQ(rmdir("../gone"), 0);
    // The write runs in a child process, so its exit does not end the test program. The expected
    // text is a regular expression, hence the escaped full stop.
    EXPECT_EXIT(client.foldfile.write(), ::testing::ExitedWithCode(exit_code(-3)),
                "Error opening foldfile for write: No such file or directory\\.\n");
    // Returns to a folder that exists, so relative paths work again for whatever runs next in this
    // process.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
}

}  // namespace
