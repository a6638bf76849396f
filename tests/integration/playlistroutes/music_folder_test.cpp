// A music folder as operators really have it, added through the routes of the
// running program: the order a file manager shows, tags of every format,
// broken files with their state, names with a line feed or bytes that are not
// UTF-8 (also in the cue, effects and cart-wall routes), a named playlist
// that comes back after a restart, and request bodies written as any JSON
// writer writes them.
#include "../routes/routes_fixture.h"
#include "base/utext.h"
#include "support/audio.h"
#include "support/listener.h"
#include "support/procs.h"
#include "support/pulse.h"

#include <filesystem>
#include <functional>

namespace fs = std::filesystem;

namespace {

// Test fixture that writes audio files with the ffmpeg found on PATH into the temporary Music
// folder and reads the running program's JSON routes through Get, Post, ExpectJson, StartProgram
// and Data from RoutesTest.
class MusicFolder : public RoutesTest {
  protected:
    TTempDir Music;

    // The quiet options go before the caller's arguments. The ASSERT in this void helper returns
    // only from the helper, not from the test, but the failure is still recorded along with the
    // tool's output.
    static void Ffmpeg(const std::vector<std::string>& Args) {
        std::vector<std::string> All{"-hide_banner", "-nostdin", "-loglevel", "error"};
        All.insert(All.end(), Args.begin(), Args.end());
        std::string Out;
        ASSERT_EQ(RunToEnd("ffmpeg", All, &Out), 0) << Out;
    }
    // Seconds of a tone at Hz in Path, with extra output arguments.
    static void Tone(const std::string& Path, int Hz, double Seconds,
                     const std::vector<std::string>& Extra = {}) {
        // Extra goes after -t and before "-y Path", so it acts as output options. For example,
        // Tone(P, 1000, 6, {"-c:a", "libmp3lame"}) runs -f lavfi -i
        // sine=frequency=1000:sample_rate=44100 -t 6.000000 -c:a libmp3lame -y P, since
        // std::to_string writes six decimals.
        std::vector<std::string> A{"-f", "lavfi",
                                   "-i", "sine=frequency=" + std::to_string(Hz) + ":sample_rate=44100",
                                   "-t", std::to_string(Seconds)};
        A.insert(A.end(), Extra.begin(), Extra.end());
        A.insert(A.end(), {"-y", Path});
        Ffmpeg(A);
    }
    // Produces the text that NameToText gives for S as a JSON string literal, with quotes and
    // escapes, so a name with a line feed can be dropped straight into a request body.
    static std::string Quote(const std::string& S) { return nlohmann::json(NameToText(S)).dump(); }

