// Shared pieces of the file tests: a fresh working folder per test with the
// client's state record in place, and small file and process helpers.
#ifndef CV_FILEIO_FIXTURE_H
#define CV_FILEIO_FIXTURE_H

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cv_client.h"
#include "cv_shmem.h"
#include "cv_test_util.h"
#include "records.h"

namespace fileio_test {

using cvtest::re_quote;
using cvtest::read_file;
using cvtest::write_file;

using cvtest::bin;
using cvtest::run;

// A temporary working folder that the test runs in, with a constructed
// shared record as the client's state.
class WorkFolder : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_.emplace("fileio");
        ASSERT_FALSE(tmp_->path().empty());
        dir_ = tmp_->path();
        ASSERT_TRUE(tmp_->enter());
        shm_.emplace();
        client.header = workunit_header();
        client.raw_data.clear();
        client.signal_vector.clear();
    }
    void TearDown() override {
        client.wufile.finish();
        client.outfile.close();
        shm_.reset();
        if (tmp_) (void)tmp_->leave();
        tmp_.reset();
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
    std::optional<cvtest::TempDir> tmp_;
    std::optional<cvtest::SharedRecord> shm_;
};

// Every field the result file carries, from fft_num to time_series.
inline void expect_same_signal(const cv_signal& a, const cv_signal& b, const std::string& where) {
    EXPECT_EQ(a.fft_num, b.fft_num) << where;
    EXPECT_EQ(a.peak_bin, b.peak_bin) << where;
    EXPECT_DOUBLE_EQ(a.peak_power, b.peak_power) << where;
    EXPECT_EQ(a.scale, b.scale) << where;
    EXPECT_EQ(a.dm, b.dm) << where;
    EXPECT_DOUBLE_EQ(a.period, b.period) << where;
    EXPECT_EQ(a.ffa_scale, b.ffa_scale) << where;
    EXPECT_DOUBLE_EQ(a.num_std_devs, b.num_std_devs) << where;
    EXPECT_DOUBLE_EQ(a.ra, b.ra) << where;
    EXPECT_DOUBLE_EQ(a.decl, b.decl) << where;
    EXPECT_DOUBLE_EQ(a.time, b.time) << where;
    EXPECT_EQ(a.qpix, b.qpix) << where;
    EXPECT_EQ(a.rfi_found, b.rfi_found) << where;
    EXPECT_EQ(a.reserved, b.reserved) << where;
    EXPECT_EQ(a.time_series_len, b.time_series_len) << where;
    EXPECT_EQ(a.time_series.encoding, b.time_series.encoding) << where;
    EXPECT_EQ(a.time_series.data, b.time_series.data) << where;
}

// A single pulse (period 0) or a repeating pulse with distinct values.
inline cv_signal make_signal(int k, bool repeating) {
    cv_signal s;
    s.fft_num = 10 + k;
    s.peak_bin = 1000 * k + 17;
    s.peak_power = 25.5 + k * 0.125;
    s.scale = k % 4;
    s.dm = (k % 2 ? -1 : 1) * (260 + k);
    s.period = repeating ? 1234.5625 + 100 * k : 0.0;
    s.ffa_scale = repeating ? k % 3 : 0;
    s.num_std_devs = 7.25 + k;
    s.ra = 5.5 + k * 0.001;
    s.decl = 22.0 - k * 0.01;
    s.time = 2461000.5 + k * 1e-6;
    s.qpix = k;
    s.rfi_found = k % 2;
    s.reserved = 3;
    s.time_series_len = 3;
    s.time_series.data = {0, 17, 255};
    return s;
}

}  // namespace fileio_test

#endif
