// State file: round trip, short and zeroed files through every recovery
// path, write failures, and crash-safe replacement.
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cv_replace_file.h"
#include "cv_statefile.h"
#include "cv_platform.h"
#include "cv_test_util.h"

namespace {

using cvtest::bytes_of;
using cvtest::exists;
using cvtest::exit_code;
using cvtest::read_file;
using cvtest::write_file;

// It has exactly the length of a record, so reading it succeeds and the zero check is what rejects
// it. A shorter file would end as a short read instead.
const std::string zero_image(sizeof(state_t), '\0');

// Scripted platform: sleep counts its calls and runs a per-test action.
struct Script {
    // Counts sleeps, which equals the number of retries because a retry sleeps once.
    int sleeps = 0;
    std::vector<double> sleep_args;
    std::function<void(int)> on_sleep;  // called with the 1-based call number
    int standalone = 0;
};
// Kept at namespace scope because the two functions below are plain functions with no way to
// receive a test's own data.
Script script;

void scripted_sleep(double s) {
    // Counted before the action runs, so the action sees 1 on the first sleep.
    script.sleeps++;
    script.sleep_args.push_back(s);
    // Tests that set no action leave this empty, and calling an empty std::function would throw.
    if (script.on_sleep) script.on_sleep(script.sleeps);
}
int scripted_standalone() { return script.standalone; }

class StatefileTest : public ::testing::Test {
protected:
    // Replacing sleep keeps the retry tests quick: a hundred retries of five seconds would
    // otherwise take more than eight minutes. The original calls are saved first so that TearDown
    // can put them back.
    void SetUp() override {
        script = Script();
        saved_ = platform;
        platform.sleep = scripted_sleep;
        platform.is_standalone = scripted_standalone;
    }
    void TearDown() override { platform = saved_; }

    // A record as Client::init leaves it, distinct from the defaults.
    static state_t resumable() {
        // Zeroing before construction makes each call yield the same bytes, padding included, so
        // tests can compare whole images from separate calls.
        state_t st{};
        construct_state(st);
        strcpy(st.wuname, "wu_resume");
        st.dm_chunk_large_now = 257;
        st.data_chunk_now = 4096;
        st.frac_done = 0.375;
        st.best_pulses[3].peak_power = 99.5;
        st.code_segment = SEG_SHORT_FOLD;
        return st;
    }

    // Runs read() and returns {stdout, stderr}.
    std::pair<std::string, std::string> read_captured(Statefile& sf) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // Only for reads that return. A read that ends the process belongs in EXPECT_EXIT, since
        // the captures here would never be closed.
        sf.read();
        std::string err = ::testing::internal::GetCapturedStderr();
        return {::testing::internal::GetCapturedStdout(), err};
    }

    // Both ends are included, so retry_lines(1, 3) gives three lines. The same text is expected on
    // standard output and standard error.
    static std::string retry_lines(int from, int to) {
        std::string s;
        for (int k = from; k <= to; k++) {
            s += "In cv_fileio, Statefile::write, statefile is 0'd, trying again: iteration " +
                 std::to_string(k) + "\n";
        }
        return s;
    }

    cvtest::TempDir dir{"foundation", cvtest::TempDir::enter_now};
    cvtest::SharedRecord shm;
    platform_calls saved_{};
};

TEST_F(StatefileTest, NoFileLeavesConstructedRecordSilently) {
    cv_state().thresh[0] = 40.0;  // as -thresh0 leaves it
    // Copied after the threshold is changed, so the comparison also proves that a missing file
    // does not bring back the default of level 0.
    state_t before = cv_state();
    Statefile sf;
    auto [out, err] = read_captured(sf);
    EXPECT_FALSE(sf.resumed);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_EQ(bytes_of(cv_state()), bytes_of(before));
}

TEST_F(StatefileTest, RoundTripIsTheRawImage) {
    cv_state() = resumable();
    Statefile sf;
    sf.write();
    // The file is the bytes of the record and nothing more, so any change to the layout of state_t
    // makes existing state files unreadable or wrong.
    EXPECT_EQ(read_file("cv_state.dat"), bytes_of(resumable()));
    EXPECT_FALSE(exists("cv_state.dat.tmp"));

    // The record is put back to its defaults so that a match afterwards can only come from the
    // file.
    construct_state(cv_state());
    for (int standalone : {0, 1}) {
        SCOPED_TRACE(standalone);
        script.standalone = standalone;
        // Disturbed again on each pass, because the first pass has already loaded the right
        // content and the second could otherwise pass without reading.
        cv_state().dm_chunk_large_now = 1;
        Statefile again;
        auto [out, err] = read_captured(again);
        EXPECT_TRUE(again.resumed);
        EXPECT_EQ(bytes_of(cv_state()), bytes_of(resumable()));
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, standalone ? "## Warning: resuming in standalone mode\n" : "");
    }
    // A good file is accepted at once, with no retry in either mode.
    EXPECT_EQ(script.sleeps, 0);
}

