#include <gtest/gtest.h>

#include <cassert>

// Assertions guard programming errors in every build type.
TEST(Build, AssertionsAreEnabled) {
#ifdef NDEBUG
  FAIL() << "NDEBUG must not be defined";
#endif
  EXPECT_DEATH(assert(1 + 1 == 3), "1 \\+ 1 == 3");
}
