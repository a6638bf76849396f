// The music library: its file byte for byte, named playlists and their
// aliases, folders, and the tidying at start-up.
#include "file_limit.h"
#include "playlist/ulibrary.h"
#include "playlist/uplaylist.h"
#include "support/tempdir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

// Each test gets two fresh temporary folders: Data is where the library keeps
// ridizidaze-library.json, the main playlist file and the playlists subfolder, and Music holds the
// audio files and folders the tests add.
class LibraryTest : public ::testing::Test {
  protected:
    TTempDir Data, Music;
    // Reads the library file as raw text, so tests compare exact bytes, the line end included.
    std::string LibText() { return ReadFileText(Data.File("ridizidaze-library.json")); }
    // Builds a library over Data and loads it. On an empty folder Load writes the default file,
    // and on an existing one it runs the start-up tidying. Resetting the pointer and calling Fresh
    // again therefore stands in for a restart.
    std::unique_ptr<TMusicLibrary> Fresh() {
        auto L = std::make_unique<TMusicLibrary>(Data.Path());
        L->Load();
        return L;
    }
    // TPlaylist::AddFile refuses paths that do not exist, so each added song needs a real file,
    // even an empty one.
    std::string Touch(const std::string& Name) {
        WriteFileText(Music.File(Name), "");
        return Music.File(Name);
    }
};

// SafeName trims the ends and turns inner spaces into underscores, so "  a  b  " keeps its two
// inner spaces as "a__b". It drops punctuation, slashes and control characters but keeps accented
// letters, and falls back to "playlist" when nothing is left, so "../../etc/passwd" cannot reach
// outside the playlists folder. IsDefaultAlias ignores ASCII case only: "Padrão" matches, "PADRÃO"
// does not.
TEST(LibraryNames, SafeNamesAndAliases) {
    struct {
        const char* In;
        const char* Out;
    } Cases[] = {{"Rock Clássico (80s)", "Rock_Clássico_80s"},
                 {"...", "playlist"},
                 {"  a  b  ", "a__b"},
                 {"../../etc/passwd", "etcpasswd"},
                 {"", "playlist"},
                 {"Tab\there", "Tabhere"}};
    for (const auto& C : Cases)
        EXPECT_EQ(TMusicLibrary::SafeName(C.In), C.Out) << C.In;
    for (const char* A : {"Padrao", "padrao", "DEFAULT", "Padrão"})
        EXPECT_TRUE(TMusicLibrary::IsDefaultAlias(A)) << A;
    for (const char* A : {"PADRÃO", "Padra", "Default2", ""})
        EXPECT_FALSE(TMusicLibrary::IsDefaultAlias(A)) << A;
}

// A fresh library file is compact JSON in the fixed key order lastPath, activePlaylist, folders,
// playlists, followed by CRLF; ToJson returns the same text without that line end.
TEST_F(LibraryTest, AFreshInstallationWritesTheDefaultFile) {
    auto L = Fresh();
    EXPECT_EQ(LibText(),
              "{\"lastPath\":\"\",\"activePlaylist\":\"Padrao\",\"folders\":[],\"playlists\":[{\"name\":"
              "\"Padrao\",\"file\":\"ridizidaze-playlist.json\"}]}\r\n");
    EXPECT_EQ(L->ToJson() + "\r\n", LibText());
    EXPECT_EQ(L->PlaylistsJson(), "[{\"name\":\"Padrao\",\"file\":\"ridizidaze-playlist.json\"}]");
}

