#include <gtest/gtest.h>
TEST(DamagedCheckpoint, Pending) { GTEST_SKIP() << "not written yet"; }