TEST_F(StatefileTest, LongerFileReadsFirstRecordOnly) {
    // Only the first 2832 bytes count; what follows them is neither an error nor part of the
    // record.
    write_file("cv_state.dat", bytes_of(resumable()) + "trailing bytes");
    Statefile sf;
    read_captured(sf);
    EXPECT_TRUE(sf.resumed);
    EXPECT_EQ(bytes_of(cv_state()), bytes_of(resumable()));
}

TEST_F(StatefileTest, ZeroedFileAcceptedOnLaterRetry) {
    write_file("cv_state.dat", zero_image);
    script.on_sleep = [](int n) {
        // The good image appears during the third sleep, so read has to open the file afresh after
        // each wait. Three retries are reported and the fourth attempt succeeds.
        if (n == 3) write_file("cv_state.dat", bytes_of(resumable()));
    };
    Statefile sf;
    auto [out, err] = read_captured(sf);
    EXPECT_TRUE(sf.resumed);
    EXPECT_EQ(bytes_of(cv_state()), bytes_of(resumable()));
    EXPECT_EQ(script.sleep_args, (std::vector<double>{5.0, 5.0, 5.0}));
    EXPECT_EQ(out, retry_lines(1, 3));
    EXPECT_EQ(err, retry_lines(1, 3));
    // The log counts runs that gave up, so a run that recovers must not create it.
    EXPECT_FALSE(exists("zeroed_statefile_log.txt"));
}

TEST_F(StatefileTest, FileVanishingDuringRetriesStartsAfreshWithDefaults) {
    cv_state().thresh[0] = 40.0;  // as -thresh0 leaves it
    state_t before = cv_state();
    write_file("cv_state.dat", zero_image);
    script.on_sleep = [](int n) {
        // After the second sleep the file cannot be opened, which is treated like having no state
        // file at all: a fresh start, not an error.
        if (n == 2) ::remove("cv_state.dat");
    };
    Statefile sf;
    auto [out, err] = read_captured(sf);
    EXPECT_FALSE(sf.resumed);
    EXPECT_EQ(script.sleeps, 2);
    EXPECT_EQ(err, retry_lines(1, 2));
    // The zeroed image never replaces the constructed record.
    EXPECT_EQ(bytes_of(cv_state()), bytes_of(before));
}

TEST_F(StatefileTest, ZeroedWriteIsPrintedAndStillWritten) {
    // Clears the live record, which is what write saves.
    memset(&cv_state(), 0, sizeof(state_t));
    Statefile sf;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    sf.write();
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string out = ::testing::internal::GetCapturedStdout();
    // Standard output receives the headline only, while standard error receives the headline and
    // the full print of the record.
    EXPECT_EQ(out, "In Statefile::write(), printing 0'd state.\n");
    const std::string head =
        "In Statefile::write(), printing 0'd state.\n"
        "\n*****************state file ********************\n";
    EXPECT_EQ(err.compare(0, head.size(), head), 0) << err;
    // A constructed record would show 128 here, so the 0 proves that the zeroed record itself was
    // printed.
    EXPECT_NE(err.find("int dm_chunk_large: 0\n"), std::string::npos);
    EXPECT_EQ(read_file("cv_state.dat"), zero_image);
}

TEST_F(StatefileTest, StaleShortTemporaryFileIsIgnoredAndReplaced) {
    // A kill during an earlier write left a short temporary file beside the
    // last good state file.
    write_file("cv_state.dat", bytes_of(resumable()));
    // Far shorter than a record, so reading it by mistake would end the process instead of
    // resuming.
    write_file("cv_state.dat.tmp", std::string(100, '\x11'));
    Statefile sf;
    read_captured(sf);
    ASSERT_TRUE(sf.resumed);
    EXPECT_EQ(bytes_of(cv_state()), bytes_of(resumable()));

    cv_state().dm_chunk_large_now = 385;
    sf.write();
    // The old temporary content is gone completely: the new image is written over it and then
    // takes the state file's name.
    EXPECT_EQ(read_file("cv_state.dat"), bytes_of(cv_state()));
    EXPECT_FALSE(exists("cv_state.dat.tmp"));
}

TEST_F(StatefileTest, RemoveDeletesStateAndStaleTemporary) {
    write_file("cv_state.dat", bytes_of(resumable()));
    write_file("cv_state.dat.tmp", "x");
    write_file("fold.dat", "x");
    Statefile sf;
    // The temporary file is deleted as well, so an interrupted write leaves nothing behind, while
    // other files of the task stay.
    sf.remove();
    EXPECT_FALSE(exists("cv_state.dat"));
    EXPECT_FALSE(exists("cv_state.dat.tmp"));
    EXPECT_TRUE(exists("fold.dat"));
    sf.remove();  // nothing there: no complaint
}

