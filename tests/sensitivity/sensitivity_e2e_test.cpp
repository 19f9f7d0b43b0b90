// The sensitivity run as a program, on a couple of work units: strong
// injected signals are all found, the outputs are there, the run folders go,
// and bad options are refused.
#include <cairo.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cv_test_util.h"

namespace {

using cvtest::bin_path;
using cvtest::read_file;

TEST(SensitivityRun, StrongSignalsAreAllRecoveredAndEveryOutputIsWritten) {
    cvtest::TempDir dir("sens", cvtest::TempDir::enter_now);
    ASSERT_EQ(cvtest::run_program(bin_path("cv_sensitivity"),
                                  {"--out", "out", "--seeds", "2", "--pulse-strengths", "40", "--train-strengths", "2"},
                                  "stdout.txt"),
              0)
        << read_file("stdout.txt");
    // Each series' one line: two runs, both recovered.
    const std::string csv = read_file("out/sensitivity.csv");
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    EXPECT_EQ(csv.rfind("series,strength,amp,runs,recovered,fraction,ideal,ideal_matched\n", 0), 0u) << csv;
    // The leading newline ties the match to the start of a row, and the trailing comma keeps 40
    // from matching 400.
    for (const char* series : {"\npulse,40,", "\ntrain,2,"}) {
        const size_t at = csv.find(series);
        ASSERT_NE(at, std::string::npos) << series << csv;
        const std::string line = csv.substr(at + 1, csv.find('\n', at + 1) - at - 1);
        // These are the runs, recovered and fraction columns: 2 of 2 gives 1.0000.
        EXPECT_NE(line.find(",2,2,1.0000,"), std::string::npos) << line;
    }
    const std::string runs = read_file("out/runs.csv");
    // Two series of one strength each, times two seeds, make the four runs; the count also needs a
    // newline after the last row.
    EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 5) << runs;  // header and four runs
    EXPECT_NE(read_file("out/summary.txt").find("single pulses: 50% recovered"), std::string::npos);
    EXPECT_TRUE(cvtest::list_dir("out/runs").empty()) << "run folders are removed unless --keep";

    cairo_surface_t* png = cairo_image_surface_create_from_png("out/sensitivity.png");
    // Cairo reports a missing or unreadable file through the surface's status, not a null pointer.
    ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(png), 1500);
    EXPECT_EQ(cairo_image_surface_get_height(png), 680);
    cairo_surface_destroy(png);
}

TEST(SensitivityRun, BadOptionsAreRefused) {
    cvtest::TempDir dir("sens_bad", cvtest::TempDir::enter_now);
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus", "1"}, {"--seeds", "0"}, {"--seeds", "x"}, {"--pulse-strengths", "3,2"},
        {"--train-strengths", "0,1"}, {"--jobs"},
        {"--pulse-strengths", "1000000"},  // beyond what one-bit data can carry
    };
    for (const auto& args : cases) {
        // The shell takes the first word after the script as $0, here the program, and the rest as
        // "$@", so each argument stays whole. With exec, the exit status is the program's own.
        std::vector<std::string> a = {"-c", "exec \"$0\" \"$@\" 2>err.txt", bin_path("cv_sensitivity"), "--out", "out"};
        // Appended last, so "--jobs" ends the command line without a value.
        a.insert(a.end(), args.begin(), args.end());
        // A shell that cannot start the program exits with 126 or 127, so 2 must come from the
        // program itself.
        EXPECT_EQ(cvtest::run_program("/bin/sh", a, "o.txt"), 2) << args[0];
        EXPECT_EQ(read_file("err.txt").rfind("cv_sensitivity: ", 0), 0u) << args[0];
        EXPECT_FALSE(cvtest::exists("out/runs.csv")) << args[0];
    }
}

}  // namespace
