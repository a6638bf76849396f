// The playlist, library and file-system routes of the running program: exact
// documents and Content-Types, refusals, and edits that survive a restart.
#include "../routes/routes_fixture.h"
#include "base/utext.h"
#include "support/procs.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Exact body of /api/playlist when nothing is listed, compared byte for byte, so key order and
// spacing matter; the test checks for it at the first start and again after a clear and a restart.
const char* CEmptyPlaylist =
    "{\"index\":-1,\"count\":0,\"durationKnown\":0,\"totalDuration\":0,\"totalDurationEst\":0,"
    "\"unplayable\":0,\"items\":[]}";

// Adds a temporary media folder to the running-program fixture, plus helpers that make tones and
// check JSON replies; the program's own files live under Data.
class PlaylistRoutes : public RoutesTest {
  protected:
    // Music.Path() ends with a separator, which is why the tests strip its last character to get
    // the folder path the program reports.
    TTempDir Music;

    // Writes a 440 Hz sine of the given length with ffmpeg; an ASSERT inside a void helper leaves
    // only the helper on failure, so the calling test keeps running.
    void MakeTone(const std::string& Path, double Seconds) {
        ASSERT_EQ(RunToEnd("ffmpeg", {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                      "sine=frequency=440", "-t", std::to_string(Seconds), "-y", Path}),
                  0);
    }
    static std::string Quote(const std::string& S) { return nlohmann::json(S).dump(); }

    // Requires a 200 reply with the UTF-8 JSON type before parsing; parse throws on a malformed
    // body, which fails the test.
    nlohmann::json Doc(const std::string& Path) {
        const THttpReply R = Get(Path);
        ExpectJson(R, 200, CUtf8, Path);
        return nlohmann::json::parse(R.Body);
    }
    // POST with the expected Content-Type and answer.
    void Expect(const std::string& Path, const std::string& Body, const std::string& Type,
                const std::string& Answer) {
        const THttpReply R = Post(Path, Body);
        ExpectJson(R, 200, Type, Path + " " + Body);
        EXPECT_EQ(R.Body, Answer) << Path << " " << Body;
    }
    std::vector<std::string> Titles() {
        std::vector<std::string> T;
        for (const auto& I : Doc("/api/playlist")["items"])
            T.push_back(I["title"]);
        return T;
    }
};

