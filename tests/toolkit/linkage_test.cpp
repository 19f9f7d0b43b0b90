// The project-side tools run on a server without the search's libraries:
// neither BOINC's nor FFTW's are among what they load.
#include <gtest/gtest.h>

#include <string>

#include "cv_test_util.h"

namespace {

using namespace cvtest;

class ProjectToolLinkage : public ::testing::TestWithParam<const char*> {};

TEST_P(ProjectToolLinkage, LoadsNeitherBoincNorFftw) {
    const std::string prog = bin_path(GetParam());
    ASSERT_TRUE(is_executable(prog)) << prog;
    if (run_shell("command -v ldd > /dev/null") != 0) GTEST_SKIP() << "no ldd on this machine";
    TempDir dir("linkage");
    ASSERT_FALSE(dir.path().empty());
    // A self-contained build is "not a dynamic executable" (status 1).
    run_shell("ldd '" + prog + "' > '" + (dir / "ldd.txt") + "' 2>&1");
    const std::string libs = read_file(dir / "ldd.txt");
    for (const char* banned : {"boinc", "fftw"}) EXPECT_EQ(libs.find(banned), std::string::npos) << banned << ":\n" << libs;
}

INSTANTIATE_TEST_SUITE_P(Tools, ProjectToolLinkage,
                         ::testing::Values("cv_catalog", "cv_validate", "cv_plot", "cv_summary"));

}  // namespace