using StatefileDeathTest = StatefileTest;

TEST_F(StatefileDeathTest, ShortFileEndsWithMinusFive) {
    struct Case {
        size_t len;
        const char* message;
    };
    // The lengths cover an empty file, a partial one and the boundary: 2831 is a single byte short
    // and must still be refused.
    for (Case c : {Case{0, "Error reading from statefile: wanted 2832 bytes, got 0\n"},
                   Case{100, "Error reading from statefile: wanted 2832 bytes, got 100\n"},
                   Case{2831, "Error reading from statefile: wanted 2832 bytes, got 2831\n"}}) {
        SCOPED_TRACE(c.len);
        write_file("cv_state.dat", bytes_of(resumable()).substr(0, c.len));
        Statefile sf;
        // Any short length ends the run at once, without the retries that a zeroed file gets.
        EXPECT_EXIT(sf.read(), ::testing::ExitedWithCode(exit_code(-5)),
                    std::string("^") + c.message + "$");
    }
}

TEST_F(StatefileDeathTest, ZeroedFileGivesUpAfterHundredRetries) {
    // Each row: log content before the run (nullptr: no log), the count the
    // run reaches, and its exit status.
    struct Case {
        const char* log;
        int count;
        int status;
    };
    // The count is the logged number plus one. A missing log or one that holds no number counts as
    // 0, so both reach 1. The status changes between 2 and 3: a logged "1" still ends with 0, a
    // logged "2" with -389.
    for (Case c : {Case{nullptr, 1, 0}, Case{"1", 2, 0}, Case{"junk", 1, 0},
                   Case{"2", 3, -389}, Case{"7", 8, -389}}) {
        SCOPED_TRACE(c.count);
        // Written anew for each row, because rows that end with 0 delete both files.
        write_file("cv_state.dat", zero_image);
        write_file("pulse.out", "<corvane_output>");
        ::remove("zeroed_statefile_log.txt");
        if (c.log) write_file("zeroed_statefile_log.txt", c.log);

        std::string tail = "trying again: iteration 100\nStatefile::Read: " +
                           std::to_string(c.count) + " iterations with 0'd statefile.\n";
        // Only a run that ends in failure adds this line, so the closing anchor also proves that
        // it is absent for status 0.
        if (c.status != 0) tail += "Exiting with error.\n";
        Statefile sf;
        // The pattern names the first and the hundredth retry; the part in the middle matches the
        // lines between them, newlines included.
        EXPECT_EXIT(sf.read(), ::testing::ExitedWithCode(exit_code(c.status)),
                    "^In cv_fileio, Statefile::write, statefile is 0'd, trying again: "
                    "iteration 1\n(.|\n)*" + tail + "$");

        // Memory changed in the child is lost, but its files remain, so the effects of the exit
        // are checked on disk.
        EXPECT_EQ(read_file("zeroed_statefile_log.txt"), std::to_string(c.count));
        // Below three runs the task is discarded so the next start is fresh;
        // from the third on the files stay for the failed task.
        EXPECT_EQ(exists("cv_state.dat"), c.status != 0);
        EXPECT_EQ(exists("pulse.out"), c.status != 0);
    }
}

TEST_F(StatefileDeathTest, DiscardDeletesTheFileTheResultNameLinksTo) {
    // Under a BOINC client "pulse.out" is a link file naming the real one.
    write_file("cv_state.dat", zero_image);
    // The deletion has to follow the name inside the link file. Removing pulse.out by its plain
    // name would leave the old result in place for the next start.
    write_file("pulse.out", "<soft_link>result_0</soft_link>\n");
    write_file("result_0", "<corvane_output>");
    Statefile sf;
    EXPECT_EXIT(sf.read(), ::testing::ExitedWithCode(0), "1 iterations with 0'd statefile.\n$");
    EXPECT_FALSE(exists("result_0"));
    // The link file itself must survive, since it is what leads a later run to the real result.
    EXPECT_TRUE(exists("pulse.out"));
    EXPECT_FALSE(exists("cv_state.dat"));
}

TEST_F(StatefileDeathTest, UnwritableLogStillActsOnTheCount) {
    write_file("cv_state.dat", zero_image);
    // A directory under the log's name cannot be opened for writing and yields no earlier count,
    // so the run counts as the first. The failure is reported, yet the task is still discarded
    // with status 0.
    ASSERT_EQ(mkdir("zeroed_statefile_log.txt", 0755), 0);
    Statefile sf;
    EXPECT_EXIT(sf.read(), ::testing::ExitedWithCode(0),
                "Error: could not write zeroed_statefile_log.txt: [^\n]*\\.\n"
                "Statefile::Read: 1 iterations with 0'd statefile.\n$");
    EXPECT_FALSE(exists("cv_state.dat"));
}

