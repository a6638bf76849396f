// JSON writers and key-search readers, and content types: the contract with the web UI.
#include "server/uwebserver.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

TEST(JsonEscape, EscapesQuotesBackslashesAndControlBytes) {
    struct TCase {
        std::string In, Out;
    } Cases[] = {
        {"", ""},
        {"plain text / slash", "plain text / slash"},
        {"a\"b", "a\\\"b"},
        {"C:\\dir", "C:\\\\dir"},
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {std::string("\x01\x0b\x1f", 3), "\\u0001\\u000B\\u001F"},
        {std::string(1, '\0'), "\\u0000"},
        {"\x7f", "\x7f"},
        {"S\xC3\xA3o Jos\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xB5",
         "S\xC3\xA3o Jos\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xB5"},
        {"\"\\\t\r\x01\xC3\xA9", "\\\"\\\\\\t\\r\\u0001\xC3\xA9"},
    };
    for (const auto& C : Cases) {
        EXPECT_EQ(JsonEscape(C.In), C.Out);
        // Whatever goes in, a JSON parser reads back exactly the same bytes.
        auto Parsed = nlohmann::json::parse("\"" + JsonEscape(C.In) + "\"");
        EXPECT_EQ(Parsed.get<std::string>(), C.In);
    }
    EXPECT_EQ(JsonBool(true), "true");
    EXPECT_EQ(JsonBool(false), "false");
}

TEST(JsonGetStr, FindsTheFirstKeyAndDecodesOnlyQuoteAndBackslash) {
    struct TCase {
        const char* Body;
        const char* Key;
        std::string Expected;
    } Cases[] = {
        {R"({"host":"radio.example"})", "host", "radio.example"},
        {R"({"host":""})", "host", ""},
        {R"({"other":"x"})", "host", "<default>"},
        {"", "host", "<default>"},
        {R"({"host": "radio"})", "host", "<default>"}, // blank after the colon
        {R"({"host" :"radio"})", "host", "<default>"}, // blank before the colon
        {R"({"host":5})", "host", "<default>"},        // not a string
        {R"({"name":"say \"hi\""})", "name", "say \"hi\""},
        {R"({"path":"C:\\"})", "path", "C:\\"}, // ends in an escaped backslash
        {R"({"path":"C:\\Music\\a.mp3"})", "path", "C:\\Music\\a.mp3"},
        {R"({"t":"a\nb\u00e9"})", "t", "a\\nb\\u00e9"}, // other escapes stay as they are
        {R"({"t":"unterminated)", "t", "unterminated"},
        {R"({"a":{"host":"nested"},"host":"top"})", "host", "nested"},
        // Escaped quotation marks inside a string never form the key.
        {R"({"note":"\"host\":\"inside\"","host":"real"})", "host", "real"},
        {R"({"x":"\\\"q"})", "x", "\\\"q"},
    };
    for (const auto& C : Cases)
        EXPECT_EQ(JsonGetStr(C.Body, C.Key, "<default>"), C.Expected) << C.Body;
}

TEST(JsonGetInt, TakesTheRunOfDigitsAndMinus) {
    struct TCase {
        const char* Body;
        int32_t Expected;
    } Cases[] = {
        {R"({"port":8000})", 8000},
        {R"({"port":   -12,)", -12},
        {R"({"port":0})", 0},
        {R"({"port":007})", 7},
        {R"({"port":3.5})", 3},
        {R"({"port":"8000"})", -1}, // quoted number
        {R"({"port":12-3})", -1},   // digits-or-minus run that is no number
        {R"({"port":-})", -1},
        {R"({"port":--5})", -1},
        {R"({"port":+5})", -1},
        {R"({"port":})", -1},
        {R"({"port":2147483647})", 2147483647},
        {R"({"port":-2147483648})", INT32_MIN},
        {R"({"port":2147483648})", -1}, // out of range
        {R"({"port":99999999999999999999})", -1},
        {R"({"other":5})", -1},
        {R"({"port"	:5})", -1},
    };
    for (const auto& C : Cases)
        EXPECT_EQ(JsonGetInt(C.Body, "port", -1), C.Expected) << C.Body;
}

TEST(JsonGetBool, AcceptsOnlyTheExactLowerCaseWords) {
    struct TCase {
        const char* Body;
        bool Default, Expected;
    } Cases[] = {
        {R"({"on":true})", false, true},   {R"({"on":false})", true, false},
        {R"({"on":  true})", false, true}, {R"({"on":TRUE})", false, false},
        {R"({"on":True})", true, true},    {R"({"on":1})", false, false},
        {R"({"on":0})", true, true},       {R"({"on":"true"})", false, false},
        {R"({"off":true})", false, false}, {R"({"on":tru})", true, true},
    };
    for (const auto& C : Cases)
        EXPECT_EQ(JsonGetBool(C.Body, "on", C.Default), C.Expected) << C.Body;
}

TEST(MimeOf, MapsKnownExtensionsInAnyLetterCase) {
    struct TCase {
        const char *Ext, *Type;
    } Cases[] = {
        {".html", "text/html; charset=utf-8"},
        {".HTML", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "application/javascript; charset=utf-8"},
        {".png", "image/png"},
        {".Jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".htm", "application/octet-stream"},
        {".json", "application/octet-stream"},
        {"", "application/octet-stream"},
        {"html", "application/octet-stream"},
    };
    for (const auto& C : Cases)
        EXPECT_EQ(MimeOf(C.Ext), C.Type) << C.Ext;
}
