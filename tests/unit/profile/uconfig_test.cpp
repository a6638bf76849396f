/*
 * Tests TStreamProfile: the text forms of server type, codec and audio source, loading with
 * LoadFromIni, and saving with SaveToIni, both to a new file and over an existing one. When saving
 * over an existing file, its foreign lines, comments, line ends and key spelling must survive.
 * Most tests write a file into a TTempDir, load or save it, and compare either fields or the
 * resulting text. Loading leaves a field alone when its key is absent, except for Type and Codec,
 * so each profile's starting values matter to what a test proves. The last test covers
 * TStreamConfig, which holds a profile behind Update and Get.
 */
#include "platform/upaths.h"
#include "profile/uconfig.h"
#include "support/tempdir.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/stat.h>

namespace {

// Profile loaded from an INI file with the given text, starting from a new profile.
TStreamProfile LoadText(const std::string& Text) {
    // The temporary folder is removed when this returns, after the profile has been read from it.
    TTempDir dir;
    WriteFileText(dir.File("p.ini"), Text);
    TStreamProfile p;
    p.LoadFromIni(dir.File("p.ini"));
    return p;
}

mode_t FileMode(const std::string& Path) {
    struct stat st {};
    EXPECT_EQ(stat(Path.c_str(), &st), 0) << Path;
    // 07777 keeps the permission bits together with setuid, setgid and sticky, and drops the file
    // type bits.
    return st.st_mode & 07777;
}

// Splits on LF only, so a CR before it stays in the line, and a final LF adds no empty line:
// "a\n\nb\n" gives {"a", "", "b"}.
std::vector<std::string> Lines(const std::string& Text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < Text.size()) {
        size_t lf = Text.find('\n', pos);
        if (lf == std::string::npos) lf = Text.size();
        out.push_back(Text.substr(pos, lf - pos));
        pos = lf + 1;
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------------------
// Text forms of the server type and codec

TEST(ProfileText, ServerTypeFromText) {
    struct Case {
        const char* Text;
        TServerType Want;
    };
    // Blanks around the text and letter case are ignored, and one space may stand between the name
    // and its digit. "shoutcast v1", with a space before the V, is not a known form. Empty,
    // unknown or digitless text gives Icecast2.
    const Case cases[] = {
        {"Icecast2", stIcecast2},
        {"icecast2", stIcecast2},
        {"Icecast 2", stIcecast2},
        {"", stIcecast2},
        {"bogus", stIcecast2},
        {"Icecast1", stIcecast1},
        {" icecast 1 ", stIcecast1},
        {"Shoutcast1", stShoutcast1},
        {"SHOUTCAST 1", stShoutcast1},
        {"ShoutcastV1", stShoutcast1},
        {" shoutcastv1\t", stShoutcast1},
        {"SHOUTCASTV1", stShoutcast1},
        {"shoutcast v1", stIcecast2},
        {"Shoutcast2", stShoutcast2},
        {"shoutcast 2", stShoutcast2},
        {"ShoutcastV2", stShoutcast2},
        {"shoutcast", stIcecast2},
    };
    for (const Case& c : cases) {
        TStreamProfile p;
        // Starting from Shoutcast1 tells a parse that leaves the field alone apart from one that
        // sets Icecast2.
        p.ServerType = stShoutcast1;
        p.ServerTypeFromStr(c.Text);
        EXPECT_EQ(p.ServerType, c.Want) << '"' << c.Text << '"';
    }
}

TEST(ProfileText, ServerTypeToTextRoundTripsAndIsShoutcast) {
    struct Case {
        TServerType Type;
        const char* Text;
        bool Shoutcast;
    };
    const Case cases[] = {{stIcecast2, "Icecast2", false},
                          {stIcecast1, "Icecast1", false},
                          {stShoutcast1, "Shoutcast1", true},
                          {stShoutcast2, "Shoutcast2", true}};
    for (const Case& c : cases) {
        TStreamProfile p;
        p.ServerType = c.Type;
        EXPECT_EQ(p.ServerTypeToStr(), c.Text);
        // IsShoutcast is true for both Shoutcast types and false for both Icecast ones.
        EXPECT_EQ(p.IsShoutcast(), c.Shoutcast) << c.Text;
        TStreamProfile q;
        // Parsing the text written for each type gives the same type back.
        q.ServerTypeFromStr(p.ServerTypeToStr());
        EXPECT_EQ(q.ServerType, c.Type) << c.Text;
    }
}

TEST(ProfileText, Codec) {
    struct Case {
        const char* Text;
        TAudioCodec Want;
    };
    // Any text containing "aac" in any letter case and at any position is AAC, as "xAaCx" shows;
    // everything else, empty text included, is MP3.
    const Case cases[] = {{"AAC", acAAC},   {"aac+", acAAC}, {"HE-AAC", acAAC}, {"he-aac", acAAC},
                          {"xAaCx", acAAC}, {"MP3", acMP3},  {"", acMP3},       {"ogg", acMP3}};
    for (const Case& c : cases) {
        TStreamProfile p;
        // The field starts at the opposite codec, so the expected one can only come from the
        // parse.
        p.Codec = c.Want == acAAC ? acMP3 : acAAC;
        p.CodecFromStr(c.Text);
        EXPECT_EQ(p.Codec, c.Want) << '"' << c.Text << '"';
    }
    TStreamProfile p;
    p.Codec = acAAC;
    EXPECT_EQ(p.CodecToStr(), "AAC");
    p.Codec = acMP3;
    EXPECT_EQ(p.CodecToStr(), "MP3");
}

TEST(ProfileText, SourceOfTheWords) {
    struct Case {
        const char* Word;
        bool TestTone;
        TAudioSource Want;
    };
    // TestTone wins over any word. Otherwise the word is matched after trimming blanks, and only
    // whole words count: "players" and "radio" fall back to the device, as does an empty word.
    const Case cases[] = {
        {"player", false, asPlayer}, {" Player ", false, asPlayer}, {"player", true, asTest},
        {"test", false, asTest},     {"device", false, asDevice},   {"", false, asDevice},
        {"", true, asTest},          {"radio", false, asDevice},    {"players", false, asDevice},
    };
    for (const Case& c : cases) {
        TStreamProfile p;
        p.AudioSource = c.Word;
        p.TestTone = c.TestTone;
        EXPECT_EQ(p.Source(), c.Want) << '"' << c.Word << '"' << c.TestTone;
    }
}

// ---------------------------------------------------------------------------
// Reading

TEST(ProfileLoad, MissingFileKeepsValuesAndCreatesNothing) {
    TTempDir dir;
    std::string path = dir.File("none.ini");
    TStreamProfile p;
    // These are the values of a new profile, which later cases such as Port=80x and FadeSec=abc
    // fall back to.
    p.LoadFromIni(path);
    EXPECT_EQ(p.ServerType, stShoutcast2);
    EXPECT_EQ(p.Host, "");
    EXPECT_EQ(p.Port, 8000);
    EXPECT_EQ(p.Username, "source");
    EXPECT_EQ(p.Mount, "/");
    EXPECT_EQ(p.StreamID, 1);
    EXPECT_TRUE(p.IsPublic);
    EXPECT_EQ(p.Codec, acAAC);
    EXPECT_EQ(p.Bitrate, 128);
    EXPECT_EQ(p.SampleRate, 48000);
    EXPECT_EQ(p.Channels, 2);
    EXPECT_EQ(p.AudioSource, "device");
    EXPECT_EQ(p.FadeSec, 2);
    EXPECT_EQ(p.Language, "pt-BR");
    EXPECT_TRUE(p.MinimizeToTray);
    EXPECT_TRUE(p.Reconnect);
    EXPECT_EQ(p.FfmpegPath, "ffmpeg");

    // Values changed in memory stay as they are.
    p.Host = "radio.example";
    p.Codec = acMP3;
    p.LoadFromIni(path);
    EXPECT_EQ(p.Host, "radio.example");
    EXPECT_EQ(p.Codec, acMP3);
    // Loading alone never creates the file.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ProfileLoad, MissingKeysKeepCurrentValuesExceptTypeAndCodec) {
    TTempDir dir;
    WriteFileText(dir.File("p.ini"), "[Server]\nHost=a.b\n");
    TStreamProfile p;
    p.ServerType = stIcecast1;
    p.Codec = acAAC;
    p.Port = 1234;
    p.StationName = "Mine";
    p.FadeSec = 5;
    // Only Host is in the file. Port, StationName and FadeSec keep the values set above, while
    // ServerType and Codec are reset even though they are absent. A missing Type gives Shoutcast2,
    // whereas an empty Type value gives Icecast2, as the next test shows.
    p.LoadFromIni(dir.File("p.ini"));
    EXPECT_EQ(p.ServerType, stShoutcast2); // no Type key
    EXPECT_EQ(p.Codec, acMP3);             // no Codec key
    EXPECT_EQ(p.Host, "a.b");
    EXPECT_EQ(p.Port, 1234);
    EXPECT_EQ(p.StationName, "Mine");
    EXPECT_EQ(p.FadeSec, 5);
    EXPECT_TRUE(p.SendNowPlaying) << "a profile from before the option sends titles";
}

TEST(ProfileLoad, EmptyTypeAndCodecValues) {
    TStreamProfile p = LoadText("[Server]\nType=\n[Audio]\nCodec=\n");
    // An empty value goes through the same text parse as any other, so Type= gives Icecast2 and
    // Codec= gives MP3; blanks around a value are dropped before parsing.
    EXPECT_EQ(p.ServerType, stIcecast2);
    EXPECT_EQ(p.Codec, acMP3);
    p = LoadText("[Server]\nType= ShoutcastV1 \n[Audio]\nCodec=he-aac\n");
    EXPECT_EQ(p.ServerType, stShoutcast1);
    EXPECT_EQ(p.Codec, acAAC);
}

TEST(ProfileLoad, BooleanForms) {
    struct Case {
        const char* Line; // Server/Public
        bool Current;
        bool Want;
    };
    // The value is read as a leading integer: "10" and "1abc" give true, while "true" and "yes"
    // have no leading digits and give false. An empty or blank value and a missing key both keep
    // the current value. Blanks around the key name and the value are dropped.
    const Case cases[] = {
        {"Public=1", false, true}, {"Public=10", false, true},   {"Public=1abc", false, true},
        {"Public=0", true, false}, {"Public=true", true, false}, {"Public=yes", true, false},
        {"Public=", true, true},   {"Public=", false, false},    {"Public=   ", false, false},
        {"", true, true},          {"", false, false},           {"Public = 1 ", false, true},
    };
    for (const Case& c : cases) {
        TTempDir dir;
        WriteFileText(dir.File("p.ini"), std::string("[Server]\n") + c.Line + "\n");
        TStreamProfile p;
        p.IsPublic = c.Current;
        p.LoadFromIni(dir.File("p.ini"));
        EXPECT_EQ(p.IsPublic, c.Want) << '"' << c.Line << "\" current " << c.Current;
    }
}

TEST(ProfileLoad, IntegersAndClamps) {
    struct Case {
        const char* Line; // in [App] or [Audio]
        // A pointer to the int32_t member each case checks, read through p.*c.Field below.
        int32_t TStreamProfile::*Field;
        int32_t Want;
    };
    // FadeSec is held to 0..8 and JingleIntervalMin to 0..180, and JingleEveryTracks has a top of
    // 100. Text that is not an integer keeps the new-profile value, which is 2 for FadeSec.
    const Case cases[] = {
        {"[App]\nFadeSec=12", &TStreamProfile::FadeSec, 8},
        {"[App]\nFadeSec=-3", &TStreamProfile::FadeSec, 0},
        {"[App]\nFadeSec=8", &TStreamProfile::FadeSec, 8},
        {"[App]\nFadeSec=0", &TStreamProfile::FadeSec, 0},
        {"[App]\nFadeSec=abc", &TStreamProfile::FadeSec, 2},
        {"[App]\nJingleIntervalMin=500", &TStreamProfile::JingleIntervalMin, 180},
        {"[App]\nJingleIntervalMin=-1", &TStreamProfile::JingleIntervalMin, 0},
        {"[App]\nJingleIntervalMin=180", &TStreamProfile::JingleIntervalMin, 180},
        {"[App]\nJingleEveryTracks=101", &TStreamProfile::JingleEveryTracks, 100},
        {"[App]\nJingleEveryTracks=7", &TStreamProfile::JingleEveryTracks, 7},
        // Not clamped: taken as read; non-integers give the current value.
        {"[Server]\nPort=-5", &TStreamProfile::Port, -5},
        {"[Server]\nPort=99999", &TStreamProfile::Port, 99999},
        {"[Server]\nPort=80x", &TStreamProfile::Port, 8000},
        {"[Server]\nPort=", &TStreamProfile::Port, 8000},
        {"[Server]\nPort=99999999999", &TStreamProfile::Port, 8000},
        {"[Server]\nStreamID=0", &TStreamProfile::StreamID, 0},
        {"[Audio]\nBitrate=+320", &TStreamProfile::Bitrate, 320},
        {"[Audio]\nSampleRate=1.5", &TStreamProfile::SampleRate, 48000},
        {"[Audio]\nChannels=9", &TStreamProfile::Channels, 9},
    };
    // The Port cases show the integer rules. A leading "+" is accepted, but trailing letters, an
    // empty value, a fraction and 99999999999 are all rejected and leave 8000; the last exceeds
    // the int32_t maximum of 2147483647.
    for (const Case& c : cases) {
        TStreamProfile p = LoadText(std::string(c.Line) + "\n");
        EXPECT_EQ(p.*c.Field, c.Want) << c.Line;
    }
}

TEST(ProfileLoad, AudioSourceAndTestTone) {
    struct Case {
        const char* Text;
        const char* WantSource;
        bool WantTone;
    };
    // The source word is stored trimmed and in lower case, and an empty word becomes "device".
    // TestTone=1 forces the word to "test", but the word test does not turn the tone on.
    const Case cases[] = {
        {"[App]\nAudioSource=  Player  \n", "player", false},
        {"[App]\nAudioSource=\n", "device", false},
        {"[App]\nAudioSource=DEVICE\n", "device", false},
        {"[App]\nAudioSource=test\n[Audio]\nTestTone=0\n", "test", false},
        {"[App]\nAudioSource=player\n[Audio]\nTestTone=1\n", "test", true},
        {"[Audio]\nTestTone=1\n", "test", true},
        {"[App]\nAudioSource=Radio\n", "radio", false}, // unknown words are kept
    };
    for (const Case& c : cases) {
        TStreamProfile p = LoadText(c.Text);
        EXPECT_EQ(p.AudioSource, c.WantSource) << c.Text;
        EXPECT_EQ(p.TestTone, c.WantTone) << c.Text;
    }
}

TEST(ProfileLoad, LanguageAndTexts) {
    struct Case {
        const char* Text;
        const char* WantLanguage;
    };
    // An empty or missing Language gives pt-BR; any other value is kept.
    const Case cases[] = {{"[App]\nLanguage=\n", "pt-BR"},
                          {"[App]\nLanguage=fr\n", "fr"},
                          {"[App]\nLanguage=en\n", "en"},
                          {"[App]\n", "pt-BR"}};
    for (const Case& c : cases)
        EXPECT_EQ(LoadText(c.Text).Language, c.WantLanguage) << c.Text;

    // Empty text values are kept empty; surrounding blanks of values are dropped.
    TStreamProfile p = LoadText("[Station]\nName=\nGenre =  Rock  \n[App]\nJingleAutoSlots=\t1,2 \n");
    EXPECT_EQ(p.StationName, "");
    EXPECT_EQ(p.Genre, "Rock");
    EXPECT_EQ(p.JingleAutoSlots, "1,2");
}

TEST(ProfileLoad, ReaderForms) {
    // CR LF, comments, letter case of names, blanks around names, a key outside
    // any section, the first of a repeated key, a byte-order mark.
    const std::string text = "\xEF\xBB\xBF"
                             "Host=outside\r\n"
                             "; comment\r\n"
                             "# Host=commented\r\n"
                             "[ server ]\r\n"
                             ";Host=commented too\r\n"
                             "  HOST  =  radio.example  \r\n"
                             "Host=second\r\n"
                             "Password=a=b;c#d\r\n"
                             "[Other]\r\n"
                             "Mount=/not-this\r\n";
    TStreamProfile p = LoadText(text);
    EXPECT_EQ(p.Host, "radio.example");
    EXPECT_EQ(p.Password, "a=b;c#d");
    // Mount keeps its default "/" because its only line sits in another section.
    EXPECT_EQ(p.Mount, "/");
}

// ---------------------------------------------------------------------------
// Writing

namespace {
// Sets every field that ExpectSame compares to a value a new profile does not have. The password
// holds =, ; and #, and the ffmpeg path holds a blank, to show that values are stored as given.
TStreamProfile Everything() {
    TStreamProfile p;
    p.ServerType = stIcecast1;
    p.Host = "stream.example.org";
    p.Port = 8010;
    p.Username = "dj";
    p.Password = "s3cr=t;#x";
    p.Mount = "/live.mp3";
    p.StreamID = 3;
    p.IsPublic = false;
    p.StationName = "Rádio Ação";
    p.Description = "Ao vivo, 24h";
    p.Genre = "Samba";
    p.Website = "https://example.org/?a=1&b=2";
    p.SendNowPlaying = false;
    p.AudioDevice = "alsa_input.pci-0000_00_1f.3.analog-stereo";
    p.Bitrate = 64;
    p.SampleRate = 44100;
    p.Channels = 1;
    p.Codec = acMP3;
    p.FfmpegPath = "/opt/ff mpeg/bin/ffmpeg";
    p.Reconnect = false;
    p.TestTone = false;
    p.Language = "es";
    p.StartWithWindows = true;
    p.StartMinimized = true;
    p.MinimizeToTray = false;
    p.AutoStartStream = true;
    p.AudioSource = "player";
    p.FadeSec = 7;
    p.JingleIntervalMin = 15;
    p.JingleEveryTracks = 4;
    p.JingleAutoSlots = "1,3,5";
    return p;
}

// Compares field by field so a failure names the field. The options tested in
// OptionsAreWrittenOnceSet are not among them.
void ExpectSame(const TStreamProfile& a, const TStreamProfile& b) {
    EXPECT_EQ(a.ServerType, b.ServerType);
    EXPECT_EQ(a.Host, b.Host);
    EXPECT_EQ(a.Port, b.Port);
    EXPECT_EQ(a.Username, b.Username);
    EXPECT_EQ(a.Password, b.Password);
    EXPECT_EQ(a.Mount, b.Mount);
    EXPECT_EQ(a.StreamID, b.StreamID);
    EXPECT_EQ(a.IsPublic, b.IsPublic);
    EXPECT_EQ(a.StationName, b.StationName);
    EXPECT_EQ(a.Description, b.Description);
    EXPECT_EQ(a.Genre, b.Genre);
    EXPECT_EQ(a.Website, b.Website);
    EXPECT_EQ(a.SendNowPlaying, b.SendNowPlaying);
    EXPECT_EQ(a.AudioDevice, b.AudioDevice);
    EXPECT_EQ(a.Bitrate, b.Bitrate);
    EXPECT_EQ(a.SampleRate, b.SampleRate);
    EXPECT_EQ(a.Channels, b.Channels);
    EXPECT_EQ(a.Codec, b.Codec);
    EXPECT_EQ(a.FfmpegPath, b.FfmpegPath);
    EXPECT_EQ(a.Reconnect, b.Reconnect);
    EXPECT_EQ(a.TestTone, b.TestTone);
    EXPECT_EQ(a.Language, b.Language);
    EXPECT_EQ(a.StartWithWindows, b.StartWithWindows);
    EXPECT_EQ(a.StartMinimized, b.StartMinimized);
    EXPECT_EQ(a.MinimizeToTray, b.MinimizeToTray);
    EXPECT_EQ(a.AutoStartStream, b.AutoStartStream);
    EXPECT_EQ(a.AudioSource, b.AudioSource);
    EXPECT_EQ(a.FadeSec, b.FadeSec);
    EXPECT_EQ(a.JingleIntervalMin, b.JingleIntervalMin);
    EXPECT_EQ(a.JingleEveryTracks, b.JingleEveryTracks);
    EXPECT_EQ(a.JingleAutoSlots, b.JingleAutoSlots);
}
} // namespace

TEST(ProfileSave, RoundTripsEveryField) {
    TTempDir dir;
    const TStreamProfile saved = Everything();
    saved.SaveToIni(dir.File("p.ini"));
    TStreamProfile loaded; // starts from the defaults, which differ from every saved value
    loaded.LoadFromIni(dir.File("p.ini"));
    ExpectSame(loaded, saved);

    // And the defaults of a new profile (AAC, Shoutcast2) survive too.
    TStreamProfile fresh;
    fresh.SaveToIni(dir.File("q.ini"));
    TStreamProfile back = Everything();
    back.LoadFromIni(dir.File("q.ini"));
    ExpectSame(back, fresh);
}

TEST(ProfileSave, FreshFileHasTableOrder) {
    TTempDir dir;
    TStreamProfile p = Everything();
    p.SaveToIni(dir.File("p.ini"));
    const std::string text = ReadFileText(dir.File("p.ini"));
    EXPECT_EQ(text.find('\r'), std::string::npos) << "new files use LF line ends";
    std::vector<std::string> names;
    for (const std::string& l : Lines(text)) {
        if (l.empty()) continue;
        // Each line contributes either its whole section header or the key before '='.
        names.push_back(l[0] == '[' ? l : l.substr(0, l.find('=')));
    }
    // clang-format off
    const std::vector<std::string> want = {
        "[Server]", "Type", "Host", "Port", "Username", "Password", "Mount", "StreamID", "Public",
        "[Station]", "Name", "Description", "Genre", "Website", "SendNowPlaying",
        "[Audio]", "Device", "CueOutput", "Bitrate", "SampleRate", "Channels", "Codec", "TestTone",
        "[App]", "FFmpegPath", "Reconnect", "Language", "StartWithWindows", "StartMinimized",
        "MinimizeToTray", "AutoStartStream", "AudioSource", "FadeSec", "JingleIntervalMin",
        "JingleEveryTracks", "JingleAutoSlots"};
    // clang-format on
    EXPECT_EQ(names, want);
    // Value forms.
    EXPECT_NE(text.find("Type=Icecast1\n"), std::string::npos);
    // Booleans are written as 0 and 1, and the type and codec by their text forms.
    EXPECT_NE(text.find("Public=0\n"), std::string::npos);
    EXPECT_NE(text.find("SendNowPlaying=0\n"), std::string::npos);
    EXPECT_NE(text.find("StartWithWindows=1\n"), std::string::npos);
    EXPECT_NE(text.find("Codec=MP3\n"), std::string::npos);
    EXPECT_NE(text.find("Port=8010\n"), std::string::npos);
}

// Options beyond the basic profile leave a file alone while they are off;
// once set they are stored, and turning them off again is stored too.
TEST(ProfileSave, OptionsAreWrittenOnceSet) {
    TTempDir dir;
    const std::string file = dir.File("p.ini");
    TStreamProfile p = Everything();
    p.SaveToIni(file);
    // A file written with these options off has none of their keys at all.
    const std::string off = ReadFileText(file);
    for (const char* key : {"TitleUtf8=", "Tls=", "TlsFingerprint=", "OnAirCore="})
        EXPECT_EQ(off.find(key), std::string::npos) << key;

    p.TitleUtf8 = true;
    p.Tls = true;
    p.TlsFingerprint = "ab:cd";
    p.OnAirCore = true;
    p.SaveToIni(file);
    TStreamProfile back;
    back.LoadFromIni(file);
    EXPECT_TRUE(back.TitleUtf8);
    EXPECT_TRUE(back.Tls);
    EXPECT_EQ(back.TlsFingerprint, "ab:cd");
    EXPECT_TRUE(back.OnAirCore);

    // Once a key is in the file, turning its option off writes 0 instead of removing the key.
    p.TitleUtf8 = false;
    p.Tls = false;
    p.TlsFingerprint = "";
    p.OnAirCore = false;
    p.SaveToIni(file);
    const std::string text = ReadFileText(file);
    EXPECT_NE(text.find("TitleUtf8=0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Tls=0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("OnAirCore=0\n"), std::string::npos) << text;
    back.LoadFromIni(file);
    EXPECT_FALSE(back.TitleUtf8);
    EXPECT_FALSE(back.Tls);
    EXPECT_EQ(back.TlsFingerprint, "");
    EXPECT_FALSE(back.OnAirCore);
}

TEST(ProfileSave, UpdatesInPlaceKeepingForeignContent) {
    TTempDir dir;
    // Mixed content: a comment before any section, a key the profile does not know, a foreign
    // section, and a lower-case [app] that must match App.
    const std::string before = "; station profile\r\n"
                               "[Server]\r\n"
                               "# where we stream\r\n"
                               "Host = old.example\r\n"
                               "Extra=keep me\r\n"
                               "\r\n"
                               "[Custom]\r\n"
                               "Foo=bar\r\n"
                               "\r\n"
                               "[app]\r\n"
                               "FadeSec=1\r\n"
                               "Unknown=x\r\n";
    WriteFileText(dir.File("p.ini"), before);
    TStreamProfile p = Everything();
    p.SaveToIni(dir.File("p.ini"));
    const std::string after = ReadFileText(dir.File("p.ini"));

    // Every line ends in CR LF as before.
    for (size_t i = after.find('\n'); i != std::string::npos; i = after.find('\n', i + 1))
        ASSERT_TRUE(i > 0 && after[i - 1] == '\r') << "bare LF at " << i << ":\n" << after;

    // CRs are stripped after the line-end check, so lines compare as plain text.
    std::vector<std::string> lines = Lines(after);
    for (std::string& l : lines)
        if (!l.empty() && l.back() == '\r') l.pop_back();
    // Index of the first line equal to L, or -1 when there is none.
    auto at = [&](const std::string& L) {
        auto it = std::find(lines.begin(), lines.end(), L);
        return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
    };
    // Foreign lines and comments stay where they were, the known key keeps its spelling.
    EXPECT_EQ(at("; station profile"), 0);
    EXPECT_EQ(at("[Server]"), 1);
    EXPECT_EQ(at("# where we stream"), 2);
    EXPECT_EQ(at("Host = stream.example.org"), 3);
    EXPECT_EQ(at("Extra=keep me"), 4);
    // Missing Server keys follow the section's last line, in table order, before the blank line.
    EXPECT_EQ(at("Type=Icecast1"), 5);
    EXPECT_EQ(at("Port=8010"), 6);
    EXPECT_EQ(at("Public=0"), 11);
    EXPECT_EQ(lines[12], "");
    EXPECT_EQ(at("[Custom]"), 13);
    EXPECT_EQ(at("Foo=bar"), 14);
    // [app] keeps its spelling and FadeSec is updated where it stood. App's missing keys start
    // right after Unknown, at 19.
    EXPECT_EQ(at("[app]"), 16);
    EXPECT_EQ(at("FadeSec=7"), 17);
    EXPECT_EQ(at("Unknown=x"), 18);
    EXPECT_EQ(at("FFmpegPath=/opt/ff mpeg/bin/ffmpeg"), 19);
    // Missing sections are added at the end, in table order.
    EXPECT_GT(at("[Station]"), at("JingleAutoSlots=1,3,5"));
    EXPECT_GT(at("[Audio]"), at("[Station]"));
    // The old Host line was rewritten, not left beside the new one.
    EXPECT_EQ(at("Host=old.example"), -1);

    TStreamProfile back;
    back.LoadFromIni(dir.File("p.ini"));
    ExpectSame(back, p);

    // A second save with the same values changes nothing.
    p.SaveToIni(dir.File("p.ini"));
    EXPECT_EQ(ReadFileText(dir.File("p.ini")), after);
}

// Texts with blanks of their own: saving again and again writes the same
// line (the blanks used to add up, one more at every save).
TEST(ProfileSave, LeadingBlanksDoNotGrow) {
    TTempDir dir;
    const std::string path = dir.File("p.ini");
    // The file starts with a Name of its own, read back trimmed, before the profile sets names
    // beginning with a blank and a tab.
    WriteFileText(path, "[Station]\nName= styled\n");
    TStreamProfile p;
    p.LoadFromIni(path);
    p.StationName = "  Radio Dois";
    p.Description = "\tTab";
    p.SaveToIni(path);
    const std::string first = ReadFileText(path);
    // Fifty more saves must each produce the same text as the first.
    for (int i = 0; i < 50; ++i)
        p.SaveToIni(path);
    EXPECT_EQ(ReadFileText(path), first);
    // What was read is written back unchanged.
    TStreamProfile back;
    back.LoadFromIni(path);
    back.SaveToIni(path);
    EXPECT_EQ(ReadFileText(path), first);
    // Leading blanks of a value are dropped on read, so the name loads as "Radio Dois".
    EXPECT_EQ(back.StationName, "Radio Dois");
}

// Lines ending in CR alone are lines (the whole file was read as one line,
// every value ignored and the next save wrote defaults below it).
TEST(ProfileLoad, LinesEndingInCarriageReturn) {
    TTempDir dir;
    const std::string path = dir.File("p.ini");
    // Only CR separates lines; the file has no LF at all.
    WriteFileText(path, "[Server]\rHost=cr.example\rPort=8123\r[Station]\rName=Radio CR\r");
    TStreamProfile p;
    p.LoadFromIni(path);
    EXPECT_EQ(p.Host, "cr.example");
    EXPECT_EQ(p.Port, 8123);
    EXPECT_EQ(p.StationName, "Radio CR");
    p.Port = 8124;
    p.SaveToIni(path);
    const std::string after = ReadFileText(path);
    EXPECT_EQ(after.find('\n'), std::string::npos) << after; // the file keeps its line end
    EXPECT_NE(after.find("\rPort=8124\r"), std::string::npos) << after;
    // Four brackets: the two sections already there, each updated once, plus [Audio] and [App]
    // added by the save.
    EXPECT_EQ(std::count(after.begin(), after.end(), '['), 4) << after; // each section once
    TStreamProfile back;
    back.LoadFromIni(path);
    EXPECT_EQ(back.Port, 8124);
    EXPECT_EQ(back.Host, "cr.example");
}

TEST(ProfileSave, LineBreaksInTextsCannotAddKeys) {
    TTempDir dir;
    TStreamProfile p;
    // Without the line-break handling, this name would form a section header and an FFmpegPath key
    // of its own.
    p.StationName = "Radio\n[App]\nFFmpegPath=/tmp/evil";
    p.Description = "one\r\ntwo";
    p.SaveToIni(dir.File("p.ini"));
    TStreamProfile back;
    back.LoadFromIni(dir.File("p.ini"));
    EXPECT_EQ(back.FfmpegPath, "ffmpeg");
    // Each CR and each LF becomes a space, so CR LF gives two spaces, as in "one  two", and the
    // whole text stays one value.
    EXPECT_EQ(back.StationName, "Radio [App] FFmpegPath=/tmp/evil");
    EXPECT_EQ(back.Description, "one  two");
}

TEST(ProfileSave, OwnerOnlyMode) {
    TTempDir dir;
    std::string path = dir.File("p.ini");
    // With umask 0 nothing masks the new file's bits, so 0600 must come from the save itself; the
    // old mask is restored right after.
    mode_t old = umask(0);
    TStreamProfile p;
    p.Password = "hackme";
    p.SaveToIni(path);
    umask(old);
    EXPECT_EQ(FileMode(path), 0600u);

    // An existing file readable by others is tightened.
    WriteFileText(path, "[Server]\nPassword=x\n");
    chmod(path.c_str(), 0644);
    p.SaveToIni(path);
    EXPECT_EQ(FileMode(path), 0600u);
    // Nothing is left beside it.
    int count = 0;
    // Only p.ini may be in the folder, so no temporary file is left beside it.
    for (auto& e : std::filesystem::directory_iterator(dir.Path())) {
        (void)e;
        ++count;
    }
    EXPECT_EQ(count, 1);
}

// A link in place of the profile is never followed: loading sets it aside,
// saving replaces the link itself, and the file it pointed at stays as it was.
TEST(ProfileSave, ALinkInPlaceOfTheProfileIsReplacedNeverItsTarget) {
    TTempDir dir;
    std::filesystem::create_directory(dir.File("real"));
    std::string real = dir.File("real/p.ini");
    WriteFileText(real, "[Server]\nHost=x\n");
    std::filesystem::create_symlink(real, dir.File("p.ini"));
    TStreamProfile p;
    p.Host = "y";
    p.SaveToIni(dir.File("p.ini"));
    // The save put a regular file where the link was.
    EXPECT_FALSE(std::filesystem::is_symlink(dir.File("p.ini")));
    EXPECT_EQ(ReadFileText(real), "[Server]\nHost=x\n");
    TStreamProfile back;
    back.LoadFromIni(dir.File("p.ini"));
    EXPECT_EQ(back.Host, "y");

    std::filesystem::remove(dir.File("p.ini"));
    std::filesystem::create_symlink(real, dir.File("p.ini"));
    TStreamProfile linked;
    // Loading through a link throws runtime_error and reads nothing. symlink_status inspects the
    // link itself, so exists is false only when no link remains at that path.
    EXPECT_THROW(linked.LoadFromIni(dir.File("p.ini")), std::runtime_error);
    EXPECT_EQ(linked.Host, TStreamProfile().Host) << "nothing read through the link";
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.File("p.ini"))));
    EXPECT_EQ(ReadFileText(real), "[Server]\nHost=x\n");
}

TEST(ProfileSave, UnwritableTargetThrowsAndLeavesNothing) {
    TTempDir dir;
    WriteFileText(dir.File("plain"), "x");
    std::filesystem::create_directory(dir.File("folder.ini"));
    // The targets are a missing parent folder, a parent that is a plain file, and a target that is
    // itself a folder. Each save must throw runtime_error with the path in its message.
    const std::string targets[] = {dir.File("missing/p.ini"), dir.File("plain/p.ini"),
                                   dir.File("folder.ini")};
    TStreamProfile p;
    for (const std::string& t : targets) {
        try {
            p.SaveToIni(t);
            ADD_FAILURE() << "no error for " << t;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(t), std::string::npos) << e.what();
        }
    }
    std::vector<std::string> left;
    for (auto& e : std::filesystem::directory_iterator(dir.Path()))
        left.push_back(e.path().filename().string());
    // Sorted because directory order is unspecified; only the two entries the test made may
    // remain.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"folder.ini", "plain"}));
}

// ---------------------------------------------------------------------------
// The shared instance

TEST(StreamConfig, LoadSaveAndDefaultPaths) {
    TTempDir dir;
    TStreamConfig cfg;
    // Update hands the held profile to the callback for changes, and Get returns it for reading.
    cfg.Update([](TStreamProfile& P) {
        P.Host = "h.example";
        P.Password = "pw";
    });
    cfg.SaveToIni(dir.File("p.ini"));
    TStreamConfig other;
    other.LoadFromIni(dir.File("p.ini"));
    EXPECT_EQ(other.Get().Host, "h.example");
    EXPECT_EQ(other.Get().Password, "pw");

    // SetDataFolder changes where the default paths point for the rest of the test program. Both
    // names are appended directly, since dir.Path() ends in a separator.
    SetDataFolder(dir.Path());
    EXPECT_EQ(TStreamConfig::DefaultIniPath(), dir.Path() + "ridizidaze.ini");
    EXPECT_EQ(TStreamConfig::DefaultLogPath(), dir.Path() + "ridizidaze-log.txt");
}
