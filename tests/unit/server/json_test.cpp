// The JSON writer, the request body reader, and content types: the contract with the web UI.
#include "base/utext.h"
#include "server/uwebserver.h"

#include <functional>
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
    // A byte that is not UTF-8 (of a file name) becomes the character that stands for it.
    EXPECT_EQ(JsonEscape("a\xFF"
                         "b\xC3"),
              "a\xEF\x9F\xBF"
              "b\xEF\x9F\x83");
    EXPECT_EQ(NameFromText(nlohmann::json::parse(JsonQuoted("a\xFF")).get<std::string>()), "a\xFF");
    EXPECT_EQ(JsonBool(true), "true");
    EXPECT_EQ(JsonBool(false), "false");
}

namespace {
// Sentinel of the cases below: the body could not be read.
const char* const CRefused = "<refused>";

struct TBodyCase {
    std::string Body;
    std::string Expected; // the value read, "<default>", or CRefused
};

// Each body is parsed by a fresh TRequestBody; a refused body must fail with a non-empty error,
// and an accepted one must give Expected through Read.
void CheckBodies(const std::vector<TBodyCase>& Cases,
                 const std::function<std::string(const TRequestBody&)>& Read) {
    for (const auto& C : Cases) {
        TRequestBody B;
        std::string Error;
        const bool Ok = B.Parse(C.Body, Error);
        if (C.Expected == CRefused) {
            EXPECT_FALSE(Ok) << C.Body;
            EXPECT_FALSE(Error.empty()) << C.Body;
        } else {
            EXPECT_TRUE(Ok) << C.Body << ": " << Error;
            EXPECT_EQ(Read(B), C.Expected) << C.Body;
        }
    }
}
} // namespace

TEST(RequestBody, TextsAreReadAsJsonAtTheTopLevelOnly) {
    // Only top-level keys count, so a "host" in a nested object or inside another string is not
    // found, and a value that is not text gives the default; arrays, bare strings, cut-off text
    // and invalid UTF-8 refuse the whole body.
    CheckBodies(
        {
            {R"({"host":"radio.example"})", "radio.example"},
            {R"({"host":""})", ""},
            {R"({"other":"x"})", "<default>"},
            {"", "<default>"},
            {" \r\n", "<default>"},
            {R"({"host": "radio"})", "radio"},         // a blank after the colon
            {"{\n  \"host\" : \"radio\"\n}", "radio"}, // pretty-printed
            {R"({"host":5})", "<default>"},            // not a text
            {R"({"name":"say \"hi\""})", "<default>"},
            {R"({"host":"C:\\"})", "C:\\"},
            {R"({"host":"a\nb\u00e9\/\t\ud83c\udfb5"})", "a\nb\xC3\xA9/\t\xF0\x9F\x8E\xB5"},
            {R"({"a":{"host":"nested"},"host":"top"})", "top"},
            {R"({"a":{"host":"nested"}})", "<default>"},
            {R"({"note":"\"host\":\"inside\""})", "<default>"},
            {R"(["host","x"])", CRefused},
            {R"("host")", CRefused},
            {R"({"host":"unterminated)", CRefused},
            {"not json", CRefused},
            {"host=x", CRefused},
            {"{\"host\":\"\xFF\"}", CRefused}, // not UTF-8
        },
        [](const TRequestBody& B) { return B.Str("host", "<default>"); });
}

TEST(RequestBody, NumbersAndTruthValues) {
    // Int drops fractions (3.9 gives 3) and accepts exponents (1e3 gives 1000); values outside 32
    // bits (2147483648) or not numbers give the default, while leading zeros and a plus sign are
    // not JSON and refuse the body.
    CheckBodies(
        {
            {R"({"port":8000})", "8000"},
            {R"({"port":   -12 })", "-12"},
            {R"({"port":3.9})", "3"},
            {R"({"port":1e3})", "1000"},
            {R"({"port":"8000"})", "-1"}, // a text is not a number
            {R"({"port":true})", "-1"},
            {R"({"port":2147483647})", "2147483647"},
            {R"({"port":-2147483648})", "-2147483648"},
            {R"({"port":2147483648})", "-1"},
            {R"({"port":99999999999999999999})", "-1"},
            {R"({"x":{"port":5}})", "-1"},
            {R"({"port":007})", CRefused},
            {R"({"port":+5})", CRefused},
        },
        [](const TRequestBody& B) { return std::to_string(B.Int("port", -1)); });
    CheckBodies(
        {
            {R"({"on":true})", "1"},
            {R"({"on" : false})", "0"},
            {R"({"on":"true"})", "d"},
            {R"({"on":1})", "d"},
            {R"({"on":null})", "d"},
            {R"({"on":TRUE})", CRefused},
        },
        [](const TRequestBody& B) {
            // Reading with both defaults tells a real value from a fallback: the text "true" gives
            // true, then false, so the case reports "d".
            const bool A = B.Bool("on", true), C = B.Bool("on", false);
            return A != C ? std::string("d") : std::string(A ? "1" : "0");
        });
}

TEST(RequestBody, FileNamesComeBackAsTheirBytes) {
    // A name that is not UTF-8 travels as the private-use characters of its
    // bytes, written raw or as \u escapes.
    TRequestBody B;
    std::string Error;
    ASSERT_TRUE(
        B.Parse("{\"path\":\"/m/caf\xEF\x9F\xA9.mp3\",\"paths\":[\"/m/\\uf7e9\",5,\"/m/b\"]}", Error));
    EXPECT_EQ(B.Path("path"), "/m/caf\xE9.mp3");
    // Str keeps the private-use character as text; only Path and Paths turn it back into the byte.
    EXPECT_EQ(B.Str("path"), "/m/caf\xEF\x9F\xA9.mp3");
    // Paths skips the element 5 because it is not text, and a key that holds one text instead of
    // an array gives an empty list.
    EXPECT_EQ(B.Paths("paths"), (std::vector<std::string>{"/m/\xE9", "/m/b"}));
    EXPECT_TRUE(B.Paths("path").empty());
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
    // Matching ignores letter case but needs the leading dot; ".htm", ".json", "html" and an empty
    // extension all fall back to application/octet-stream.
    for (const auto& C : Cases)
        EXPECT_EQ(MimeOf(C.Ext), C.Type) << C.Ext;
}