TEST_F(LibraryTest, NamedPlaylistsSaveLoadAndDelete) {
    auto L = Fresh();
    TPlaylist Pl(Data.File("ridizidaze-playlist.json"));
    Pl.AddFile(Touch("a.mp3"), false);
    // A name that is blank after trimming, or a null playlist, is refused before any file is
    // written.
    EXPECT_FALSE(L->SavePlaylistAs(&Pl, "  "));
    EXPECT_FALSE(L->SavePlaylistAs(nullptr, "x"));

    // The file name comes from SafeName, while the listed name keeps its space and accent. The
    // playlist becomes active and Pl is repointed at the new file.
    ASSERT_TRUE(L->SavePlaylistAs(&Pl, "Rock Clássico"));
    EXPECT_TRUE(fs::exists(Data.File("playlists/Rock_Clássico.json")));
    EXPECT_EQ(L->ActivePlaylist(), "Rock Clássico");
    EXPECT_EQ(Pl.FilePath(), Data.File("playlists/Rock_Clássico.json"));
    // Later saves of the working playlist go to the named file.
    Pl.AddFile(Touch("b.mp3"), false);
    Pl.SaveToFile();
    TPlaylist Check(Data.File("playlists/Rock_Clássico.json"));
    Check.LoadFromFile();
    EXPECT_EQ(Check.GetCount(), 2);

    // "default" is an alias of Padrao, so this save goes back to the main file and makes Padrao
    // active again.
    ASSERT_TRUE(L->SavePlaylistAs(&Pl, "default"));
    EXPECT_EQ(L->ActivePlaylist(), "Padrao");
    EXPECT_TRUE(fs::exists(Data.File("ridizidaze-playlist.json")));
    EXPECT_EQ(Pl.FilePath(), Data.File("ridizidaze-playlist.json"));

    Pl.Clear();
    // The lookup ignores case, so the lowercase name finds the entry, and ActivePlaylist then
    // reports the stored spelling.
    ASSERT_TRUE(L->LoadPlaylist(&Pl, "rock clássico"));
    EXPECT_EQ(Pl.GetCount(), 2);
    EXPECT_EQ(L->ActivePlaylist(), "Rock Clássico");
    EXPECT_FALSE(L->LoadPlaylist(&Pl, "nothing"));
    EXPECT_FALSE(L->LoadPlaylist(&Pl, ""));

    // Padrao and each of its aliases refuse deletion, as does an unknown name.
    for (const char* A : {"Padrao", "Padrão", "Default"})
        EXPECT_FALSE(L->DeletePlaylist(A)) << A;
    EXPECT_FALSE(L->DeletePlaylist("nothing"));
    // Deleting the active playlist removes its file, makes Padrao active and saves the library at
    // once, as the file text read below shows.
    ASSERT_TRUE(L->DeletePlaylist("Rock Clássico"));
    EXPECT_FALSE(fs::exists(Data.File("playlists/Rock_Clássico.json")));
    EXPECT_EQ(L->ActivePlaylist(), "Padrao");
    EXPECT_EQ(L->PlaylistsJson(), "[{\"name\":\"Padrao\",\"file\":\"ridizidaze-playlist.json\"}]");
    EXPECT_NE(LibText().find("\"activePlaylist\":\"Padrao\""), std::string::npos);
}

// TFileSizeLimit caps written files at the current library's length. The long folder name makes
// the new text larger, so the save inside AddFolder fails and throws.
TEST_F(LibraryTest, AFullDiskLeavesTheFormerFileWhole) {
    auto L = Fresh();
    const std::string Before = LibText();
    fs::create_directories(Music.File("Uma pasta de nome comprido o bastante"));
    {
        TFileSizeLimit Full(Before.size());
        ASSERT_TRUE(Full.Set());
        EXPECT_THROW(L->AddFolder(Music.File("Uma pasta de nome comprido o bastante")), std::runtime_error);
    }
    // The old text is unchanged and no temporary file named after the library is left beside it.
    EXPECT_EQ(LibText(), Before);
    for (const auto& E : fs::directory_iterator(Data.Path()))
        EXPECT_EQ(E.path().filename().string().find("ridizidaze-library.json."), std::string::npos)
            << E.path();
    // Once the limit ends with its scope, Save writes the folder that was kept in memory despite
    // the failed write.
    L->Save();
    EXPECT_NE(LibText().find("Uma pasta de nome comprido o bastante"), std::string::npos);
}

// A playlist file placed in the playlists folder without a library entry is found by its name and
// is listed afterwards with its relative path.
TEST_F(LibraryTest, AFileCopiedIntoThePlaylistsFolderCanBeLoaded) {
    auto L = Fresh();
    TPlaylist Pl(Data.File("ridizidaze-playlist.json"));
    Pl.AddFile(Touch("a.mp3"), false);
    fs::create_directories(Data.File("playlists"));
    Pl.SaveToFile(Data.File("playlists/Copiada.json"));
    Pl.Clear();
    ASSERT_TRUE(L->LoadPlaylist(&Pl, "Copiada"));
    EXPECT_EQ(Pl.GetCount(), 1);
    EXPECT_NE(L->PlaylistsJson().find("{\"name\":\"Copiada\",\"file\":\"playlists/Copiada.json\"}"),
              std::string::npos);
}

