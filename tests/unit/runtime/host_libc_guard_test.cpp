// The image's own memcpy/strcmp/vsnprintf must not replace the C library's in the host
// test binary: if they did, these library facilities would misbehave.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

TEST(HostLibcGuard, StringOrderingUsesLibcComparison)
{
    std::vector<std::string> words = {"b", "a", "ab", "B"};
    std::sort(words.begin(), words.end());
    EXPECT_EQ(words, (std::vector<std::string>{"B", "a", "ab", "b"}));
    EXPECT_LT(std::string("abc"), std::string("abd"));
}

TEST(HostLibcGuard, SnprintfFormatsFloatingPoint)
{
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", 2.25 + 0.5);
    EXPECT_STREQ(text, "2.8");
}
