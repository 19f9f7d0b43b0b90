// What the tools write: a file replaced whole or not at all, and a CSV field.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cv_output.h"
#include "cv_test_util.h"

namespace {

using cvtest::TempDir;

// Three writes go to one path, of 6, 3 and 0 bytes, so any tail of the longer, older content would
// show when the file is read back.
TEST(WriteFileAtomic, ReplacesWholeAndLeavesNoTemporaryFile) {
    TempDir dir("output");
    ASSERT_FALSE(dir.path().empty());
    std::string error;
    ASSERT_TRUE(write_file_atomic(dir / "a.csv", "first\n", error)) << error;
    // The explicit length keeps the zero byte; built from the bare literal, the string would end
    // after "x".
    ASSERT_TRUE(write_file_atomic(dir / "a.csv", std::string("x\0y", 3), error)) << error;
    EXPECT_EQ(cvtest::read_file(dir / "a.csv"), std::string("x\0y", 3));
    ASSERT_TRUE(write_file_atomic(dir / "a.csv", "", error)) << error;
    EXPECT_EQ(cvtest::read_file(dir / "a.csv"), "");
    EXPECT_EQ(cvtest::list_dir(dir.path()), std::vector<std::string>{"a.csv"});
}

TEST(WriteFileAtomic, FailsWithOneLineNamingThePathAndChangesNothing) {
    TempDir dir("output");
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
    // Nothing reads this pipe, so a plain blocking open for writing would hang the test instead of
    // failing it.
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0644), 0);
    struct row {
        std::string path, error;
    };
    // The / binds tighter than +, so each path is joined before the message is put together around
    // it.
    const row rows[] = {
        {dir / "missing/a.csv", "cannot write " + dir / "missing/a.csv" + ": No such file or directory"},
        {dir / "folder", "cannot write " + dir / "folder" + ": not a regular file"},
        // A pipe (or a device) would be replaced by a file.
        {dir / "pipe", "cannot write " + dir / "pipe" + ": not a regular file"},
    };
    for (const row& r : rows) {
        std::string error;
        EXPECT_FALSE(write_file_atomic(r.path, "data", error)) << r.path;
        EXPECT_EQ(error, r.error);
    }
    // Directory order is unspecified, hence the sort; the exact list also shows that "missing" was
    // not created.
    std::vector<std::string> left = cvtest::list_dir(dir.path());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"folder", "pipe"}));
}

TEST(CsvField, QuotedAsRfc4180WhenItHoldsACommaQuoteCrOrLf) {
    EXPECT_EQ(csv_field(""), "");
    EXPECT_EQ(csv_field("B0329+54"), "B0329+54");
    EXPECT_EQ(csv_field("a,b"), "\"a,b\"");
    // The 8 characters become 12: both inner quotes are doubled and two enclose the field.
    EXPECT_EQ(csv_field("say \"hi\""), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(csv_field("cr\r"), "\"cr\r\"");
    EXPECT_EQ(csv_field("lf\n"), "\"lf\n\"");
}

}  // namespace
