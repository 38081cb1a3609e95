// A GoogleTest program with one passing, one skipping and one failing test; --gtest_filter picks them.
#include <gtest/gtest.h>

#include <string>

TEST(Probe, Passes)
{
    EXPECT_EQ(std::string("a") + "b", "ab");
}

TEST(Probe, Skips)
{
    GTEST_SKIP() << "skips on purpose";
}

TEST(Probe, Fails)
{
    FAIL() << "fails on purpose";
}