TEST_F(StatefileDeathTest, UnremovableResultFileEndsWithMinus389) {
    write_file("cv_state.dat", zero_image);
    // A non-empty folder under the result name opens for reading but
    // cannot be removed.
    ASSERT_EQ(mkdir("pulse.out", 0755), 0);
    // The entry inside is what makes removal fail, as an empty directory could be removed.
    write_file("pulse.out/keep", "x");
    Statefile sf;
    // A first run would normally end with 0. The failed removal turns that into -389, because a
    // restart would meet the old result again.
    EXPECT_EXIT(sf.read(), ::testing::ExitedWithCode(exit_code(-389)),
                "Statefile::Read: 1 iterations with 0'd statefile.\n"
                "Error: could not remove outfile.\n$");
}

TEST_F(StatefileDeathTest, WriteFailuresKeepThePreviousStateFile) {
    const std::string good = bytes_of(resumable());
    cv_state() = resumable();
    // One field differs from the good image, so if the failed write touched the file after all,
    // the comparison would show it.
    cv_state().dm_chunk_large_now = 513;
    Statefile sf;

    // The temporary file cannot be created.
    write_file("cv_state.dat", good);
    ASSERT_EQ(mkdir("cv_state.dat.tmp", 0755), 0);
    // The failure comes before the state file is opened or renamed, so the previous image remains
    // complete.
    EXPECT_EXIT(sf.write(), ::testing::ExitedWithCode(exit_code(-3)),
                "^Error opening statefile for write: Is a directory.\n$");
    EXPECT_EQ(read_file("cv_state.dat"), good);
    // Without removing this directory the second half would stop at the same open error and never
    // reach the replacement step.
    ASSERT_EQ(rmdir("cv_state.dat.tmp"), 0);

    // The complete temporary file cannot take the state file's place.
    ::remove("cv_state.dat");
    ASSERT_EQ(mkdir("cv_state.dat", 0755), 0);
    // A file cannot be renamed over a directory, so here the temporary file is written in full and
    // only the last step fails. That is why the status is -1 and not -3.
    write_file("cv_state.dat/keep", "x");
    EXPECT_EXIT(sf.write(), ::testing::ExitedWithCode(exit_code(-1)),
                "^Error writing to statefile: Is a directory.\n$");
    // The temporary file is cleaned up after the failed rename, so nothing is left for the next
    // write to trip over.
    EXPECT_FALSE(exists("cv_state.dat.tmp"));
}

class ReplaceFileTest : public ::testing::Test {
protected:
    cvtest::TempDir dir{"foundation", cvtest::TempDir::enter_now};
};

TEST_F(ReplaceFileTest, ReplacesWholeContentAndLeavesNoTemporary) {
    // The old content has 5000 bytes and the new one 12, so writing over the start without
    // replacing the whole would leave a visible tail.
    write_file("target", std::string(5000, 'o'));  // longer than the new content
    const std::string data = "new content\n";
    ASSERT_EQ(replace_file("target", data.data(), data.size()), exit_status::ok);
    EXPECT_EQ(read_file("target"), data);
    EXPECT_FALSE(exists("target.tmp"));

    // The target need not exist beforehand.
    ASSERT_EQ(replace_file("fresh", data.data(), data.size()), exit_status::ok);
    EXPECT_EQ(read_file("fresh"), data);
    // Zero bytes is a valid length and leaves an empty file, not a missing one, which is why
    // existence is checked separately.
    ASSERT_EQ(replace_file("fresh", "", 0), exit_status::ok);
    EXPECT_TRUE(exists("fresh"));
    EXPECT_EQ(read_file("fresh"), "");
}

TEST_F(ReplaceFileTest, FailuresLeaveTheTargetUntouched) {
    write_file("target", "old");
    ASSERT_EQ(mkdir("target.tmp", 0755), 0);
    // Cleared so that EISDIR below can only come from this call. Callers use errno for their
    // message, so replace_file must leave it set.
    errno = 0;
    EXPECT_EQ(replace_file("target", "new", 3), exit_status::cannot_open);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(read_file("target"), "old");

    ASSERT_EQ(mkdir("sub", 0755), 0);
    ASSERT_EQ(mkdir("sub/target", 0755), 0);
    write_file("sub/target/keep", "x");
    // The two failures have different results: cannot_open when the temporary file cannot be
    // created, incomplete_write when it exists but cannot take the target's place.
    EXPECT_EQ(replace_file("sub/target", "new", 3), exit_status::incomplete_write);
    EXPECT_NE(errno, 0);
    EXPECT_FALSE(exists("sub/target.tmp"));
    EXPECT_EQ(read_file("sub/target/keep"), "x");
}

}  // namespace
