// tools/package/glibc_compat.c, which lets the bundles' viewer start on
// glibc 2.34: a program linked as the viewer is (glibc_compat_check) unwinds
// exceptions and draws random numbers with it, and asks glibc for neither
// of the two newer functions it replaces.
#include <gtest/gtest.h>

#include <string>

#include "cv_proc.h"

namespace {

using namespace cvtest;

TEST(GlibcCompat, ViewerLinkedProgramUnwindsAndDrawsOnOlderInterfaces) {
    TempDir dir("glibc_compat");
    const Outcome o = run({bin_path("cv_glibc_compat_check")}, dir.path(), 60, dir / "out", dir / "err");
    EXPECT_TRUE(o.exited && o.status == 0) << o.describe() << "\n" << read_file(dir / "err");

    ASSERT_EQ(run_shell("readelf --dyn-syms -W '" + bin_path("cv_glibc_compat_check") + "' > '" + (dir / "syms") + "'"), 0);
    const std::string syms = read_file(dir / "syms");
    EXPECT_NE(syms.find("@GLIBC_2.34"), std::string::npos) << "the start code's version is missing: nothing was read";
    for (const char* newer : {"_dl_find_object@", "arc4random@", "@GLIBC_2.35", "@GLIBC_2.36"})
        EXPECT_EQ(syms.find(newer), std::string::npos) << newer << "\n" << syms;
}

}  // namespace
