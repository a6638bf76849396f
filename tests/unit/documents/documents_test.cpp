/*
 * Checks the JSON documents of the stream profile and of the settings. ConfigToJson writes the
 * profile in a fixed key order and shows only whether a password is set. ConfigFromJson reads a
 * parsed request body back into the profile, applying the password rules, name mappings and
 * clamps. Body parses the text as the control server does, so each case starts from a
 * TRequestBody. Only top-level keys are read, never keys nested in objects or texts.
 */
#include "server/udocuments.h"

#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// A request body as the control server reads it.
TRequestBody Body(const std::string& Text) {
    TRequestBody B;
    std::string Error;
    // A parse failure is reported, but B is still returned, so the test goes on with whatever
    // Parse left in it.
    EXPECT_TRUE(B.Parse(Text, Error)) << Text << ": " << Error;
    return B;
}

TEST(ProfileDocument, DefaultProfileInKeyOrderWithoutPassword) {
    TStreamProfile P;
    // A password is set so the test can show that it never appears: the document carries an empty
    // password beside passwordSet true.
    P.Password = "s3cret";
    EXPECT_EQ(ConfigToJson(P),
              "{\"serverType\":\"Shoutcast2\",\"host\":\"\",\"port\":8000,\"username\":\"source\","
              "\"password\":\"\",\"mount\":\"/\",\"streamId\":1,\"isPublic\":true,\"reconnect\":true,"
              "\"stationName\":\"Minha Web Davov\",\"description\":\"Transmissao ao vivo\","
              "\"genre\":\"Variado\",\"website\":\"\",\"device\":\"\",\"bitrate\":128,"
              "\"sampleRate\":48000,\"channels\":2,\"codec\":\"AAC\",\"testTone\":false,"
              "\"ffmpegPath\":\"ffmpeg\",\"audioSource\":\"device\",\"fadeSec\":2,"
              "\"jingleIntervalMin\":0,\"jingleEveryTracks\":0,\"jingleAutoSlots\":\"\","
              "\"sendNowPlaying\":true,\"passwordSet\":true,\"cueOutput\":\"\"}");
    P.Password.clear();
    EXPECT_NE(ConfigToJson(P).find("\"passwordSet\":false,"), std::string::npos);
}

// The server's options beyond the basic profile are in the document once set.
TEST(ProfileDocument, ServerOptionsOnceSet) {
    TStreamProfile P;
    P.TitleUtf8 = true;
    P.Tls = true;
    P.TlsFingerprint = "AB:CD";
    const std::string Doc = ConfigToJson(P);
    // Once set, the TLS and titleUtf8 keys sit between sendNowPlaying and passwordSet. The default
    // document has none of them.
    EXPECT_NE(Doc.find(R"("sendNowPlaying":true,"titleUtf8":true,"tls":true,"tlsFingerprint":"AB:CD",)"
                       R"("passwordSet":false,)"),
              std::string::npos)
        << Doc;
    TStreamProfile Q;
    ConfigFromJson(Q, Body(Doc));
    EXPECT_TRUE(Q.TitleUtf8);
    EXPECT_TRUE(Q.Tls);
    EXPECT_EQ(Q.TlsFingerprint, "AB:CD");
    // False values are read back, and a fingerprint of blanks is trimmed to empty.
    ConfigFromJson(Q, Body(R"({"tls":false,"titleUtf8":false,"tlsFingerprint":"  "})"));
    EXPECT_FALSE(Q.TitleUtf8);
    EXPECT_FALSE(Q.Tls);
    EXPECT_EQ(Q.TlsFingerprint, "");
}

TEST(ProfileDocument, TextsAreEscapedAndDocumentIsValidJson) {
    TStreamProfile P;
    P.StationName = "Rádio \"Quote\" \\ \t\x01";
    P.Website = "http://example.test/a/b";
    auto J = nlohmann::json::parse(ConfigToJson(P));
    EXPECT_EQ(J["stationName"], P.StationName);
    EXPECT_EQ(J["website"], "http://example.test/a/b");
    // 28 is the number of keys in the default document, so escaping the texts adds and loses no
    // key.
    EXPECT_EQ(J.size(), 28u);
}

