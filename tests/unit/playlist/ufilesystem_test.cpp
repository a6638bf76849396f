// Folder listings and drives for the web UI, and names that are not UTF-8.
#include "playlist/ufilesystem.h"
#include "playlist/ujsontext.h"
#include "playlist/uplaylist.h"
#include "support/tempdir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

TEST(FsList, FoldersFirstThenAudioFilesWithTheirSizes) {
    TTempDir D;
    WriteFileText(D.File("a.MP3"), "12345");
    WriteFileText(D.File("b.txt"), "");
    fs::create_directories(D.File("x"));
    fs::create_directories(D.File("q\"uo\\te"));
    // The expected path drops the last character of Path, the trailing separator the listing does
    // not report.
    const std::string Dir = D.Path().substr(0, D.Path().size() - 1);
    // Asking through "x/.." checks that the listed path comes back normalized to the folder
    // itself.
    const std::string Doc = FsListDirJson(D.Path() + "x/..");
    const auto J = nlohmann::json::parse(Doc);
    EXPECT_EQ(J["ok"], true);
    EXPECT_EQ(J["path"], Dir);
    EXPECT_EQ(J["parent"], fs::path(Dir).parent_path().string());
    // b.txt is not an audio file, so only the two folders and a.MP3 are listed; the upper-case
    // extension still counts.
    ASSERT_EQ(J["items"].size(), 3u);
    EXPECT_EQ(J["items"][0]["kind"], "dir");
    EXPECT_EQ(J["items"][1]["kind"], "dir");
    // Files carry their size in bytes, here the five written; folders, as the raw search below
    // shows, have no size key.
    EXPECT_EQ(J["items"][2], nlohmann::json::parse("{\"name\":\"a.MP3\",\"path\":\"" + Dir +
                                                   "/a.MP3\",\"kind\":\"file\",\"size\":5}"));
    // Searched in the raw text to check how the quote and the backslash are escaped in both name
    // and path.
    EXPECT_NE(
        Doc.find("{\"name\":\"q\\\"uo\\\\te\",\"path\":\"" + Dir + "/q\\\"uo\\\\te\",\"kind\":\"dir\"}"),
        std::string::npos)
        << Doc;
}

TEST(FsList, NamesInTheOrderAFileManagerShows) {
    // Pairs in order: letter case aside, numbers by their value.
    const std::vector<std::string> Ordered{
        "",  "1 um", "01 um", "2 dois",  "02b",      "10 dez",     "a",  "A2",          "a10",
        "B", "b 2",  "b10",   "faixa 9", "Faixa 10", "faixa 010x", "Zz", "\xC3\x81gua", "\xC3\xA1gua 2"};
    // Every pair is checked both ways, so the order must be strict: an item is never less than
    // itself, and "1 um" ranks before "01 um" even though both hold the number one.
    for (size_t I = 0; I < Ordered.size(); ++I)
        for (size_t J = 0; J < Ordered.size(); ++J)
            EXPECT_EQ(NaturalLess(Ordered[I], Ordered[J]), I < J) << Ordered[I] << " | " << Ordered[J];
    EXPECT_TRUE(NaturalLess("A", "a")); // equal but for case: the bytes decide, so the order is total
    EXPECT_FALSE(NaturalLess("a", "A"));

    TTempDir D;
    // Names without a dot become folders, the others files; a.txt is left out of the listing as
    // not audio.
    for (const char* N : {"10.mp3", "9.mp3", "b.mp3", "A.mp3", "c10", "C9", "a.txt"}) {
        if (std::string(N).find('.') == std::string::npos)
            fs::create_directories(D.File(N));
        else
            WriteFileText(D.File(N), "");
    }
    std::vector<std::string> Names;
    const auto Listed = nlohmann::json::parse(FsListDirJson(D.Path()));
    for (const auto& I : Listed["items"])
        Names.push_back(I["name"]);
    // Folders come first, and each group is in natural order with case set aside, so C9 precedes
    // c10 and 9.mp3 precedes 10.mp3.
    EXPECT_EQ(Names, (std::vector<std::string>{"C9", "c10", "9.mp3", "10.mp3", "A.mp3", "b.mp3"}));
}

