#include "profile/utext.h"

#include <gtest/gtest.h>

TEST(Text, TrimAndCase) {
    EXPECT_EQ(TrimText(" \t a b \r\n"), "a b");
    EXPECT_EQ(TrimText("   "), "");
    EXPECT_EQ(LowerText("ÁbC-Déf"), "Ábc-déf"); // ASCII letters only, length kept
    EXPECT_TRUE(SameText("Server", "sERVER"));
    EXPECT_FALSE(SameText("Server", "Servers"));
}

TEST(Text, StrToInt) {
    struct Case {
        const char* Text;
        bool Ok;
        int32_t Want;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"42", true, 42},
        {"+7", true, 7},
        {"-3", true, -3},
        {"2147483647", true, INT32_MAX},
        {"-2147483648", true, INT32_MIN},
        {"2147483648", false, 0},
        {"99999999999999999999", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {" 5", false, 0},
        {"5 ", false, 0},
        {"1.5", false, 0},
        {"0x10", false, 0},
        {"12}", false, 0},
    };
    for (const Case& c : cases) {
        int32_t v = -99;
        EXPECT_EQ(TryStrToInt(c.Text, v), c.Ok) << '"' << c.Text << '"';
        EXPECT_EQ(StrToIntDef(c.Text, -99), c.Ok ? c.Want : -99) << '"' << c.Text << '"';
    }
}
