// Helpers of the foundation tests: the shared ones (cv_test_util.h) and the
// bytes of a state record.
#ifndef CV_FOUNDATION_TEST_UTIL_H
#define CV_FOUNDATION_TEST_UTIL_H

#include <string>

#include <gtest/gtest.h>

#include "cv_state.h"
#include "cv_test_util.h"

namespace cvtest {

inline std::string bytes_of(const state_t& st) {
    return std::string(reinterpret_cast<const char*>(&st), sizeof st);
}

}  // namespace cvtest

#endif