TEST(FsList, DrivesMissingFoldersAndTheRoot) {
    // A blank path, the word drives in lower or upper case, and a backslash all ask for the drive
    // list instead of a folder.
    for (const char* P : {"", "  ", "drives", "DRIVES", "\\"})
        EXPECT_EQ(FsListDirJson(P), FsListDrivesJson()) << P;
    const auto Drives = nlohmann::json::parse(FsListDrivesJson());
    EXPECT_EQ(Drives["path"], "");
    // The first drive listed is the root.
    EXPECT_EQ(Drives["items"][0],
              nlohmann::json::parse("{\"name\":\"/\",\"path\":\"/\",\"kind\":\"drive\"}"));
    // Unlike a folder listing, the drive list carries no ok flag.
    EXPECT_FALSE(Drives.contains("ok"));

    // A missing folder gives ok false, an error text with its code, an empty item list, and the
    // path exactly as given, blanks included and quotes escaped.
    EXPECT_EQ(
        FsListDirJson(" /no/such \"dir\""),
        "{\"ok\":false,\"error\":\"pasta nao encontrada\",\"path\":\" /no/such \\\"dir\\\"\",\"items\":[],"
        "\"errorCode\":\"fs.folderNotFound\"}");
    const auto Root = nlohmann::json::parse(FsListDirJson("/"));
    EXPECT_EQ(Root["path"], "/");
    // The root has an empty parent, and a folder just below it has the root as its parent.
    EXPECT_EQ(Root["parent"], "");
    const auto Tmp = nlohmann::json::parse(FsListDirJson("/tmp"));
    EXPECT_EQ(Tmp["parent"], "/");
}

// Each name must come through listing, being sent back, being added to a playlist, saving and
// loading, byte for byte.
TEST(FsList, NamesThatAreNotUtf8KeepTheDocumentValidAndComeBackUnchanged) {
    TTempDir D;
    const std::string Latin1 = "can\xe7\xe3o.mp3";            // ISO-8859-1 bytes
    const std::string Pua = "x\xef\x9e\x80y.mp3";             // a real U+F780 in a name
    const std::string Ctl = std::string("tab\there\x01.mp3"); // control characters
    for (const auto& N : {Latin1, Pua, Ctl})
        WriteFileText(D.File(N), "");
    const std::string Doc = FsListDirJson(D.Path());
    const auto J = nlohmann::json::parse(Doc); // throws on invalid UTF-8
    ASSERT_EQ(J["items"].size(), 3u);
    TPlaylist List(D.File("list.json"));
    for (const auto& Item : J["items"]) {
        // What the web UI sends back (already unescaped by its JSON reader).
        const std::string Back = NameFromText(Item["path"].get<std::string>());
        EXPECT_TRUE(fs::exists(Back)) << Back;
        EXPECT_GE(List.AddFile(Back, false), 0);
    }
    // The playlist document and file keep them too.
    const auto P = nlohmann::json::parse(List.ToJson());
    EXPECT_EQ(P["count"], 3);
    // Saving, then loading into a second playlist, checks that the file form keeps the same bytes
    // as the paths in memory.
    List.SaveToFile();
    TPlaylist Again(D.File("list.json"));
    Again.LoadFromFile();
    ASSERT_EQ(Again.GetCount(), 3);
    for (int I = 0; I < 3; ++I)
        EXPECT_EQ(Again.GetItem(I).Path, List.GetItem(I).Path);
}

TEST(JsonText, EscapesRoundTrip) {
    // The samples mix bytes that are not UTF-8, control bytes and multi-byte characters. Each must
    // escape to text a standard JSON parser accepts, and come back unchanged through both
    // JsonUnesc and NameFromText.
    const std::string Samples[] = {"plain",        "a\\b\"c",      "ção", "\xff\xfe",
                                   "\xef\x9f\xbf", "\x01\x1f\x7f", "😀 ok"};
    for (const auto& S : Samples) {
        const std::string E = JsonEsc(S);
        EXPECT_NO_THROW(nlohmann::json::parse("\"" + E + "\"")) << E;
        EXPECT_EQ(JsonUnesc(E), S);
        EXPECT_EQ(NameFromText(nlohmann::json::parse("\"" + E + "\"").get<std::string>()), S);
    }
    // Line breaks of a name are kept: the reader decodes them.
    EXPECT_EQ(JsonEsc("a\r\nb"), "a\\r\\nb");
    EXPECT_EQ(JsonUnesc(JsonEsc("linha\nnova\r.mp3")), "linha\nnova\r.mp3");
    EXPECT_EQ(JsonUnesc("\\u00e7\\ud83d\\ude00\\t\\/"), "ç😀\t/");
    // JsonTextValue returns the unescaped string value of a key, or the given default when the key
    // is absent.
    EXPECT_EQ(JsonTextValue("{\"k\":\"v\\\\\",\"x\":1}", "k", "d"), "v\\");
    EXPECT_EQ(JsonTextValue("{}", "k", "d"), "d");
}
