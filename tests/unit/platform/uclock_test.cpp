/*
 * Checks the platform clock and paths: two tick reads in a row never decrease, local time text
 * gains three millisecond digits, and folder paths come back ending in a slash.
 */
#include "platform/uclock.h"
#include "platform/upaths.h"

#include <gtest/gtest.h>
#include <regex>

TEST(Clock, TickNeverGoesBackwards) {
    uint64_t a = TickMs();
    uint64_t b = TickMs();
    EXPECT_LE(a, b);
}

TEST(Clock, LocalTimeTextWithMillis) {
    std::string s = LocalTimeText("%Y-%m-%d %H:%M:%S", true);
    EXPECT_TRUE(std::regex_match(s, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})"))) << s;
}

TEST(Paths, DataFolderEndsWithSlash) {
    SetDataFolder("/tmp/x/../y");
    EXPECT_EQ(DataFolder(), "/tmp/y/");
    EXPECT_EQ(ChooseDataFolder("/some/dir"), "/some/dir/");
    EXPECT_EQ(ExeFolder().back(), '/');
}