// Builds three copies of one tone (one name holding a quote and a backslash) and a non-audio file,
// then checks each playlist edit, the saved file and a restart.
TEST_F(PlaylistRoutes, EditsOfThePlaylistSurviveARestart) {
    MakeTone(Music.File("A.wav"), 1);
    fs::create_directories(Music.File("tree/sub"));
    for (const char* N : {"tree/B.wav", "tree/sub/C.wav", "tree/x \"q\" \\ y.wav"})
        fs::copy_file(Music.File("A.wav"), Music.File(N));
    // notes.txt is in tree but is not audio; the two folder adds below show it is never counted.
    WriteFileText(Music.File("tree/notes.txt"), "");
    StartProgram();

    const THttpReply Empty = Get("/api/playlist");
    ExpectJson(Empty, 200, CUtf8, "empty");
    EXPECT_EQ(Empty.Body, CEmptyPlaylist);

    // A file: added with its duration measured, once.
    Expect("/api/playlist/add", "{\"path\":" + Quote(Music.File("A.wav")) + "}", CUtf8,
           "{\"ok\":true,\"index\":0}");
    // A second add of A.wav answers index 0 and adds nothing (count is 4 later); the folder field
    // does not turn it into a folder add.
    Expect("/api/playlist/add", "{\"path\":" + Quote(Music.File("A.wav")) + ",\"folder\":\"/x\"}", CUtf8,
           "{\"ok\":true,\"index\":0}");
    // The duration is measured when the file is added: one second within 10 ms.
    EXPECT_NEAR(Doc("/api/playlist")["items"][0]["duration"].get<double>(), 1.0, 0.01);
    // An existing non-audio file gets ok false with index -1, a different shape from the bad-path
    // refusal below.
    Expect("/api/playlist/add", "{\"path\":" + Quote(Music.File("tree/notes.txt")) + "}", CUtf8,
           "{\"ok\":false,\"index\":-1}");
    // A missing, nonexistent or empty path all give the same badPath refusal.
    for (const std::string Bad : {"{}", "{\"path\":\"/no/such.wav\"}", "{\"path\":\"\"}"})
        Expect("/api/playlist/add", Bad, CUtf8,
               "{\"ok\":false,\"error\":\"arquivo ou pasta invalida\",\"errorCode\":\"playlist.badPath\"}");

    // A folder, not recursive, then recursive (files listed already count).
    Expect("/api/playlist/add", "{\"folder\":" + Quote(Music.File("tree")) + ",\"recursive\":false}", CUtf8,
           "{\"ok\":true,\"added\":2}");
    // Recursive is the default; added is 3 (B, x "q" and sub/C) although B and x were listed
    // already, and the count becomes 4: A, B, x, C.
    Expect("/api/playlist/add", "{\"folder\":" + Quote(Music.File("tree")) + "}", CUtf8,
           "{\"ok\":true,\"added\":3}");
    EXPECT_EQ(Doc("/api/playlist")["count"], 4);

    // add-many with escaped paths, also written as any JSON writer would.
    MakeTone(Music.File("D \"4\" \\.wav"), 1);
    // Elements split by spaces and CRLF; D is new, tree/sub yields C (listed), /no/such is skipped
    // and A is listed, so added is 3 while the count only goes from 4 to 5.
    Expect("/api/playlist/add-many",
           "{\"paths\":[ " + Quote(Music.File("D \"4\" \\.wav")) + ",\r\n" + Quote(Music.File("tree/sub")) +
               ", \"/no/such\", " + Quote(Music.File("A.wav")) + "]}",
           CUtf8, "{\"ok\":true,\"added\":3}");
    // A path already listed still counts as added, and a missing paths key gives added 0 with ok
    // true.
    Expect("/api/playlist/add-many", "{\"paths\": [" + Quote(Music.File("A.wav")) + "]}", CUtf8,
           "{\"ok\":true,\"added\":1}");
    Expect("/api/playlist/add-many", "{}", CUtf8, "{\"ok\":true,\"added\":0}");
    ASSERT_EQ(Doc("/api/playlist")["count"], 5);

    // Order, removal, selection.
    Expect("/api/playlist/move", "{\"index\":0,\"dir\":\"DOWN\"}", CPlain, "{\"ok\":true}");
    Expect("/api/playlist/move", "{\"index\":4}", CPlain, "{\"ok\":true}");
    Expect("/api/playlist/remove", "{\"index\":2}", CPlain, "{\"ok\":true}");
    // Out-of-range and missing indexes still answer ok; the count of 4 below shows only the
    // removal at index 2 took effect.
    Expect("/api/playlist/remove", "{\"index\":99}", CPlain, "{\"ok\":true}");
    Expect("/api/playlist/remove", "{}", CPlain, "{\"ok\":true}");
    Expect("/api/playlist/select", "{\"index\":2}", CPlain, "{\"ok\":true}");
    const nlohmann::json Before = Doc("/api/playlist");
    ASSERT_EQ(Before["count"], 4);
    EXPECT_EQ(Before["index"], 2);
    // Every edit is in the playlist file at once, not only when the program quits.
    const auto InFile = [&] {
        return nlohmann::json::parse(ReadFileText(Data.File("ridizidaze-playlist.json")));
    };
    const nlohmann::json Saved = InFile();
    EXPECT_EQ(Saved["index"], 2);
    ASSERT_EQ(Saved["items"].size(), 4u);
    for (size_t I = 0; I < 4; ++I)
        EXPECT_EQ(Saved["items"][I]["path"], Before["items"][I]["path"]);

    // After the restart, paths, titles and the selected index come back from the file.
    StopProgram();
    StartProgram();
    const nlohmann::json After = Doc("/api/playlist");
    ASSERT_EQ(After["count"], Before["count"]);
    EXPECT_EQ(After["index"], 2);
    for (size_t I = 0; I < 4; ++I) {
        EXPECT_EQ(After["items"][I]["path"], Before["items"][I]["path"]);
        EXPECT_EQ(After["items"][I]["title"], Before["items"][I]["title"]);
    }

    // Clear takes an empty body; the file is emptied at once and the restart gives the exact empty
    // document.
    Expect("/api/playlist/clear", "", CPlain, "{\"ok\":true}");
    EXPECT_EQ(InFile()["items"].size(), 0u);
    StopProgram();
    StartProgram();
    EXPECT_EQ(Get("/api/playlist").Body, CEmptyPlaylist);
}

