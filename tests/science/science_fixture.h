// A zero-filled shared record with the constructed state, and a fresh
// working folder, for every test of the science engine and the Client.
#ifndef CV_TESTS_SCIENCE_FIXTURE_H
#define CV_TESTS_SCIENCE_FIXTURE_H

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "cv_client.h"
#include "cv_options.h"
#include "cv_shmem.h"

class ScienceTest : public ::testing::Test {
protected:
    void SetUp() override {
        shm_.reset(new cv_shmem());
        construct_state(shm_->state);
        client.shmem = shm_.get();
        saved_opt_ = opt;
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_dir_ = cwd;
        char tmpl[] = "/tmp/cv_science_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override {
        client.science.release_fft();
        client.power_series.clear();
        client.fold_buf_long.clear();
        client.fold_buf_short.clear();
        client.raw_data.clear();
        client.signal_vector.clear();
        opt = saved_opt_;
        ASSERT_EQ(chdir(old_dir_.c_str()), 0);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        client.shmem = nullptr;
    }
    state_t& st() { return shm_->state; }

    std::unique_ptr<cv_shmem> shm_;
    cv_options saved_opt_;
    std::string old_dir_;
    std::string dir_;
};

// Exit statuses as the parent of a death test sees them.
constexpr int exit_code(int status) { return status & 0xff; }

#endif