TEST(ProfileDocument, ReadingTheSentDocumentBackChangesNothing) {
    TStreamProfile P;
    P.ServerType = stIcecast1;
    P.Host = "radio.example";
    P.Password = "keep-me";
    P.AudioSource = "player";
    P.FadeSec = 5;
    P.JingleAutoSlots = "a1, b2";
    P.SendNowPlaying = false;
    // Q starts as a copy, so the empty password in the sent document meets the rule that an empty
    // password keeps the old one.
    TStreamProfile Q = P;
    ConfigFromJson(Q, Body(ConfigToJson(P)));
    EXPECT_EQ(ConfigToJson(Q), ConfigToJson(P));
    EXPECT_EQ(Q.Password, "keep-me");
}

TEST(ProfileDocument, PasswordRules) {
    // An absent or empty password keeps the old one. clearPassword true clears it, even when a new
    // password is sent beside it.
    struct Case {
        const char* Body;
        const char* Expected;
    } Cases[] = {
        {"{}", "old"},
        {"{\"password\":\"\"}", "old"},
        {"{\"password\":\"new\"}", "new"},
        {"{\"clearPassword\":true}", ""},
        {"{\"clearPassword\":false}", "old"},
        {"{\"password\":\"new\",\"clearPassword\":true}", ""},
    };
    for (const auto& C : Cases) {
        TStreamProfile P;
        P.Password = "old";
        ConfigFromJson(P, Body(C.Body));
        EXPECT_EQ(P.Password, C.Expected) << C.Body;
    }
}

TEST(ProfileDocument, ValuesMappingsAndClamps) {
    // Each body is read into a profile whose host is "old.host", and Check looks at the fields the
    // body touched. Values of the wrong JSON type are ignored: the port as a string keeps 8000,
    // and sendNowPlaying as a string stays true. Out-of-range numbers are clamped: fadeSec to 8,
    // jingleEveryTracks to 0 and jingleIntervalMin to 180. An unknown serverType becomes
    // stIcecast2, not the Shoutcast2 default.
    struct Case {
        const char* Body;
        std::function<void(const TStreamProfile&)> Check;
    } Cases[] = {
        {"{\"port\":\"9000\"}", [](const TStreamProfile& P) { EXPECT_EQ(P.Port, 8000); }},
        {"{\"port\":9000}", [](const TStreamProfile& P) { EXPECT_EQ(P.Port, 9000); }},
        {"{\"testTone\":true,\"audioSource\":\"player\"}",
         [](const TStreamProfile& P) {
             // testTone true forces the source to "test" even when the body asks for "player". In
             // the same way, the source "test" turns testTone on.
             EXPECT_EQ(P.AudioSource, "test");
             EXPECT_TRUE(P.TestTone);
         }},
        {"{\"audioSource\":\"test\"}",
         [](const TStreamProfile& P) {
             EXPECT_EQ(P.AudioSource, "test");
             EXPECT_TRUE(P.TestTone);
         }},
        {"{\"audioSource\":\"Device\"}",
         [](const TStreamProfile& P) {
             // The source name is lowercased, and an empty name becomes "device". Any source other
             // than test clears testTone.
             EXPECT_EQ(P.AudioSource, "device");
             EXPECT_FALSE(P.TestTone);
         }},
        {"{\"audioSource\":\"\"}", [](const TStreamProfile& P) { EXPECT_EQ(P.AudioSource, "device"); }},
        {"{\"fadeSec\":20}", [](const TStreamProfile& P) { EXPECT_EQ(P.FadeSec, 8); }},
        {"{\"jingleEveryTracks\":-5}", [](const TStreamProfile& P) { EXPECT_EQ(P.JingleEveryTracks, 0); }},
        {"{\"jingleIntervalMin\":999}", [](const TStreamProfile& P) { EXPECT_EQ(P.JingleIntervalMin, 180); }},
        {"{\"serverType\":\"nonsense\"}",
         [](const TStreamProfile& P) { EXPECT_EQ(P.ServerType, stIcecast2); }},
        {"{\"serverType\":\"Shoutcast1\"}",
         [](const TStreamProfile& P) { EXPECT_EQ(P.ServerType, stShoutcast1); }},
        {"{\"codec\":\"he-AAC\"}", [](const TStreamProfile& P) { EXPECT_EQ(P.Codec, acAAC); }},
        {"{\"codec\":\"mp3\"}", [](const TStreamProfile& P) { EXPECT_EQ(P.Codec, acMP3); }},
        {"{\"sendNowPlaying\":false}", [](const TStreamProfile& P) { EXPECT_FALSE(P.SendNowPlaying); }},
        {"{\"sendNowPlaying\":\"false\"}", [](const TStreamProfile& P) { EXPECT_TRUE(P.SendNowPlaying); }},
        {"{\"host\":\"\"}", [](const TStreamProfile& P) { EXPECT_EQ(P.Host, ""); }},
        {"{\"device\":\"alsa_input.x\",\"jingleAutoSlots\":\" s1 \"}",
         [](const TStreamProfile& P) {
             // jingleAutoSlots is stored as sent, blanks included.
             EXPECT_EQ(P.AudioDevice, "alsa_input.x");
             EXPECT_EQ(P.JingleAutoSlots, " s1 ");
         }},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Body);
        TStreamProfile P;
        // Host starts non-empty, so the host case can show that an empty string is written and not
        // skipped.
        P.Host = "old.host";
        ConfigFromJson(P, Body(C.Body));
        C.Check(P);
    }
}

