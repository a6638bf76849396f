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
        EXPECT_EQ(StrToIntDef(c.Text, -99), c.Ok ? c.Want : -99) << '"' << c.Text << '"';
    }
}

TEST(Text, FixedDecimals) {
    struct Case {
        double Value;
        int Decimals;
        const char* Want;
    };
    const Case cases[] = {
        {0, 1, "0.0"},     {83.26, 1, "83.3"},        {42.7, 2, "42.70"},   {0.5, 2, "0.50"},
        {-0.01, 1, "0.0"}, {1e300 * 1e300, 1, "0.0"}, {179.96, 1, "180.0"}, {3.14159, 0, "3"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FixedText(c.Value, c.Decimals), c.Want) << c.Value;
}

TEST(Text, PathParts) {
    struct Case {
        const char* Path;
        const char* Name;
        const char* Title;
        const char* Folder;
    };
    const Case cases[] = {
        {"/m/Artist - Song.mp3", "Artist - Song.mp3", "Artist - Song", "/m/"},
        {"/m/a.b.c.flac", "a.b.c.flac", "a.b.c", "/m/"},
        {"/m/.mp3", ".mp3", "", "/m/"},
        {"/m.d/noext", "noext", "noext", "/m.d/"},
        {"plain.ogg", "plain.ogg", "plain", ""},
        {"/", "", "", "/"},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileNamePart(c.Path), c.Name) << c.Path;
        EXPECT_EQ(FileTitlePart(c.Path), c.Title) << c.Path;
        EXPECT_EQ(FolderPart(c.Path), c.Folder) << c.Path;
    }
}

TEST(Text, ReplaceAndContains) {
    EXPECT_EQ(ReplaceAll("a\\\\b\\\\", "\\\\", "\\"), "a\\b\\");
    EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba"); // left to right, not overlapping
    EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
    EXPECT_TRUE(Contains("ffmpeg -i x", "-i"));
    EXPECT_FALSE(Contains("ffmpeg", "FFmpeg"));
    EXPECT_EQ(UpperText("get ÁbC"), "GET ÁBC"); // ASCII letters only, length kept
}

TEST(Text, PercentForms) {
    EXPECT_EQ(UrlEncode("\xC3\xA7"), "%C3%A7");
    for (const std::string S : {"a b@c/d:e%f+g", "\xC3\xA7\x01\xFF", "plain"})
        EXPECT_EQ(PercentDecode(UrlEncode(S), false), S) << S;
    EXPECT_EQ(PercentDecode("%41%zz%4", false), "A%zz%4"); // "%" without two hex digits stays
    EXPECT_EQ(PercentDecode("a+b%2B", true), "a b+");
    EXPECT_EQ(PercentDecode("a+b", false), "a+b");
    EXPECT_EQ(HexDigitValue('7'), 7);
    EXPECT_EQ(HexDigitValue('f'), 15);
    EXPECT_EQ(HexDigitValue('F'), 15);
    EXPECT_EQ(HexDigitValue('g'), -1);
}
