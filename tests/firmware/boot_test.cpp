#include <gtest/gtest.h>
TEST(Boot, Placeholder) { SUCCEED(); }
