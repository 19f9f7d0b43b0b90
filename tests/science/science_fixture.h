// A zero-filled shared record with the constructed state, and a fresh
// working folder, for every test of the science engine and the Client.
#ifndef CV_TESTS_SCIENCE_FIXTURE_H
#define CV_TESTS_SCIENCE_FIXTURE_H

#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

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

// Exit statuses as the parent of a death test sees them.
using cvtest::exit_code;

#endif