// AddFolder refuses an empty or missing path. The quote in the folder name checks that ToJson
// escapes it, which the parse at the end confirms.
TEST_F(LibraryTest, FoldersAreListedOnceAndSurviveARestart) {
    auto L = Fresh();
    EXPECT_FALSE(L->AddFolder(""));
    EXPECT_FALSE(L->AddFolder(Music.File("missing")));
    fs::create_directories(Music.File("Rock \"80\""));
    ASSERT_TRUE(L->AddFolder(Music.File("Rock \"80\"")));
    ASSERT_TRUE(L->AddFolder(Music.Path()));
    // The same folder with a trailing slash returns true but adds no entry, so the list holds
    // three: Rock "80", the Music folder and "/".
    ASSERT_TRUE(L->AddFolder(Music.File("Rock \"80\"/")));
    EXPECT_TRUE(L->AddFolder("/"));
    ASSERT_EQ(L->Folders().size(), 3u);
    EXPECT_EQ(L->Folders()[0].Name, "Rock \"80\"");
    EXPECT_EQ(L->Folders()[2].Name, "/");
    // LastPath follows the latest folder added, and removing a path that is not listed is a no-op.
    EXPECT_EQ(L->LastPath(), "/");
    L->RemoveFolder(Music.Path());
    L->RemoveFolder("/nowhere");
    L.reset();

    L = Fresh();
    ASSERT_EQ(L->Folders().size(), 2u);
    EXPECT_EQ(L->Folders()[0].Path, Music.File("Rock \"80\""));
    EXPECT_EQ(L->Folders()[1].Path, "/");
    EXPECT_EQ(L->LastPath(), "/");
    EXPECT_NO_THROW(nlohmann::json::parse(L->ToJson()));
}

// The library file names an active playlist whose file is gone, a folder removed after the file is
// written, a folder never created, an entry pointing at the main playlist file, and an entry whose
// file exists.
TEST_F(LibraryTest, StartUpKeepsFoldersAwayAndDropsVanishedPlaylists) {
    fs::create_directories(Data.File("playlists"));
    WriteFileText(Data.File("playlists/Kept.json"), "{}");
    fs::create_directories(Music.File("gone"));
    WriteFileText(
        Data.File("ridizidaze-library.json"),
        "{\"lastPath\":\"/x\",\"activePlaylist\":\"Deleted\",\"folders\":[{\"name\":\"n\",\"path\":\"" +
            Music.File("gone") + "\"},{\"name\":\"n\",\"path\":\"" + Music.File("never") +
            "\"}],\"playlists\":[{\"name\":\"Deleted\",\"file\":\"playlists/Deleted.json\"},"
            "{\"name\":\"Main copy\",\"file\":\"ridizidaze-playlist.json\"},"
            "{\"name\":\"Mine\",\"file\":\"playlists/Kept.json\"}]}\r\n");
    fs::remove(Music.File("gone"));
    auto L = Fresh();
    // The active playlist whose file vanished falls back to Padrao, while lastPath is kept as
    // written.
    EXPECT_EQ(L->ActivePlaylist(), "Padrao");
    EXPECT_EQ(L->LastPath(), "/x");
    // Folders that are away (a disk not mounted yet) stay, marked missing.
    ASSERT_EQ(L->Folders().size(), 2u);
    const auto Doc = nlohmann::json::parse(L->ToJson());
    EXPECT_EQ(Doc["folders"][0]["missing"], true);
    EXPECT_EQ(Doc["folders"][1]["missing"], true);
    // Deleted is dropped for its missing file, and Main copy is dropped because it points at the
    // main file, which belongs to Padrao alone. Mine stays because playlists/Kept.json exists.
    EXPECT_EQ(L->PlaylistsJson(),
              "[{\"name\":\"Mine\",\"file\":\"playlists/Kept.json\"},"
              "{\"name\":\"Padrao\",\"file\":\"ridizidaze-playlist.json\"}]"); // listed once
    // The tidied state is written back during start-up.
    EXPECT_EQ(LibText(), L->ToJson() + "\r\n");
}

TEST_F(LibraryTest, DeletingRemovesOnlyFilesOfThePlaylistsFolder) {
    WriteFileText(Data.File("outside.json"), "{}");
    fs::create_directories(Data.File("playlists"));
    WriteFileText(Data.File("playlists/x.json"), "{}");
    // A library file with only a playlists key still loads. This entry's path leads out of the
    // playlists folder through "..".
    WriteFileText(Data.File("ridizidaze-library.json"),
                  "{\"playlists\":[{\"name\":\"Evil\",\"file\":\"playlists/../outside.json\"}]}");
    auto L = Fresh();
    // The entry survives the start (its file exists) but deleting it leaves the file alone.
    ASSERT_TRUE(L->DeletePlaylist("Evil"));
    EXPECT_TRUE(fs::exists(Data.File("outside.json")));
}

} // namespace
