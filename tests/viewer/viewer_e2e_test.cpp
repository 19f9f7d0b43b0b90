// cv_graphics under Xvfb beside a running search.
#include <gtest/gtest.h>
