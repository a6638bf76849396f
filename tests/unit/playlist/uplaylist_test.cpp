// The playlist model, its navigation, its file and its document (no FFmpeg:
// the measuring tool folder holds no tool and PATH is not consulted here,
// since nothing is probed).
#include "file_limit.h"
#include "playlist/uplaylist.h"
#include "support/tempdir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <unistd.h>

namespace {

// Each test gets a temporary folder and a playlist whose own file is list.json there; nothing is
// written until SaveToFile.
class PlaylistTest : public ::testing::Test {
  protected:
    TTempDir Dir;
    std::unique_ptr<TPlaylist> List = std::make_unique<TPlaylist>(Dir.File("list.json"));

    // Creates an empty file in the test folder and returns its path.
    std::string Touch(const std::string& Name) {
        const std::string P = Dir.File(Name);
        // Creating the parent folders first lets names such as "f/sub/three.mp3" build nested
        // trees.
        std::filesystem::create_directories(std::filesystem::path(P).parent_path());
        WriteFileText(P, "");
        return P;
    }
    // Adds files A.mp3, B.mp3, ... and returns their paths.
    std::vector<std::string> AddNamed(const std::string& Names) {
        std::vector<std::string> R;
        for (char C : Names) {
            R.push_back(Touch(std::string(1, C) + ".mp3"));
            // AddFile returns the item's index, or -1 when it refuses, so a fixture file that
            // fails to add is reported here.
            EXPECT_GE(List->AddFile(R.back(), false), 0);
        }
        return R;
    }
    std::string Titles() {
        // Titles are joined with no separator, so one-letter names give order strings such as
        // "ABC".
        std::string S;
        for (const TPlaylistItem& I : List->Items())
            S += I.Title;
        return S;
    }
};

// An empty playlist has no current item (-1). The first item added becomes current, and later adds
// leave it there.
TEST_F(PlaylistTest, AddFileMakesTheFirstCurrentAndRefusesWhatIsNotAnAudioFile) {
    EXPECT_EQ(List->CurrentIndex(), -1);
    const std::string A = Touch("A.mp3");
    EXPECT_EQ(List->AddFile(A, false), 0);
    EXPECT_EQ(List->CurrentIndex(), 0);
    // The extension check ignores case, so .FLAC is accepted.
    EXPECT_EQ(List->AddFile(Touch("B.FLAC"), false), 1);
    EXPECT_EQ(List->CurrentIndex(), 0);

    // Each of these is refused with -1: a non-audio extension, a path that does not exist, an
    // empty path and a folder.
    EXPECT_EQ(List->AddFile(Touch("notes.txt"), false), -1);
    EXPECT_EQ(List->AddFile(Dir.File("missing.mp3"), false), -1);
    EXPECT_EQ(List->AddFile("", false), -1);
    EXPECT_EQ(List->AddFile(Dir.Path(), false), -1); // a folder
    EXPECT_EQ(List->GetCount(), 2);

    // The title is the file name without its extension; artist and duration stay empty and zero
    // until they are set.
    const TPlaylistItem I = List->GetItem(0);
    EXPECT_EQ(I.Path, A);
    EXPECT_EQ(I.Title, "A");
    EXPECT_EQ(I.Artist, "");
    EXPECT_EQ(I.DurationSec, 0);
    // GetItem outside 0..count-1 returns an empty item instead of failing.
    EXPECT_EQ(List->GetItem(2).Path, "");
    EXPECT_EQ(List->GetItem(-1).Path, "");
}

// An add that matches a listed path returns the existing index and adds nothing.
TEST_F(PlaylistTest, DuplicatesAreFoundByTheExactPathOnly) {
    const std::string Upper = Touch("Song.mp3");
    const std::string Lower = Touch("song.mp3");
    EXPECT_EQ(List->AddFile(Upper, false), 0);
    // Two files on Linux: the second one is added.
    EXPECT_EQ(List->AddFile(Lower, false), 1);
    // The same file again, also through a relative or roundabout path.
    EXPECT_EQ(List->AddFile(Upper, false), 0);
    // The folder x is never created, yet this path matches, so paths are normalised as text before
    // they are compared.
    EXPECT_EQ(List->AddFile(Dir.Path() + "./x/../Song.mp3", false), 0);
    char Cwd[4096];
    ASSERT_NE(getcwd(Cwd, sizeof Cwd), nullptr);
    // Changing into the test folder makes the bare name relative to it. The old folder is restored
    // before the count check, so later tests see the usual working folder.
    ASSERT_EQ(chdir(Dir.Path().c_str()), 0);
    EXPECT_EQ(List->AddFile("song.mp3", false), 1);
    ASSERT_EQ(chdir(Cwd), 0);
    EXPECT_EQ(List->GetCount(), 2);
    // After edits the index beside the list still answers with the right positions.
    List->MoveDown(0);
    EXPECT_EQ(List->AddFile(Upper, false), 1);
    List->Remove(0);
    EXPECT_EQ(List->AddFile(Upper, false), 0);
    EXPECT_EQ(List->AddFile(Lower, false), 1);
    List->Clear();
    EXPECT_EQ(List->AddFile(Lower, false), 0);
}

// Only the last extension is dropped, and dots in folder names are ignored. A name that is only
// ".mp3" has an empty title, and backslashes and colons stay because only / separates folders.
TEST_F(PlaylistTest, TitlesComeFromTheFileName) {
    struct {
        const char* Path;
        const char* Title;
    } Cases[] = {
        {"/m/Artist - Song.mp3", "Artist - Song"},
        {"/m/a.b.c.flac", "a.b.c"},
        {"/m/.mp3", ""},
        {"/m.d/noext", "noext"},
        {"/m/back\\slash:colon.mp3", "back\\slash:colon"}, // legal characters of a Linux name
        {"plain.ogg", "plain"},
    };
    for (const auto& C : Cases)
        EXPECT_EQ(TPlaylist::TitleFromPath(C.Path), C.Title) << C.Path;
    EXPECT_EQ(List->AddFile(Touch(".mp3"), false), 0);
    EXPECT_EQ(List->GetItem(0).Title, "");
}

// IsAudioFile takes the extension with its dot and matches a fixed set, ignoring case. A missing
// dot or a longer variant such as .mp33 is refused.
TEST_F(PlaylistTest, AudioExtensions) {
    for (const char* E :
         {".mp3", ".M4A", ".aac", ".wav", ".Flac", ".ogg", ".wma", ".opus", ".mp2", ".aif", ".AIFF"})
        EXPECT_TRUE(TPlaylist::IsAudioFile(E)) << E;
    for (const char* E : {"", ".", "mp3", ".mp4", ".txt", ".mp33", ".aifff", ".m3u"})
        EXPECT_FALSE(TPlaylist::IsAudioFile(E)) << E;
}

TEST_F(PlaylistTest, AddFolderCountsListedFilesAndWalksSubFoldersOnlyWhenAsked) {
    const std::string Listed = Touch("f/one.mp3");
    Touch("f/two.wav");
    Touch("f/.hidden.ogg");
    Touch("f/cover.jpg");
    Touch("f/sub/three.mp3");
    Touch("f/sub/deeper/four.flac");
    ASSERT_EQ(List->AddFile(Listed, false), 0);

    // AddFolder returns the number of audio files it found in the folder, including any already
    // listed. Here one.mp3, two.wav and .hidden.ogg give 3, though only two are new, and cover.jpg
    // is skipped.
    EXPECT_EQ(List->AddFolder(Dir.File("f"), false), 3); // one listed already, hidden included
    EXPECT_EQ(List->GetCount(), 3);
    // With sub-folders walked, it finds all five audio files and adds the two that lie below sub.
    EXPECT_EQ(List->AddFolder(Dir.File("f/"), true), 5);
    EXPECT_EQ(List->GetCount(), 5);
    // A missing folder and an empty path both yield 0.
    EXPECT_EQ(List->AddFolder(Dir.File("nowhere"), true), 0);
    EXPECT_EQ(List->AddFolder("", true), 0);

    // A link back to a folder being walked is not followed round and round.
    std::filesystem::create_directory_symlink(Dir.File("f"), Dir.File("f/sub/loop"));
    // The link makes sub/loop lead back to f. The count stays 5, so nothing reached through the
    // link is counted twice.
    EXPECT_EQ(List->AddFolder(Dir.File("f"), true), 5);
    EXPECT_EQ(List->GetCount(), 5);
}

// Numbers in names compare by value, so 2 precedes 06 and 9/ precedes 10/. Sub-folder contents
// sort among the files by their folder's name. Letters ignore case, so a precedes B, and c 9
// precedes C 10 by its number.
TEST_F(PlaylistTest, AFolderIsAddedInTheOrderAFileManagerShows) {
    for (const char* N : {"d/14.mp3", "d/06.mp3", "d/15.mp3", "d/2.mp3", "d/10/a.mp3", "d/9/b.mp3", "d/B.mp3",
                          "d/a.mp3", "d/C 10.mp3", "d/c 9.mp3"})
        Touch(N);
    EXPECT_EQ(List->AddFolder(Dir.File("d"), true), 10);
    std::string Order;
    for (const TPlaylistItem& I : List->Items())
        Order += I.Path.substr(Dir.File("d/").size()) + " ";
    EXPECT_EQ(Order, "2.mp3 06.mp3 9/b.mp3 10/a.mp3 14.mp3 15.mp3 a.mp3 B.mp3 c 9.mp3 C 10.mp3 ");
}

TEST_F(PlaylistTest, RemoveKeepsTheRightItemCurrent) {
    struct {
        int Current, Remove;
        const char* Titles;
        int After;
    } Cases[] = {
        {2, 2, "AB", 1},  // the last one current and removed: the new last one
        {1, 1, "AC", 1},  // the current one removed: the one that followed it
        {0, 2, "AB", 0},  // another one removed
        {2, 0, "BC", 1},  // one before the current one removed
        {1, 5, "ABC", 1}, // out of range: nothing
        {1, -1, "ABC", 1},
    };
    // Each case starts from a fresh A, B, C list with the chosen current item before the removal.
    for (const auto& C : Cases) {
        List->Clear();
        AddNamed("ABC");
        List->SetIndex(C.Current);
        List->Remove(C.Remove);
        EXPECT_EQ(Titles(), C.Titles) << C.Current << "/" << C.Remove;
        EXPECT_EQ(List->CurrentIndex(), C.After) << C.Current << "/" << C.Remove;
    }
    List->Clear();
    AddNamed("A");
    // Removing the only item leaves no current item.
    List->Remove(0);
    EXPECT_EQ(List->CurrentIndex(), -1);
    EXPECT_FALSE(List->HasCurrent());
}

TEST_F(PlaylistTest, MovesKeepTheCurrentItemCurrent) {
    AddNamed("ABC");
    List->SetIndex(1);
    // MoveUp swaps an item with the one above it, MoveDown with the one below, and the current
    // index moves with the current item.
    List->MoveUp(1);
    EXPECT_EQ(Titles(), "BAC");
    EXPECT_EQ(List->CurrentIndex(), 0);
    List->MoveDown(0);
    EXPECT_EQ(Titles(), "ABC");
    EXPECT_EQ(List->CurrentIndex(), 1);
    List->MoveDown(0); // the current item moves up by the swap
    EXPECT_EQ(Titles(), "BAC");
    EXPECT_EQ(List->CurrentIndex(), 0);
    // Moving the first item up or the last item down is ignored, like any index out of range.
    for (int Bad : {-1, 0, 3, 99})
        List->MoveUp(Bad);
    for (int Bad : {-1, 2, 3, 99})
        List->MoveDown(Bad);
    EXPECT_EQ(Titles(), "BAC");
    EXPECT_EQ(List->Current().Title, "B");
}

TEST_F(PlaylistTest, NavigationWrapsAround) {
    // On an empty list every step fails, peeks return an empty item, and SetIndex leaves the index
    // at -1.
    EXPECT_FALSE(List->Advance());
    EXPECT_FALSE(List->GoPrev());
    EXPECT_FALSE(List->JumpRandom());
    EXPECT_EQ(List->PeekNext().Path, "");
    EXPECT_EQ(List->Current().Path, "");
    List->SetIndex(3);
    EXPECT_EQ(List->CurrentIndex(), -1);

    AddNamed("ABC");
    // With items present, SetIndex clamps into range: -5 gives 0 and 99 gives 2.
    List->SetIndex(-5);
    EXPECT_EQ(List->CurrentIndex(), 0);
    List->SetIndex(99);
    EXPECT_EQ(List->CurrentIndex(), 2);
    // From the last item, PeekNext wraps to the first without moving. Advance then moves there,
    // and GoPrev from 0 wraps back to 2.
    EXPECT_EQ(List->PeekNext().Title, "A");
    EXPECT_TRUE(List->Advance());
    EXPECT_EQ(List->CurrentIndex(), 0);
    EXPECT_EQ(List->PeekNext().Title, "B");
    EXPECT_TRUE(List->GoPrev());
    EXPECT_EQ(List->CurrentIndex(), 2);
    EXPECT_EQ(List->Current().Title, "C");

    // A snapshot does not follow later edits.
    const TPlaylistItem Snap = List->Current();
    List->Clear();
    EXPECT_EQ(Snap.Title, "C");
}

TEST_F(PlaylistTest, JumpRandomOnOneAndTwoItems) {
    AddNamed("A");
    // With one item the jump succeeds and stays on that item.
    EXPECT_TRUE(List->JumpRandom());
    EXPECT_EQ(List->CurrentIndex(), 0);
    AddNamed("B");
    // Two items: the other one, unless 13 draws in a row hit the current one
    // (1 in 8192): a few hundred jumps may show at most a handful of stays.
    int Stays = 0;
    for (int I = 0; I < 400; ++I) {
        const int Before = List->CurrentIndex();
        EXPECT_TRUE(List->JumpRandom());
        Stays += List->CurrentIndex() == Before;
    }
    // 400 jumps at a 1 in 8192 chance of staying expect about 400 / 8192 ≈ 0.05 stays, so 3 is a
    // loose bound.
    EXPECT_LE(Stays, 3);
    AddNamed("CDE");
    std::set<int> Seen;
    for (int I = 0; I < 400; ++I) {
        List->JumpRandom();
        Seen.insert(List->CurrentIndex());
    }
    // Five items and 400 jumps are expected to reach every position at least once.
    EXPECT_EQ(Seen.size(), 5u);
}

// ---- File and documents --------------------------------------------------------------

TEST(PlaylistText, EscapingAndNumbers) {
    // A line feed or carriage return (a file name may hold one) is kept.
    EXPECT_EQ(TPlaylist::JsonEsc("a\\b\"c\r\nd\te"), "a\\\\b\\\"c\\r\\nd\\u0009e");
    EXPECT_EQ(TPlaylist::JsonEsc("ação/ü"), "ação/ü");
    // FormatDuration rounds to three decimals and drops trailing zeros and a bare point. For
    // example, 12.3456 gives 12.346, 3.0004 gives 3.000 and so "3", and 99999.9999 rounds up to
    // 100000.
    struct {
        double V;
        const char* T;
    } Cases[] = {{215.5, "215.5"}, {180, "180"},          {0, "0"}, {12.3456, "12.346"}, {0.2, "0.2"},
                 {3.0004, "3"},    {99999.9999, "100000"}};
    for (const auto& C : Cases)
        EXPECT_EQ(TPlaylist::FormatDuration(C.V), C.T) << C.V;
}

// ParseDurationToken reads hours:minutes:seconds, with a fractional part after a dot or a comma:
// 1:02:03 is 3600 + 120 + 3 = 3723. Two fields, non-numbers, N/A and negative values give 0.
TEST(PlaylistText, DurationTokens) {
    struct {
        const char* T;
        double V;
    } Cases[] = {{"00:03:35.50", 215.5}, {"1:02:03", 3723},     {"N/A", 0},     {"00:00", 0},
                 {"x:y:z", 0},           {"00:00:00,25", 0.25}, {"-1:00:00", 0}};
    for (const auto& C : Cases)
        EXPECT_DOUBLE_EQ(TPlaylist::ParseDurationToken(C.T), C.V) << C.T;
}

TEST_F(PlaylistTest, TheFileByteForByte) {
    // An empty list is saved as index -1 and an empty items array, with CRLF line ends and
    // two-space indentation.
    List->SaveToFile();
    EXPECT_EQ(ReadFileText(Dir.File("list.json")), "{\r\n  \"index\": -1,\r\n  \"items\": [\r\n  ]\r\n}\r\n");

    // The backslash and quotes in this name check escaping in both the path and the title. The
    // folder path is escaped as well, since it is part of each path.
    const std::string A = Touch("a\\b \"q\".mp3");
    const std::string B = Touch("b.wav");
    List->AddFile(A, false);
    List->AddFile(B, false);
    List->SetItemDuration(0, 215.5);
    List->SetItemDuration(1, 0.2);
    List->SetIndex(1);
    // Saved items hold only path, title, artist and duration. Each item sits on its own line,
    // indented by four spaces, with a comma after every item but the last.
    List->SaveToFile();
    const std::string EscDir = TPlaylist::JsonEsc(Dir.Path());
    EXPECT_EQ(
        ReadFileText(Dir.File("list.json")),
        "{\r\n  \"index\": 1,\r\n  \"items\": [\r\n"
        "    {\"path\":\"" +
            EscDir +
            "a\\\\b \\\"q\\\".mp3\",\"title\":\"a\\\\b \\\"q\\\"\",\"artist\":\"\",\"duration\":215.5},\r\n"
            "    {\"path\":\"" +
            EscDir +
            "b.wav\",\"title\":\"b\",\"artist\":\"\",\"duration\":0.2}\r\n"
            "  ]\r\n}\r\n");
    // Nothing of the temporary file is left beside it.
    int Files = 0;
    for (const auto& E : std::filesystem::directory_iterator(Dir.Path()))
        Files += E.path().filename().string().rfind("list.json", 0) == 0;
    EXPECT_EQ(Files, 1);
}

TEST_F(PlaylistTest, SaveAndLoadKeepPathsOrderIndexAndTitles) {
    AddNamed("ABC");
    // The fourth name holds a tab, a backslash, quotes and accented letters.
    const std::string Odd = Touch("tab\there\\ \"quoted\" ção.mp3");
    List->AddFile(Odd, false);
    List->SetItemDuration(0, 100);
    List->SetIndex(2);
    List->SaveToFile();

    TPlaylist Other(Dir.File("list.json"));
    Other.LoadFromFile();
    ASSERT_EQ(Other.GetCount(), 4);
    EXPECT_EQ(Other.CurrentIndex(), 2);
    const auto Before = List->Items();
    const auto After = Other.Items();
    for (size_t I = 0; I < Before.size(); ++I) {
        EXPECT_EQ(After[I].Path, Before[I].Path);
        EXPECT_EQ(After[I].Title, Before[I].Title); // backslashes are not doubled by a round trip
        EXPECT_EQ(After[I].Artist, "");
        // Duration 100 was saved for the first item, yet the loaded items have 0, so loading does
        // not restore durations.
        EXPECT_EQ(After[I].DurationSec, 0);
    }
    // The document is valid JSON whatever the names hold.
    const auto J = nlohmann::json::parse(Other.ToJson());
    EXPECT_EQ(J["items"][3]["path"], Odd);
}

TEST_F(PlaylistTest, LoadingClampsTheIndexAndKeepsMissingFiles) {
    const std::string A = Touch("A.mp3"), B = Touch("B.mp3"), C = Touch("C.mp3");
    // Item builds one entry from an escaped path, followed by raw extra text.
    auto Item = [](const std::string& P, const std::string& Rest) {
        return "{\"path\":\"" + TPlaylist::JsonEsc(P) + "\"" + Rest + "}";
    };
    // In the cases below, an index of 7 past four items and an index of -1 with items both fall to
    // 0. An empty list gives -1 whatever the index, and unreadable text gives an empty list. A
    // title given in the entry, with escaped quotes, replaces the one taken from the file name.
    struct {
        std::string Text;
        int Count;
        int Index;
        std::string Titles;
    } Cases[] = {
        {"{\"index\": 7, \"items\": [" + Item(A, "") + "," + Item(Dir.File("gone.mp3"), "") + "," +
             Item(B, "") + "," + Item(C, "") + "]}",
         4, 0, "AgoneBC"}, // a file that is away stays listed
        {"{\"index\": -1, \"items\": [" + Item(A, "") + "]}", 1, 0, "A"},
        {"{\"index\":\t2, \"items\": []}", 0, -1, ""},
        {"not json at all", 0, -1, ""},
        {"\xEF\xBB\xBF{\"index\": 1, \"items\": [" + Item(A, ",\"title\":\"Named \\\"x\\\"\"") + "," +
             Item(B, "") + "]}",
         2, 1, "Named \"x\"B"},
        // The title key more than 200 characters after the path: the file name's title.
        {"{\"index\": 0, \"items\": [" +
             Item(A, ",\"pad\":\"" + std::string(200, 'x') + "\",\"title\":\"Far\"") + "]}",
         1, 0, "A"},
        // A duplicate entry is listed once.
        {"{\"index\": 0, \"items\": [" + Item(A, "") + "," + Item(A, "") + "]}", 1, 0, "A"},
    };
    for (const auto& Case : Cases) {
        WriteFileText(Dir.File("in.json"), Case.Text);
        AddNamed("Z"); // replaced by the load
        List->LoadFromFile(Dir.File("in.json"));
        EXPECT_EQ(List->GetCount(), Case.Count) << Case.Text;
        EXPECT_EQ(List->CurrentIndex(), Case.Index) << Case.Text;
        EXPECT_EQ(Titles(), Case.Titles) << Case.Text;
        List->Clear();
    }
    // The document marks the item whose file is away.
    WriteFileText(Dir.File("in.json"),
                  "{\"index\": 0, \"items\": [" + Item(A, "") + "," + Item(Dir.File("gone.mp3"), "") + "]}");
    List->LoadFromFile(Dir.File("in.json"));
    const auto Doc = nlohmann::json::parse(List->ToJson());
    // Only the item whose file is absent carries "missing": true; present items omit the key.
    EXPECT_FALSE(Doc["items"][0].contains("missing"));
    EXPECT_EQ(Doc["items"][1]["missing"], true);
    List->Clear();
    // A missing file changes nothing.
    AddNamed("Q");
    List->LoadFromFile(Dir.File("absent.json"));
    EXPECT_EQ(Titles(), "Q");
}

TEST_F(PlaylistTest, SaveErrorsReachTheCaller) {
    AddNamed("A");
    // A folder that does not exist and a path that is itself a folder both make the save throw.
    EXPECT_THROW(List->SaveToFile(Dir.File("no/such/folder/list.json")), std::runtime_error);
    EXPECT_THROW(List->SaveToFile(Dir.Path()), std::runtime_error);
}

TEST_F(PlaylistTest, AFullDiskLeavesTheFormerFileWhole) {
    AddNamed("AB");
    List->SaveToFile();
    const std::string Before = ReadFileText(Dir.File("list.json"));
    AddNamed("CDEFGH"); // the new file is longer than the disk allows
    {
        // Files are limited to the old file's length, so the longer text cannot be written and the
        // save throws.
        TFileSizeLimit Full(Before.size());
        ASSERT_TRUE(Full.Set());
        EXPECT_THROW(List->SaveToFile(), std::runtime_error);
    }
    EXPECT_EQ(ReadFileText(Dir.File("list.json")), Before);
    // Nothing of the temporary file is left beside it.
    for (const auto& E : std::filesystem::directory_iterator(Dir.Path()))
        EXPECT_EQ(E.path().filename().string().find("list.json."), std::string::npos) << E.path();
    // With the limit gone, the next save writes all eight items.
    List->SaveToFile();
    TPlaylist Other(Dir.File("list.json"));
    Other.LoadFromFile();
    EXPECT_EQ(Other.GetCount(), 8);
}

TEST_F(PlaylistTest, TheDocumentAndItsTotals) {
    // The document lists counts and totals before the items, and an empty list gives zero for
    // each.
    EXPECT_EQ(List->ToJson(), "{\"index\":-1,\"count\":0,\"durationKnown\":0,\"totalDuration\":0,"
                              "\"totalDurationEst\":0,\"unplayable\":0,\"items\":[]}");
    AddNamed("ABCD");
    const double Durations[] = {100, 200, 0, 0.1};
    for (int I = 0; I < 4; ++I)
        List->SetItemDuration(I, Durations[I]);
    int32_t Known = -1, Total = -1;
    double KnownTotal = -1, Est = -1;
    // Only 100 and 200 count as known, so KnownTotal is 300. The estimate spreads their average
    // over every item: 300 / 2 * 4 = 600.
    List->DurationStats(Known, Total, KnownTotal, Est);
    EXPECT_EQ(Known, 2);
    EXPECT_EQ(Total, 4);
    EXPECT_DOUBLE_EQ(KnownTotal, 300);
    EXPECT_DOUBLE_EQ(Est, 600);

    List->SetItemDuration(3, 0.2); // written, but not counted as known
    List->SetItemDuration(2, -5);  // stored as 0
    List->SetItemDuration(9, 5);   // no such item
    const std::string P = TPlaylist::JsonEsc(Dir.Path());
    // Items counted as known are marked measured and the others pending. ToJson also adds each
    // item's index and an empty problem, which the saved file leaves out.
    EXPECT_EQ(List->ToJson(), "{\"index\":0,\"count\":4,\"durationKnown\":2,\"totalDuration\":300,"
                              "\"totalDurationEst\":600,\"unplayable\":0,\"items\":["
                              "{\"index\":0,\"path\":\"" +
                                  P +
                                  "A.mp3\",\"title\":\"A\",\"artist\":\"\",\"duration\":100,"
                                  "\"state\":\"measured\",\"problem\":\"\"},"
                                  "{\"index\":1,\"path\":\"" +
                                  P +
                                  "B.mp3\",\"title\":\"B\",\"artist\":\"\",\"duration\":200,"
                                  "\"state\":\"measured\",\"problem\":\"\"},"
                                  "{\"index\":2,\"path\":\"" +
                                  P +
                                  "C.mp3\",\"title\":\"C\",\"artist\":\"\",\"duration\":0,"
                                  "\"state\":\"pending\",\"problem\":\"\"},"
                                  "{\"index\":3,\"path\":\"" +
                                  P +
                                  "D.mp3\",\"title\":\"D\",\"artist\":\"\",\"duration\":0.2,"
                                  "\"state\":\"pending\",\"problem\":\"\"}]}");

    List->Clear();
    AddNamed("E");
    // With no known duration there is no average, so the estimate is 0.
    List->DurationStats(Known, Total, KnownTotal, Est);
    EXPECT_EQ(Known, 0);
    EXPECT_EQ(Total, 1);
    EXPECT_EQ(Est, 0);
}

TEST_F(PlaylistTest, EnsureDurationOfAKnownItemStartsNoTool) {
    TPlaylist::SetProbeToolFolder(Dir.Path()); // no tool here; PATH would have one
    AddNamed("A");
    List->SetItemDuration(0, 180);
    // A stored duration is returned as it is, and indexes out of range return 0.
    EXPECT_EQ(List->EnsureDuration(0), 180);
    EXPECT_EQ(List->EnsureDuration(1), 0);
    EXPECT_EQ(List->EnsureDuration(-1), 0);
    // The tool folder is set through the class rather than on this list, so it is reset here to
    // keep it out of later tests.
    TPlaylist::SetProbeToolFolder("");
}

// ExpandPath works on the text. It collapses repeated slashes, resolves . and .., keeps .. at the
// root at the root, drops a trailing slash, and puts the working folder before a relative path.
TEST(PlaylistPaths, ExpandPath) {
    struct {
        const char* In;
        const char* Out;
    } Cases[] = {{"/a/b/../c/./d.mp3", "/a/c/d.mp3"}, {"//a///b", "/a/b"}, {"/..", "/"}, {"/a/b/", "/a/b"}};
    for (const auto& C : Cases)
        EXPECT_EQ(TPlaylist::ExpandPath(C.In), C.Out) << C.In;
    char Cwd[4096];
    ASSERT_NE(getcwd(Cwd, sizeof Cwd), nullptr);
    EXPECT_EQ(TPlaylist::ExpandPath("x.mp3"), std::string(Cwd) + "/x.mp3");
    EXPECT_EQ(TPlaylist::DefaultPath().substr(TPlaylist::DefaultPath().rfind('/')),
              "/ridizidaze-playlist.json");
}

} // namespace