    // Requires a 200 reply with the CUtf8 type. The parse throws on a malformed body, so the test
    // fails on the exception.
    nlohmann::json Doc(const std::string& Path) {
        const THttpReply R = Get(Path);
        ExpectJson(R, 200, CUtf8, Path);
        return nlohmann::json::parse(R.Body);
    }
    // Parses without exceptions, so a body that is not JSON becomes a discarded value instead of
    // throwing. Type is the content type the route is expected to answer with.
    nlohmann::json PostDoc(const std::string& Path, const std::string& Body,
                           const std::string& Type = CUtf8) {
        const THttpReply R = Post(Path, Body);
        ExpectJson(R, 200, Type, Path + " " + Body);
        return nlohmann::json::parse(R.Body, nullptr, false);
    }
    // Waits until no item of the playlist waits for its measurement.
    nlohmann::json Settled() {
        // Declared outside the lambda so that the last document read can be printed on timeout and
        // returned to the caller.
        nlohmann::json Pl;
        EXPECT_TRUE(WaitUntil(
            [&] {
                Pl = Doc("/api/playlist");
                // A "pending" item has not yet been reached by the background measuring, so the
                // wait goes on, for up to 90 s.
                for (const auto& I : Pl["items"])
                    if (I["state"] == "pending") return false;
                return true;
            },
            90000))
            << Pl.dump(1);
        return Pl;
    }
};

// Adds a whole folder tree through the routes, then checks order, tags, states, totals, the file
// browser, odd names in the cue, effects and cart-wall routes, and a named playlist across a
// restart.
TEST_F(MusicFolder, OrderTagsStatesNamesAndANamedPlaylistAfterARestart) {
    // Numbered MP3s in every spelling, a sub-folder among them, tagged
    // FLAC/Ogg/Opus, and broken files.
    const std::string Root = Music.File("Coletanea");
    // "CD 2" and "cd 10" differ in case and in the number of digits. In the expected order, 2
    // comes before 10 and the case of the letters does not decide the order.
    fs::create_directories(Root + "/CD 2");
    fs::create_directories(Root + "/cd 10");
    // These numbers are zero-padded, unpadded, and placed in names that differ only in the case of
    // "Faixa".
    for (const char* N : {"10 dez.mp3", "2 dois.mp3", "01 um.mp3", "Faixa 3.mp3", "faixa 20.mp3"})
        Tone(Root + "/" + N, 440, 1, {"-c:a", "libmp3lame", "-b:a", "64k"});
    Tone(Root + "/CD 2/a.mp3", 440, 1, {"-c:a", "libmp3lame", "-b:a", "64k"});
    Tone(Root + "/cd 10/b.mp3", 440, 1, {"-c:a", "libmp3lame", "-b:a", "64k"});
    Tone(Root + "/m.flac", 440, 1, {"-metadata", "TITLE=Titulo FLAC", "-metadata", "ARTIST=Artista FLAC"});
    Tone(Root + "/n.ogg", 440, 1,
         {"-c:a", "libvorbis", "-metadata:s:a:0", "title=Título Ogg", "-metadata:s:a:0",
          "artist=Artista Ogg"});
    Tone(Root + "/o.opus", 440, 1,
         {"-c:a", "libopus", "-metadata:s:a:0", "title=Titulo Opus", "-metadata:s:a:0",
          "artist=Artista Opus"});
    // Written empty. It becomes item 10 of the expected order, whose problem is checked below as
    // "arquivo vazio".
    WriteFileText(Root + "/p vazio.mp3", "");
    WriteFileText(Root + "/q texto.mp3", "Isto nao e audio.\nSo texto renomeado.\n");
    // The first bytes of an MP3 without a header that tells its length.
    Tone(Music.File("whole.mp3"), 440, 3, {"-c:a", "libmp3lame", "-b:a", "128k", "-write_xing", "0"});
    WriteFileText(Root + "/r cortado.mp3", ReadFileText(Music.File("whole.mp3")).substr(0, 200));
    const std::string LineFeed = Root + "/s linha\nnova.mp3";
    // The lone byte \xE9 followed by '.' is not valid UTF-8.
    const std::string NotUtf8 = Root + "/t caf\xE9.mp3";
    Tone(LineFeed, 440, 1, {"-c:a", "libmp3lame", "-b:a", "64k"});
    // This is the only 1000 Hz tone and the only 6 s file. The capture of the cue and the duration
    // check (6 instead of 1) both rely on that.
    Tone(NotUtf8, 1000, 6, {"-c:a", "libmp3lame", "-b:a", "64k"});
    // Not audio and not added: of the 16 files written under Root, 15 are expected. whole.mp3 lies
    // outside Root.
    WriteFileText(Root + "/notas.txt", "");

    // The program under test plays into this server, and its sink is captured to hear the cue.
    TPulseServer Pulse("ridizidaze_files");
    StartProgram();
    EXPECT_EQ(PostDoc("/api/playlist/add", "{\"folder\": " + Quote(Root) + ", \"recursive\": true}")["added"],
              15);

    const std::vector<std::string> ExpectedNames{"01 um.mp3",     "2 dois.mp3",
                                                 "10 dez.mp3",    "CD 2/a.mp3",
                                                 "cd 10/b.mp3",   "Faixa 3.mp3",
                                                 "faixa 20.mp3",  "m.flac",
                                                 "n.ogg",         "o.opus",
                                                 "p vazio.mp3",   "q texto.mp3",
                                                 "r cortado.mp3", "s linha\nnova.mp3",
                                                 "t caf\xE9.mp3"};
    // Wait for the measurements to finish first, so that states and durations are final.
    nlohmann::json Pl = Settled();
    ASSERT_EQ(Pl["count"], 15) << Pl.dump(1);
    std::vector<std::string> Names;
    for (const auto& I : Pl["items"])
        Names.push_back(NameFromText(I["path"].get<std::string>()).substr(Root.size() + 1));
    EXPECT_EQ(Names, ExpectedNames);

    struct TWant {
        const char* Title;
        const char* Artist;
        const char* State;
    };
    const std::map<std::string, TWant> Want{
        {"m.flac", {"Titulo FLAC", "Artista FLAC", "measured"}},
        {"n.ogg", {"Título Ogg", "Artista Ogg", "measured"}},
        {"o.opus", {"Titulo Opus", "Artista Opus", "measured"}},
        {"p vazio.mp3", {"p vazio", "", "unplayable"}},
        {"q texto.mp3", {"q texto", "", "unplayable"}},
        {"r cortado.mp3", {"r cortado", "", "unplayable"}},
        {"s linha\nnova.mp3", {"s linha\nnova", "", "measured"}},
        {"10 dez.mp3", {"10 dez", "", "measured"}},
    };
    // Sum of the measured durations, which the playlist totals must match.
    double Known = 0;
    for (size_t I = 0; I < Names.size(); ++I) {
        const auto& Item = Pl["items"][I];
        SCOPED_TRACE(Names[I]);
        if (Item["state"] == "measured") {
            EXPECT_NEAR(Item["duration"].get<double>(), Names[I].find("caf") != std::string::npos ? 6 : 1,
                        0.1);
            Known += Item["duration"].get<double>();
        } else {
            EXPECT_EQ(Item["duration"], 0);
            EXPECT_FALSE(Item["problem"].get<std::string>().empty());
        }
        const auto W = Want.find(Names[I]);
        if (W == Want.end()) {
            EXPECT_EQ(Item["state"], "measured");
            continue;
        }
        EXPECT_EQ(Item["title"], W->second.Title);
        EXPECT_EQ(Item["artist"], W->second.Artist);
        EXPECT_EQ(Item["state"], W->second.State);
    }
    // Index 10 of ExpectedNames is "p vazio.mp3".
    EXPECT_EQ(Pl["items"][10]["problem"], "arquivo vazio");
    // The totals count what can be played, and nothing is left to estimate.
    EXPECT_EQ(Pl["durationKnown"], 12);
    // 12 measured plus 3 unplayable makes up all 15 items. With nothing pending, the estimate
    // equals the known total.
    EXPECT_EQ(Pl["unplayable"], 3);
    EXPECT_NEAR(Pl["totalDuration"].get<double>(), Known, 0.01);
    EXPECT_NEAR(Pl["totalDurationEst"].get<double>(), Known, 0.01);

    // The file browser lists the folder in the same order, folders first.
    const nlohmann::json Listed = Doc("/api/fs/list?path=" + UrlEncode(Root));
    // Unlike the playlist, where the files of sub-folders sit in path order, the browser puts the
    // two folders first.
    std::vector<std::string> ListedNames;
    for (const auto& I : Listed["items"])
        ListedNames.push_back(NameFromText(I["name"].get<std::string>()));
    EXPECT_EQ(ListedNames, (std::vector<std::string>{"CD 2", "cd 10", "01 um.mp3", "2 dois.mp3", "10 dez.mp3",
                                                     "Faixa 3.mp3", "faixa 20.mp3", "m.flac", "n.ogg",
                                                     "o.opus", "p vazio.mp3", "q texto.mp3", "r cortado.mp3",
                                                     "s linha\nnova.mp3", "t caf\xE9.mp3"}));

    // The name that is not UTF-8, as the documents write it, in the studio routes.
    const std::string Odd = Pl["items"][14]["path"];
    // Odd is the path text exactly as the playlist document gave it, put into the body between
    // plain quotes. The route must map that text back to the file whose bytes are NotUtf8.
    const nlohmann::json Cue = PostDoc("/api/cue/play", "{\"path\": \"" + Odd + "\"}");
    EXPECT_EQ(Cue["ok"], true) << Cue.dump();
    EXPECT_EQ(NameFromText(Cue["path"].get<std::string>()), NotUtf8);
    // Only the 1000 Hz file can produce this frequency, so hearing it shows that the right file is
    // playing.
    EXPECT_NEAR(DominantFrequency(CaptureSink(Pulse, 1.5), 8000), 1000, 15) << "the cue is heard";
    // These calls only check that the status routes still answer 200 with JSON while the cue has
    // the odd name.
    Doc("/api/player/status");
    Doc("/api/status"); // its log tail names the cue
    // The stop route answers with CPlain, so that type is what is expected.
    PostDoc("/api/cue/stop", "", CPlain);
    const nlohmann::json Pad = PostDoc("/api/effects/set", "{\"id\": \"fx1\", \"path\": \"" + Odd + "\"}");
    ASSERT_EQ(Pad["ok"], true) << Pad.dump();
    // The effects file must hold the raw bytes of the name, not its text form.
    EXPECT_NE(ReadFileText(Data.File("ridizidaze-effects.json")).find(NotUtf8), std::string::npos);
    const nlohmann::json Slot = PostDoc("/api/cartwall/set", "{\"id\": \"J1\", \"path\": \"" + Odd + "\"}");
    ASSERT_EQ(Slot["ok"], true) << Slot.dump();
    // The cart-wall file stores the slot as "J1=" followed by the raw path.
    EXPECT_NE(ReadFileText(Data.File("ridizidaze-cartwall.json")).find("J1=" + NotUtf8), std::string::npos);
    Doc("/api/effects");
    Doc("/api/cartwall");

    // A named playlist with its index comes back after a restart, and later
    // edits go to its file.
    PostDoc("/api/playlist/select", "{\n  \"index\": 13\n}", CPlain);
    const nlohmann::json Saved = PostDoc("/api/playlists/save", "{ \"name\": \"Manh\\u00e3\" }");
    ASSERT_EQ(Saved["ok"], true) << Saved.dump();
    // Kept so that, after the restart, edits can be shown to go to the named file and not to this
    // one.
    const std::string MainBefore = ReadFileText(Data.File("ridizidaze-playlist.json"));
    StopProgram();
    StartProgram();
    EXPECT_EQ(Doc("/api/playlists")["active"], "Manhã");
    const nlohmann::json Back = Settled();
    ASSERT_EQ(Back["count"], 15);
    // The index 13 selected before the save survives the restart.
    EXPECT_EQ(Back["index"], 13);
    for (size_t I = 0; I < 15; ++I) {
        EXPECT_EQ(Back["items"][I]["path"], Pl["items"][I]["path"]);
        EXPECT_EQ(Back["items"][I]["title"], Pl["items"][I]["title"]);
        EXPECT_EQ(Back["items"][I]["state"], Pl["items"][I]["state"]);
    }
    // Removing item 0 leaves 14 items and moves the current index from 13 to 12 in the named file.
    PostDoc("/api/playlist/remove", "{\"index\": 0}", CPlain);
    EXPECT_EQ(ReadFileText(Data.File("ridizidaze-playlist.json")), MainBefore)
        << "the main file is left alone";
    const nlohmann::json Named = nlohmann::json::parse(ReadFileText(Data.File("playlists/Manhã.json")));
    EXPECT_EQ(Named["items"].size(), 14u);
    EXPECT_EQ(Named["index"], 12);
    // The effect set before the restart is still listed.
    EXPECT_EQ(Doc("/api/effects").dump().find("fx1") != std::string::npos, true);
}

// Posts bodies in many JSON spellings, plus bodies that are not JSON, to each route and checks the
// status and the resulting state.
TEST_F(MusicFolder, RequestBodiesPerRoute) {
    const std::string Wav = Music.File("a.wav");
    Tone(Wav, 440, 1);
    Tone(Music.File("b.wav"), 440, 1);
    StartProgram();
    PostDoc("/api/playlist/add-many", "{\"paths\":[" + Quote(Wav) + "," + Quote(Music.File("b.wav")) + "]}");

    // Check reads the state after the request, including after a 400, to show that a rejected body
    // changed nothing.
    struct TCase {
        const char* Route;
        std::string Body;
        int Status;
        std::function<void()> Check; // the state afterwards
    };
    const auto Config = [&] { return Doc("/api/config"); };
    // Read before the cases so that the end of the test can show the first case really changed the
    // name.
    const std::string Station = Config()["stationName"];
    // The cases run in order, and each relies on the state the previous ones left. The third
    // expects the name set by the second, since a nested key and a string that looks like a key
    // must not set it.
    const std::vector<TCase> Cases{
        {"/api/config", R"({"stationName": "Com Espaco"})", 200,
         [&] { EXPECT_EQ(Config()["stationName"], "Com Espaco"); }},
        {"/api/config",
         "{\n  \"stationName\" : \"R\\u00e1dio \\\"X\\\" \\ud83c\\udfb5\",\n  \"port\": 8123\n}", 200,
         [&] {
             // The surrogate pair in the body must come out as the four-byte UTF-8 sequence
             // written here.
             EXPECT_EQ(Config()["stationName"], "Rádio \"X\" \xF0\x9F\x8E\xB5");
             EXPECT_EQ(Config()["port"], 8123);
         }},
        {"/api/config", R"({"extra":{"stationName":"Aninhado"},"genre":"\"stationName\":\"Dentro\""})", 200,
         [&] {
             EXPECT_EQ(Config()["stationName"], "Rádio \"X\" \xF0\x9F\x8E\xB5");
             EXPECT_EQ(Config()["genre"], "\"stationName\":\"Dentro\"");
         }},
        {"/api/config", "stationName=Nao JSON", 400,
         [&] { EXPECT_EQ(Config()["stationName"], "Rádio \"X\" \xF0\x9F\x8E\xB5"); }},
        {"/api/config", R"({"stationName":"sem fim)", 400, [] {}},
        {"/api/config", R"(["stationName","X"])", 400, [] {}},
        {"/api/settings", R"({ "language" : "en" })", 200,
         [&] { EXPECT_EQ(Doc("/api/settings")["language"], "en"); }},
        {"/api/playlist/select", "{\r\n\t\"index\": 1\r\n}", 200,
         [&] { EXPECT_EQ(Doc("/api/playlist")["index"], 1); }},
        {"/api/playlist/select", R"({"other":{"index":0}})", 200,
         [&] { EXPECT_EQ(Doc("/api/playlist")["index"], 0); }}, // no index: the first
        {"/api/playlist/move", R"({"index": 0, "dir": "down"})", 200,
         [&] { EXPECT_EQ(Doc("/api/playlist")["items"][0]["title"], "b"); }},
        {"/api/playlist/move", R"({"index": 1, "dir": "up", "x": "\"dir\":\"down\""})", 200,
         [&] { EXPECT_EQ(Doc("/api/playlist")["items"][0]["title"], "a"); }},
        {"/api/playlist/remove", "{index: 0}", 400, [&] { EXPECT_EQ(Doc("/api/playlist")["count"], 2); }},
        {"/api/player/volume", R"({ "volume" : 35 })", 200,
         [&] { EXPECT_EQ(Doc("/api/player/status")["volume"], 35); }},
        {"/api/playlists/save", R"({"name": "Tarde \u00e0 toa"})", 200,
         [&] { EXPECT_EQ(Doc("/api/playlists")["active"], "Tarde à toa"); }},
        {"/api/library/folder", R"({"path": )" + Quote(Music.Path()) + R"(, "nested": {"path": "/"}})", 200,
         [&] { EXPECT_EQ(Doc("/api/library")["folders"].size(), 1u); }},
        {"/api/cue/play", "nada", 400, [] {}},
        {"/api/playlist/clear", "", 200, [&] { EXPECT_EQ(Doc("/api/playlist")["count"], 0); }},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(std::string(C.Route) + " " + C.Body);
        const THttpReply R = Post(C.Route, C.Body);
        ASSERT_TRUE(R.Ok);
        EXPECT_EQ(R.Status, C.Status) << R.Body;
        const nlohmann::json A = nlohmann::json::parse(R.Body, nullptr, false);
        ASSERT_TRUE(A.is_object()) << R.Body;
        // A rejected body must answer with exactly two keys, ok set to false and a non-empty
        // error.
        if (C.Status == 400) {
            EXPECT_EQ(A["ok"], false);
            EXPECT_FALSE(A["error"].get<std::string>().empty());
            EXPECT_EQ(A.size(), 2u) << R.Body;
        } else {
            // A success reply may leave out ok. Only an explicit false fails.
            EXPECT_NE(A.value("ok", true), false) << R.Body;
        }
        C.Check();
    }
    // Shows that the first case really changed the station name.
    EXPECT_NE(Station, "Com Espaco");
}

} // namespace
