// Checkpoint files found damaged at start-up: a fold file of the wrong
// size, a result file cut in the middle or left finished, a state file from
// another work unit, a state file with absurd loop positions or sizes.
// Whatever the damage, corvane must not crash or trip a sanitizer, and it
// must not silently give a wrong result: it either ends with a non-zero
// status and a message, or it finishes with exactly the result of an
// undisturbed run.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cv_harness.h"
#include "cv_state.h"

namespace {

using namespace cvtest;

#if defined(__SANITIZE_ADDRESS__)
constexpr double kRunLimit = 300;
#else
constexpr double kRunLimit = 120;
#endif

// The state file a run has written at the end of its start-up, taken by
// killing the run as soon as the file is there (before any checkpoint).
std::string startup_state(const std::string& dir, const std::string& wu_text, const std::string& wisdom,
                          std::string* why) {
    write_file(dir + "/in.dat", wu_text);
    write_file(dir + "/wisdom.dat", wisdom);
    pid_t pid = spawn({corvane_path(), "-standalone"}, dir, dir + "/stdout.txt", dir + "/console.txt",
                      sanitizer_env(dir));
    const std::string path = dir + "/cv_state.dat";
    for (int i = 0; i < 60000; ++i) {  // up to about a minute
        if (file_size(path) == static_cast<long>(sizeof(state_t))) break;
        int ws;
        if (waitpid(pid, &ws, WNOHANG) == pid) {
            *why = "the run ended before its state file could be taken: " + decode_wait_status(ws).describe() +
                   "\n" + read_file(dir + "/stderr.txt").substr(0, 2000);
            return "";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(pid, SIGKILL);
    int ws;
    waitpid(pid, &ws, 0);
    std::string st = read_file(path);
    if (st.size() != sizeof(state_t)) *why = "no state file of " + std::to_string(sizeof(state_t)) + " bytes";
    return st.size() == sizeof(state_t) ? st : "";
}

void put_i32(std::string& st, size_t off, int32_t v) { memcpy(&st[off], &v, sizeof v); }
int32_t get_i32(const std::string& st, size_t off) {
    int32_t v;
    memcpy(&v, &st[off], sizeof v);
    return v;
}

// A work unit with a few strong dispersed pulses, so that result files
// hold a good number of signals (some twenty).
const std::vector<std::string> kPulsedWu = {"--seed", "3", "--pulse", "pos=10000", "--pulse", "pos=40000,amp=4",
                                            "--pulse", "pos=70000,dm=260", "--pulse", "pos=100000,sign=-1"};

// Single pulses listed in the pulses element of a result file.
int pulses_in(const std::string& f) {
    const size_t end = f.find("</pulses>");
    int n = 0;
    for (size_t p = 0; (p = f.find("<cv_signal>", p)) != std::string::npos && p < end; ++p) ++n;
    return n;
}

// The unfinished form of a finished result file: up to and without "</pulses>".
std::string unfinished(const std::string& finished) {
    auto p = finished.find("</pulses>\n");
    return p == std::string::npos ? finished : finished.substr(0, p);
}

class DamagedCheckpoint : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        std::string why;
        wu_ = make_workunit(dir_ / "a.wu", kPulsedWu, &why);
        if (wu_.empty()) GTEST_SKIP() << why;
        mkdir((dir_ / "ref").c_str(), 0755);
        reference_ = standalone_result(dir_ / "ref", wu_, &why);
        if (reference_.empty()) GTEST_SKIP() << why;  // the search itself does not run yet
        // Every later run plans its transforms from the reference run's
        // wisdom: measured plans differ from run to run, and with them the
        // last bits of the powers.
        wisdom_ = read_file(dir_ / "ref/wisdom.dat");
        mkdir((dir_ / "init").c_str(), 0755);
        state_ = startup_state(dir_ / "init", wu_, wisdom_, &why);
        ASSERT_FALSE(state_.empty()) << why;
    }

    // Runs the work unit in a fresh folder holding the given checkpoint files.
    Outcome resume(const std::vector<std::pair<std::string, std::string>>& files,
                   const std::vector<std::string>& args = {}) {
        run_dir_ = dir_ / ("run" + std::to_string(++runs_));
        mkdir(run_dir_.c_str(), 0755);
        write_file(run_dir_ + "/in.dat", wu_);
        write_file(run_dir_ + "/wisdom.dat", wisdom_);
        for (const auto& f : files) write_file(run_dir_ + "/" + f.first, f.second);
        std::vector<std::string> argv{corvane_path(), "-standalone"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, run_dir_, kRunLimit, run_dir_ + "/stdout.txt",
                   run_dir_ + "/console.txt", sanitizer_env(run_dir_));
    }

    std::string context(const Outcome& o) const {
        return o.describe() + "\nstderr:\n" + read_file(run_dir_ + "/stderr.txt").substr(0, 4000) +
               read_file(run_dir_ + "/console.txt").substr(0, 2000);
    }

    bool finished_like_reference() const {
        return read_file(run_dir_ + "/pulse.out") == reference_ && exists(run_dir_ + "/boinc_finish_called");
    }

    // Never a crash or a sanitizer report; the damage is either reported
    // (non-zero status, a message) or repaired (the undisturbed result).
    void expect_reported_or_repaired(const Outcome& o) {
        EXPECT_FALSE(o.signaled) << context(o);
        EXPECT_FALSE(o.timed_out) << context(o);
        EXPECT_EQ(sanitizer_reports(run_dir_), "") << context(o);
        if (o.exited && o.status != 0) {
            EXPECT_FALSE(own_stderr_lines(run_dir_).empty()) << "failed without a message: " << context(o);
            EXPECT_EQ(read_file(run_dir_ + "/pulse.out").find("</corvane_output>"), std::string::npos)
                << "a failed run left a finished result file";
        } else if (o.exited) {
            EXPECT_TRUE(finished_like_reference()) << "finished with a result that differs from an undisturbed run: "
                                                   << context(o);
        }
    }

    std::string fold_of_size(long bytes) const { return std::string(static_cast<size_t>(bytes), '\0'); }
    long fold_bytes() const {
        return 4L * (get_i32(state_, offsetof(state_t, fold_buf_size_long)) +
                     get_i32(state_, offsetof(state_t, fold_buf_size_short)));
    }

    TempDir dir_{"damaged"};
    std::string wu_, reference_, wisdom_, state_, run_dir_;
    int runs_ = 0;
};

TEST_F(DamagedCheckpoint, StartupStateResumesToTheSameResult) {
    Outcome o = resume({{"cv_state.dat", state_}});
    ASSERT_TRUE(o.exited && o.status == 0) << context(o);
    EXPECT_TRUE(finished_like_reference()) << context(o);
    EXPECT_NE(read_file(run_dir_ + "/stderr.txt").find("## Warning: resuming in standalone mode"), std::string::npos);
    EXPECT_FALSE(exists(run_dir_ + "/cv_state.dat"));
}

TEST_F(DamagedCheckpoint, FoldFileOfWrongSize) {
    const long right = fold_bytes();
    ASSERT_GT(right, 0);
    for (long size : {0L, 100L, right - 4, right + 4096}) {
        SCOPED_TRACE("fold.dat of " + std::to_string(size) + " bytes, " + std::to_string(right) + " expected");
        Outcome o = resume({{"cv_state.dat", state_}, {"fold.dat", fold_of_size(size)}});
        EXPECT_TRUE(o.exited && o.status == 0) << context(o);
        EXPECT_TRUE(finished_like_reference()) << context(o);
        if (size < right && size > 0) {
            EXPECT_NE(read_file(run_dir_ + "/stderr.txt").find("Error reading from foldfile: wanted"), std::string::npos)
                << context(o);
        }
    }
}

TEST_F(DamagedCheckpoint, ResultFileCutInTheMiddle) {
    // The result file of a checkpoint taken before the kill, cut at several
    // places: in the header, in the middle of a signal, after the last one.
    const std::string part = unfinished(reference_);
    ASSERT_GE(pulses_in(reference_), 10);
    const size_t first = part.find("<cv_signal>");
    std::vector<size_t> cuts = {0, part.find("</workunit_header>") / 2, part.size()};
    if (first != std::string::npos) cuts.push_back(first + 40);
    const size_t mid = part.find("<cv_signal>", part.size() / 2);
    if (mid != std::string::npos) cuts.push_back(mid + 60);
    for (size_t cut : cuts) {
        SCOPED_TRACE("pulse.out cut at byte " + std::to_string(cut) + " of " + std::to_string(part.size()));
        Outcome o = resume({{"cv_state.dat", state_}, {"pulse.out", part.substr(0, cut)}});
        EXPECT_TRUE(o.exited && o.status == 0) << context(o);
        EXPECT_TRUE(finished_like_reference()) << context(o);
    }
}

TEST_F(DamagedCheckpoint, ResultFileNewerThanStateFileUnderAPulseLimit) {
    // A kill after a checkpoint's result file was written but before its
    // state file was: the signals come back from the newer result file, the
    // pulse counts from the older state file. With a pulse limit in force
    // the restarted search must still report what an undisturbed one does.
    const std::vector<std::string> limit = {"-pulse_limit_single3"};
    mkdir((dir_ / "ref_limit").c_str(), 0755);
    std::string why;
    const std::string ref = standalone_result(dir_ / "ref_limit", wu_, &why, wisdom_, limit);
    ASSERT_FALSE(ref.empty()) << why;
    ASSERT_GE(pulses_in(reference_), 4) << "the work unit must give more pulses than the limit";
    ASSERT_EQ(pulses_in(ref), 3);
    Outcome o = resume({{"cv_state.dat", state_}, {"pulse.out", unfinished(ref)}}, limit);
    ASSERT_TRUE(o.exited && o.status == 0) << context(o);
    const std::string got = read_file(run_dir_ + "/pulse.out");
    EXPECT_EQ(pulses_in(got), 3) << "single pulses past the limit after the restart";
    EXPECT_TRUE(got == ref) << context(o);
}

TEST_F(DamagedCheckpoint, FinishedResultFileWithLeftoverState) {
    // A kill after the result file was completed but before the state file
    // was removed: the next start must not add the best pulses as pulses.
    Outcome o = resume({{"cv_state.dat", state_}, {"pulse.out", reference_}});
    expect_reported_or_repaired(o);
}

TEST_F(DamagedCheckpoint, StateFileCutShort) {
    Outcome o = resume({{"cv_state.dat", state_.substr(0, 100)}});
    EXPECT_TRUE(o.exited) << context(o);
    EXPECT_EQ(o.status, -5) << context(o);
    EXPECT_NE(read_file(run_dir_ + "/stderr.txt").find("Error reading from statefile: wanted 2832 bytes, got 100\n"),
              std::string::npos)
        << context(o);
}

TEST_F(DamagedCheckpoint, StateFileWithTrailingBytes) {
    Outcome o = resume({{"cv_state.dat", state_ + std::string(100, '\x7f')}});
    EXPECT_TRUE(o.exited && o.status == 0) << context(o);
    EXPECT_TRUE(finished_like_reference()) << context(o);
}

TEST_F(DamagedCheckpoint, StateFileOfAnotherWorkunitWithOtherDatasize) {
    std::string why;
    const std::string other = make_workunit(dir_ / "b.wu", {"--seed", "5", "--datasize", "16384",
                                                            "--fold-buf-bytes-short", "8192"}, &why);
    ASSERT_FALSE(other.empty()) << why;
    mkdir((dir_ / "b").c_str(), 0755);
    const std::string st = startup_state(dir_ / "b", other, wisdom_, &why);
    ASSERT_FALSE(st.empty()) << why;
    Outcome o = resume({{"cv_state.dat", st}});
    expect_reported_or_repaired(o);
}

TEST_F(DamagedCheckpoint, StateFileOfAnotherWorkunitWithOtherRange) {
    // Same data size, another name and DM range: resuming it would search
    // the wrong DMs and report them as this work unit's result.
    std::string why;
    const std::string other =
        make_workunit(dir_ / "c.wu", {"--seed", "6", "--dm-low", "512", "--dm-high", "528", "--name", "another_wu"}, &why);
    ASSERT_FALSE(other.empty()) << why;
    mkdir((dir_ / "c").c_str(), 0755);
    const std::string st = startup_state(dir_ / "c", other, wisdom_, &why);
    ASSERT_FALSE(st.empty()) << why;
    Outcome o = resume({{"cv_state.dat", st}});
    expect_reported_or_repaired(o);
}

TEST_F(DamagedCheckpoint, StateFileOfAnotherWorkunitWithTheSameName) {
    // Work units made by one splitter run may share a name; the restored
    // parameters must still be those of this work unit's header.
    std::string why;
    const std::string other = make_workunit(dir_ / "d.wu", {"--seed", "3", "--dm-low", "512", "--dm-high", "528"}, &why);
    ASSERT_FALSE(other.empty()) << why;
    mkdir((dir_ / "d").c_str(), 0755);
    const std::string st = startup_state(dir_ / "d", other, wisdom_, &why);
    ASSERT_FALSE(st.empty()) << why;
    Outcome o = resume({{"cv_state.dat", st}});
    expect_reported_or_repaired(o);
}

struct Damage {
    const char* name;
    std::vector<std::pair<size_t, int32_t>> fields;
    bool with_fold = false;  // a fold file of the right size, so positions are kept
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class AbsurdState : public DamagedCheckpoint, public ::testing::WithParamInterface<Damage> {};

TEST_P(AbsurdState, IsReportedOrRepaired) {
    std::string st = state_;
    for (const auto& f : GetParam().fields) put_i32(st, f.first, f.second);
    std::vector<std::pair<std::string, std::string>> files = {{"cv_state.dat", st}};
    if (GetParam().with_fold) files.push_back({"fold.dat", fold_of_size(fold_bytes())});
    expect_reported_or_repaired(resume(files));
}

constexpr int32_t kBig = 1 << 30;
constexpr int32_t kMin = INT32_MIN;
#define F(field) offsetof(state_t, field)

const Damage kDamages[] = {
    {"data_chunk_huge", {{F(data_chunk_now), kBig}}},
    {"data_chunk_negative", {{F(data_chunk_now), -4096}}},
    {"data_chunk_unaligned", {{F(data_chunk_now), 100}}},
    {"large_chunk_negative", {{F(dm_chunk_large_now), -5}}},
    {"large_chunk_intmin", {{F(dm_chunk_large_now), kMin}}},
    {"large_chunk_huge", {{F(dm_chunk_large_now), INT32_MAX}}},
    {"large_chunk_unaligned", {{F(dm_chunk_large_now), 257}}},
    {"small_chunk_huge", {{F(dm_chunk_small_now), 1000}}},
    {"small_chunk_negative", {{F(dm_chunk_small_now), -4}}},
    {"small_chunk_unaligned", {{F(dm_chunk_small_now), 2}}},
    {"dm_now_huge", {{F(dm_now), 99}}, true},
    {"dm_now_negative", {{F(dm_now), -1}}, true},
    {"dm_sign_zero", {{F(dm_sign), 0}}, true},
    {"dm_sign_seven", {{F(dm_sign), 7}}, true},
    {"dm_sign_minus_three", {{F(dm_sign), -3}}, true},
    {"fold_loc_short_negative", {{F(fold_buf_loc_short), -100}}, true},
    {"fold_loc_short_huge", {{F(fold_buf_loc_short), kBig}}, true},
    {"fold_loc_long_negative", {{F(fold_buf_loc_long), -100}}, true},
    {"fold_loc_long_huge", {{F(fold_buf_loc_long), kBig}}, true},
    {"code_segment_99", {{F(code_segment), 99}}},
    {"code_segment_negative", {{F(code_segment), -1}}},
    {"ffa_resume_sub_buffer_huge", {{F(code_segment), 1}, {F(sub_buffer), kBig}, {F(num_sub_buffers), kBig}}},
    {"ffa_resume_sub_buffer_negative", {{F(code_segment), 0}, {F(sub_buffer), -7}, {F(num_sub_buffers), -1}}},
    {"threshold_build_nfb_huge", {{F(code_segment), 3}, {F(nfb), kBig}}},
    {"max_coadd_99", {{F(max_coadd), 99}}},
    {"max_coadd_negative", {{F(max_coadd), -3}}},
    {"fft_len_huge", {{F(fft_len), 1 << 20}}},
    {"fft_len_odd", {{F(fft_len), 4100}}},
    {"fft_len_zero", {{F(fft_len), 0}}},
    {"datasize_doubled", {{F(datasize), 65536}}},
    {"datasize_negative", {{F(datasize), -1}}},
    {"chunk_small_zero", {{F(dm_chunk_small), 0}}},
    {"chunk_large_negative", {{F(dm_chunk_large), -16}}},
    {"chunk_large_unaligned", {{F(dm_chunk_large), 6}}},
    {"fold_bytes_short_huge", {{F(fold_buf_bytes_short), INT32_MAX}}},
    {"fold_bytes_short_negative", {{F(fold_buf_bytes_short), -1}}},
    {"dm_range_inverted", {{F(dm_hi), 1}}},
};
#undef F

std::string damage_name(const ::testing::TestParamInfo<Damage>& p) { return p.param.name; }

INSTANTIATE_TEST_SUITE_P(Fields, AbsurdState, ::testing::ValuesIn(kDamages), damage_name);

TEST_F(DamagedCheckpoint, UnterminatedNamesArePrintedWithinTheirFields) {
    // Names of 64 characters or more are stored without a terminator; the
    // state print on a fold level failure must stop at the field's end.
    std::string st = state_;
    memset(&st[offsetof(state_t, recvname)], 'R', 64);
    memset(&st[offsetof(state_t, wuname)], 'W', 64);
    put_i32(st, offsetof(state_t, dm_chunk_small), 0);
    Outcome o = resume({{"cv_state.dat", st}});
    expect_reported_or_repaired(o);
    const std::string err = read_file(run_dir_ + "/stderr.txt");
    if (err.find("Error calculating fold_level.") != std::string::npos) {
        EXPECT_NE(err.find("char recvname[64]: " + std::string(64, 'R') + "\n"), std::string::npos) << err;
        EXPECT_NE(err.find("char wuname[64]: " + std::string(64, 'W') + "\n"), std::string::npos) << err;
    }
}

}  // namespace
