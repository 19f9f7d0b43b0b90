// A zero-filled shared record with the constructed state, and a fresh
// working folder, for every test of the science engine and the Client.
#ifndef CV_TESTS_SCIENCE_FIXTURE_H
#define CV_TESTS_SCIENCE_FIXTURE_H

#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "cv_client.h"
#include "cv_options.h"
#include "cv_shmem.h"
#include "cv_test_util.h"

class ScienceTest : public ::testing::Test {
protected:
    void SetUp() override {
        shm_.emplace(cvtest::SharedRecord::state_only);
        saved_opt_ = opt;
        tmp_.emplace("science");
        ASSERT_FALSE(tmp_->path().empty());
        dir_ = tmp_->path();
        ASSERT_TRUE(tmp_->enter());
    }
    void TearDown() override {
        client.science.release_fft();
        client.power_series.clear();
        client.fold_buf_long.clear();
        client.fold_buf_short.clear();
        client.raw_data.clear();
        client.signal_vector.clear();
        opt = saved_opt_;
        if (tmp_) {
            ASSERT_TRUE(tmp_->leave());
            ASSERT_TRUE(tmp_->remove());
        }
        shm_.reset();
    }
    state_t& st() { return shm_->get().state; }

    std::optional<cvtest::SharedRecord> shm_;
    cv_options saved_opt_;
    std::optional<cvtest::TempDir> tmp_;
    std::string dir_;
};

// What may change between the sign +1 and the sign -1 trial of a row: the
// -1 trial must follow each change (the +1 trial prepared its product).
// between() makes the change; notch is the test's high-pass cut in Hz.
struct SignCase {
    const char* name;
    int plus_row, minus_row;  // plus_row -1: no +1 trial before
    void (*between)(state_t&, float notch);
};
inline const SignCase sign_cases[] = {
    {"+1 then -1", 6, 6, [](state_t&, float) {}},
    {"-1 alone", -1, 6, [](state_t&, float) {}},
    {"other row", 6, 7, [](state_t&, float) {}},
    {"new chunk", 6, 6,
     [](state_t& s, float) {
         s.data_chunk_now = 24;
         client.science.convert_raw_data(client.raw_data);
         client.science.forward_fft();
     }},
    {"forward only", 6, 6, [](state_t&, float) { client.science.forward_fft(); }},
    {"high pass", 6, 6,
     [](state_t& s, float notch) {
         s.high_pass = notch;
         client.science.high_pass_filter();
     }},
    {"new chirps", 6, 6, [](state_t&, float) { client.science.build_chirp_table(900); }},
};

// The spectrum of the data chunk at data_chunk_now, ready for dedisperse.
inline void chunk_spectrum() {
    client.science.convert_raw_data(client.raw_data);
    client.science.forward_fft();
    client.science.high_pass_filter();
}

// Every sign case on every kernel path: each trial's series must be
// plain(row, sign) bit for bit and levels_ok() must hold after it; a second
// -1 trial, with no stored series left, must still agree.
template <class Plain, class LevelsOk>
void expect_plain_series_in_every_sign_case(state_t& st, float notch, Plain plain, LevelsOk levels_ok) {
    for (kernel_path path : cvtest::all_kernel_paths) {
        cvtest::KernelPath use(path);
        SCOPED_TRACE(cvtest::path_name(path));
        for (const SignCase& c : sign_cases) {
            st.high_pass = 0;
            st.data_chunk_now = 8;
            client.science.build_chirp_table(420);
            chunk_spectrum();
            if (c.plus_row >= 0) {
                client.science.dedisperse(c.plus_row, 1, client.power_series);
                EXPECT_EQ(client.power_series, plain(c.plus_row, 1)) << c.name;
                EXPECT_TRUE(levels_ok()) << c.name;
            }
            c.between(st, notch);
            client.science.dedisperse(c.minus_row, -1, client.power_series);
            const std::vector<float> minus = client.power_series;
            EXPECT_EQ(minus, plain(c.minus_row, -1)) << c.name;
            EXPECT_TRUE(levels_ok()) << c.name;
            client.science.dedisperse(c.minus_row, -1, client.power_series);
            EXPECT_EQ(client.power_series, minus) << c.name;
            EXPECT_TRUE(levels_ok()) << c.name;
        }
    }
}

// Exit statuses as the parent of a death test sees them.
using cvtest::exit_code;

#endif