TEST(ProfileDocument, BlanksEscapesAndNestedKeysReadAsJson) {
    TStreamProfile P;
    ConfigFromJson(P, Body("{ \"stationName\" : \"R\\u00e1dio \\\"X\\\"\" ,\n  \"port\": 9000,"
                           " \"extra\": {\"host\": \"nested.example\"},"
                           " \"description\": \"\\\"host\\\":\\\"in.text\\\"\"}"));
    EXPECT_EQ(P.StationName, "R\xC3\xA1"
                             "dio \"X\"");
    EXPECT_EQ(P.Port, 9000);
    EXPECT_EQ(P.Host, TStreamProfile().Host); // neither the nested key nor the one inside a text
    EXPECT_EQ(P.Description, "\"host\":\"in.text\"");
}

TEST(SettingsDocument, DocumentAndLanguageRules) {
    TStreamProfile P;
    EXPECT_EQ(SettingsToJson(P),
              "{\"language\":\"pt-BR\",\"startWithWindows\":false,\"startMinimized\":false,"
              "\"minimizeToTray\":true,\"autoStartStream\":false}");
    // Only pt, en, es and pt-BR are accepted, and pt becomes pt-BR. A mismatch of case, an unknown
    // code or an empty code leaves the language as it was.
    struct Case {
        const char* Language;
        const char* Expected;
    } Cases[] = {{"pt", "pt-BR"}, {"en", "en"}, {"es", "es"}, {"pt-BR", "pt-BR"},
                 {"EN", "x"},     {"fr", "x"},  {"", "x"}};
    for (const auto& C : Cases) {
        TStreamProfile Q;
        Q.Language = "x";
        SettingsFromJson(Q, Body(std::string("{\"language\":\"") + C.Language + "\"}"));
        EXPECT_EQ(Q.Language, C.Expected) << C.Language;
    }
    // Keys absent from the body keep their values, so startMinimized stays false.
    SettingsFromJson(P,
                     Body("{\"startWithWindows\":true,\"minimizeToTray\":false,\"autoStartStream\":true}"));
    EXPECT_TRUE(P.StartWithWindows);
    EXPECT_FALSE(P.StartMinimized);
    EXPECT_FALSE(P.MinimizeToTray);
    EXPECT_TRUE(P.AutoStartStream);
}

} // namespace
