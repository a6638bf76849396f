#include "base/ucharset.h"

#include <gtest/gtest.h>

TEST(Charset, Utf8ToLatin1) {
    struct Case {
        const char* Utf8;
        const char* Latin1;
    };
    const Case cases[] = {
        {"Radio 1", "Radio 1"},
        {"Zé do Teste - Canção", "Z\xE9 do Teste - Can\xE7\xE3o"},
        {"Ñandú ¿Qué? ½ °C ÿ", "\xD1"
                               "and\xFA \xBFQu\xE9? \xBD \xB0"
                               "C \xFF"},
        // Beyond ISO-8859-1: the nearest form, never a byte of another set.
        {"Łódź – “Noite” … Œuvre ’s", "L\xF3"
                                      "dz - \"Noite\" ... OEuvre 's"},
        {"Dvořák — Ševčík", "Dvor\xE1k - Sevc\xEDk"},
        {"Ő Ű", "\xD6 \xDC"},
        {"5 €", "5 EUR"},
        {"日本 🎵", "?? ?"},
        // Bytes that are not UTF-8 are taken for ISO-8859-1 already.
        {"Caf\xE9", "Caf\xE9"},
        {"a\xC3", "a\xC3"},
        {"\xED\xA0\x80", "\xED\xA0\x80"}, // a surrogate is no character
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utf8ToLatin1(c.Utf8), c.Latin1) << c.Utf8;
}

TEST(Charset, Latin1RoundTrip) {
    std::string All;
    for (int C = 1; C < 256; ++C)
        All += static_cast<char>(C);
    const std::string Utf8 = Latin1ToUtf8(All);
    EXPECT_EQ(Utf8.size(), 127u + 2 * 128u);
    EXPECT_EQ(Utf8ToLatin1(Utf8), All);
    EXPECT_EQ(Latin1ToUtf8("Can\xE7\xE3o"), "Canção");
}