// Covers the library document, saving, loading and deleting named playlists, library folders and
// the last path, across a restart.
TEST_F(PlaylistRoutes, NamedPlaylistsAndTheLibrary) {
    MakeTone(Music.File("A.wav"), 1);
    StartProgram();
    const THttpReply Lib = Get("/api/library");
    ExpectJson(Lib, 200, CUtf8, "library");
    // By default the library holds one active playlist, Padrao, kept in the main playlist file.
    EXPECT_EQ(Lib.Body,
              "{\"lastPath\":\"\",\"activePlaylist\":\"Padrao\",\"folders\":[],\"playlists\":[{\"name\":"
              "\"Padrao\",\"file\":\"ridizidaze-playlist.json\"}]}");
    Expect("/api/playlist/add", "{\"path\":" + Quote(Music.File("A.wav")) + "}", CUtf8,
           "{\"ok\":true,\"index\":0}");
    // Adding a file put its folder into the library.
    const std::string Dir = Music.Path().substr(0, Music.Path().size() - 1);
    // Adding a file records its folder, without a trailing separator, as lastPath.
    EXPECT_EQ(Doc("/api/library")["lastPath"], Dir);

    // The file name at 145 is derived from this: spaces become underscores and ( ) ' & and the
    // quotes drop out, so " & " leaves "__" and the accent is kept, giving
    // Rock_Clássico_80s__mais.
    const std::string Named = "Rock Clássico (80's) & \"mais\"";
    const std::string List =
        "[{\"name\":\"Padrao\",\"file\":\"ridizidaze-playlist.json\"},{\"name\":" + Quote(Named) +
        ",\"file\":\"playlists/Rock_Clássico_80s__mais.json\"}]";
    // Saving makes the new name active; the reply lists the playlists under both items and
    // playlists.
    Expect("/api/playlists/save", "{\"name\":" + Quote(Named) + "}", CUtf8,
           "{\"ok\":true,\"active\":" + Quote(Named) + ",\"activePlaylist\":" + Quote(Named) +
               ",\"items\":" + List + ",\"playlists\":" + List + "}");
    EXPECT_TRUE(fs::exists(Data.File("playlists/Rock_Clássico_80s__mais.json")));
    // A name of only spaces cannot be saved.
    Expect("/api/playlists/save", "{\"name\":\"  \"}", CUtf8,
           "{\"ok\":false,\"error\":\"nao foi possivel salvar\",\"errorCode\":\"playlists.saveFailed\"}");
    const THttpReply Pls = Get("/api/playlists");
    ExpectJson(Pls, 200, CUtf8, "playlists");
    EXPECT_EQ(Pls.Body, "{\"active\":" + Quote(Named) + ",\"items\":" + List + "}");

    // Edits now go to the named file; loading "Padrao" brings the main one back.
    Expect("/api/playlist/clear", "", CPlain, "{\"ok\":true}");
    Expect("/api/playlists/load", "{\"name\":\"DEFAULT\"}", CUtf8,
           "{\"ok\":false,\"error\":\"playlist nao encontrada\",\"errorCode\":\"playlists.notFound\"}");
    const THttpReply Main = Post("/api/playlists/load", "{}");
    ExpectJson(Main, 200, CUtf8, "load Padrao");
    EXPECT_EQ(nlohmann::json::parse(Main.Body)["playlist"]["count"], 1);
    EXPECT_EQ(nlohmann::json::parse(Main.Body)["active"], "Padrao");
    const THttpReply Rock = Post("/api/playlists/load", "{\"name\":" + Quote(Named) + "}");
    EXPECT_EQ(nlohmann::json::parse(Rock.Body)["playlist"]["count"], 0);

    // A playlist file copied into the folder by hand.
    fs::copy_file(Data.File("ridizidaze-playlist.json"), Data.File("playlists/Copiada.json"));
    const THttpReply Copy = Post("/api/playlists/load", "{\"name\":\"Copiada\"}");
    ExpectJson(Copy, 200, CUtf8, "copied");
    EXPECT_EQ(nlohmann::json::parse(Copy.Body)["playlist"]["count"], 1);

    // The default playlist cannot be deleted under these spellings, nor with an empty or missing
    // name.
    for (const char* Alias : {"Padrao", "padrão", "Default", ""})
        Expect(
            "/api/playlists/delete", std::string("{\"name\":\"") + Alias + "\"}", CUtf8,
            "{\"ok\":false,\"error\":\"nao foi possivel excluir\",\"errorCode\":\"playlists.deleteFailed\"}");
    Expect("/api/playlists/delete", "{}", CUtf8,
           "{\"ok\":false,\"error\":\"nao foi possivel excluir\",\"errorCode\":\"playlists.deleteFailed\"}");
    const THttpReply Del = Post("/api/playlists/delete", "{\"name\":" + Quote(Named) + "}");
    ExpectJson(Del, 200, CUtf8, "delete");
    // Deleting the named playlist also removes its file.
    EXPECT_EQ(nlohmann::json::parse(Del.Body)["items"].size(), 2u); // Padrao and Copiada
    EXPECT_FALSE(fs::exists(Data.File("playlists/Rock_Clássico_80s__mais.json")));

    // Folders of the library.
    Expect("/api/library/folder", "{\"path\":\"/no/such\"}", CUtf8,
           "{\"ok\":false,\"error\":\"pasta invalida\",\"errorCode\":\"folder.invalid\"}");
    // The library already holds the Music folder from the add above, so /tmp makes 2 and removing
    // it leaves 1.
    const THttpReply Added = Post("/api/library/folder", "{\"path\":\"/tmp\"}");
    ExpectJson(Added, 200, CUtf8, "folder");
    EXPECT_EQ(nlohmann::json::parse(Added.Body)["folders"].size(), 2u);
    const THttpReply Removed = Post("/api/library/folder/remove", "{\"path\":\"/tmp\"}");
    EXPECT_EQ(nlohmann::json::parse(Removed.Body)["folders"].size(), 1u);
    Expect("/api/library/last-path", "{\"path\":\"/srv/música\"}", CPlain, "{\"ok\":true}");

    // lastPath, the last playlist loaded (Copiada) and the remaining folder all survive the
    // restart.
    StopProgram();
    StartProgram();
    const nlohmann::json L = Doc("/api/library");
    EXPECT_EQ(L["lastPath"], "/srv/música");
    EXPECT_EQ(L["activePlaylist"], "Copiada");
    EXPECT_EQ(L["folders"][0]["path"], Dir);
}

