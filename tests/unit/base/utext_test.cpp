/*
 * Checks the text helpers: trimming of blanks and line ends, case folding of ASCII letters only,
 * case-blind comparison, strict parsing of 32-bit integers, and fixed-decimal formatting of
 * doubles. Each integer case is run through both TryStrToInt and StrToIntDef, so the two parsers
 * must agree on which texts they accept.
 */
#include "base/utext.h"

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
        // StrToIntDef must return the wanted value exactly when TryStrToInt succeeds, and
        // otherwise the default -99. Overflow past INT32_MAX, blanks on either side, a decimal
        // point, a hex prefix and trailing junk are all refusals.
        EXPECT_EQ(StrToIntDef(c.Text, -99), c.Ok ? c.Want : -99) << '"' << c.Text << '"';
    }
}

TEST(Text, FixedDecimals) {
    struct Case {
        double Value;
        int Decimals;
        const char* Want;
    };
    // A small negative that rounds to zero and the infinity from 1e300 * 1e300 are both expected
    // as "0.0", never as "-0.0" or an infinity text. 179.96 at one decimal carries over to
    // "180.0", and 3.14159 at zero decimals gives "3".
    const Case cases[] = {
        {0, 1, "0.0"},     {83.26, 1, "83.3"},        {42.7, 2, "42.70"},   {0.5, 2, "0.50"},
        {-0.01, 1, "0.0"}, {1e300 * 1e300, 1, "0.0"}, {179.96, 1, "180.0"}, {3.14159, 0, "3"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FixedText(c.Value, c.Decimals), c.Want) << c.Value;
}
