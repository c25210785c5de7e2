#include <gtest/gtest.h>

// Keeps this suite buildable until its first real tests land.
TEST(Placeholder, SuiteBuilds) { SUCCEED(); }