// Lists a folder holding a directory with quotes and a backslash, an mp3, a jpg and a name that is
// not UTF-8, and checks that the listed paths can be fed back.
TEST_F(PlaylistRoutes, BrowsingTheFileSystem) {
    fs::create_directories(Music.File("a \"dir\" \\ x"));
    WriteFileText(Music.File("song \"1\".mp3"), "123");
    WriteFileText(Music.File("cover.jpg"), "");
    // The lone byte 0xE9 is not valid UTF-8, yet its listed path must be accepted by add-many as
    // it stands.
    WriteFileText(Music.File("lat\xe9.mp3"), ""); // not UTF-8
    StartProgram();
    const std::string Dir = Music.Path().substr(0, Music.Path().size() - 1);
    const THttpReply R = Get("/api/fs/list?path=" + UrlEncode(Dir));
    ExpectJson(R, 200, CUtf8, "list");
    const auto J = nlohmann::json::parse(R.Body);
    EXPECT_EQ(J["ok"], true);
    EXPECT_EQ(J["path"], Dir);
    // Of the four entries only three are listed, the directory first.
    ASSERT_EQ(J["items"].size(), 3u);
    EXPECT_EQ(J["items"][0]["name"], "a \"dir\" \\ x");
    EXPECT_EQ(J["items"][0]["kind"], "dir");
    // The listed folder's path, fed back, lists it.
    const auto Sub = Doc("/api/fs/list?path=" + UrlEncode(J["items"][0]["path"].get<std::string>()));
    EXPECT_EQ(Sub["ok"], true);
    EXPECT_EQ(Sub["parent"], Dir);
    // The name that is not UTF-8 can be added as it is listed.
    for (const auto& I : J["items"])
        if (I["kind"] == "file")
            Expect("/api/playlist/add-many", "{\"paths\":[" + I["path"].dump() + "]}", CUtf8,
                   "{\"ok\":true,\"added\":1}");

    const THttpReply Drives = Get("/api/fs/drives");
    ExpectJson(Drives, 200, CUtf8, "drives");
    // Listing without a path gives the drives document, whose first entry is the root.
    EXPECT_EQ(Get("/api/fs/list").Body, Drives.Body);
    EXPECT_EQ(nlohmann::json::parse(Drives.Body)["items"][0]["path"], "/");
    // A missing folder still answers 200, with ok false, the path echoed and no items.
    const THttpReply Missing = Get("/api/fs/list?path=%2Fno%2Fsuch");
    ExpectJson(Missing, 200, CUtf8, "missing");
    EXPECT_EQ(Missing.Body,
              "{\"ok\":false,\"error\":\"pasta nao encontrada\",\"path\":\"/no/such\",\"items\":[],"
              "\"errorCode\":\"fs.folderNotFound\"}");
}

} // namespace
