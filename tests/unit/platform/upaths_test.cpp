// File helpers of the platform layer: the file checker used when a playlist
// is loaded, and the folder listing.
#include "platform/upaths.h"
#include "support/tempdir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <set>

namespace fs = std::filesystem;

// The checker must give the same answer a direct lookup would: regular files count, also through a
// link, while folders, dangling links and absent names do not.
TEST(FileChecker, SameAnswersAsALookupOfEachPath) {
    TTempDir Dir;
    for (int I = 0; I < 40; ++I)
        WriteFileText(Dir.File(std::to_string(I) + ".mp3"), "");
    fs::create_directory(Dir.File("sub"));
    WriteFileText(Dir.File("sub/in.mp3"), "");
    // Three links cover the kinds the checker must tell apart: one to a file, one to nothing, and
    // one to a folder.
    fs::create_symlink(Dir.File("3.mp3"), Dir.File("link.mp3"));
    fs::create_symlink(Dir.File("gone.mp3"), Dir.File("dangling.mp3"));
    fs::create_symlink(Dir.File("sub"), Dir.File("dirlink"));

    TFileChecker C;
    // Many paths of one folder in a row: past the first few the folder's
    // listing answers, and must answer the same.
    for (int Round = 0; Round < 2; ++Round) {
        for (int I = 0; I < 40; ++I)
            EXPECT_TRUE(C.IsFile(Dir.File(std::to_string(I) + ".mp3"))) << I;
        EXPECT_TRUE(C.IsFile(Dir.File("link.mp3")));
        EXPECT_FALSE(C.IsFile(Dir.File("dangling.mp3")));
        EXPECT_FALSE(C.IsFile(Dir.File("sub")));
        EXPECT_FALSE(C.IsFile(Dir.File("dirlink")));
        // 40.mp3 was never written, so the listing must not report a name it lacks.
        EXPECT_FALSE(C.IsFile(Dir.File("40.mp3")));
        EXPECT_TRUE(C.IsFile(Dir.File("sub/in.mp3")));
        // A path through a linked folder reaches the file inside it, as a lookup would.
        EXPECT_TRUE(C.IsFile(Dir.File("dirlink/in.mp3")));
        EXPECT_FALSE(C.IsFile(Dir.File("nowhere/in.mp3")));
    }
    // Neither an empty path nor the root is a file.
    EXPECT_FALSE(C.IsFile(""));
    EXPECT_FALSE(C.IsFile("/"));
}

TEST(DirEntries, EveryEntryWithItsKind) {
    TTempDir Dir;
    WriteFileText(Dir.File(".hidden.mp3"), "");
    WriteFileText(Dir.File("a.mp3"), "");
    fs::create_directory(Dir.File("sub"));
    fs::create_symlink(Dir.File("sub"), Dir.File("dirlink"));
    fs::create_symlink(Dir.File("gone"), Dir.File("dangling"));
    std::set<std::string> Files, Dirs, Other;
    // For a readable folder ForEachDirEntry returns true; the callback sorts each entry by its
    // flags, and an entry with neither flag set goes to Other.
    ASSERT_TRUE(ForEachDirEntry(Dir.Path(), [&](const TDirEntry& E) {
        (E.IsFile ? Files : E.IsDir ? Dirs : Other).insert(E.Name);
    }));
    // Hidden names are listed like any other.
    EXPECT_EQ(Files, (std::set<std::string>{".hidden.mp3", "a.mp3"}));
    // Links are classified by their target: dirlink counts as a folder, and the dangling link,
    // having no target, as neither.
    EXPECT_EQ(Dirs, (std::set<std::string>{"sub", "dirlink"}));
    EXPECT_EQ(Other, (std::set<std::string>{"dangling"}));
    EXPECT_FALSE(ForEachDirEntry(Dir.File("nowhere"), [](const TDirEntry&) {}));
    // FolderIdentity follows the link, so both names give the same pair; a file, not being a
    // folder, gives (0, 0).
    EXPECT_EQ(FolderIdentity(Dir.File("dirlink")), FolderIdentity(Dir.File("sub")));
    EXPECT_EQ(FolderIdentity(Dir.File("a.mp3")), (std::pair<uint64_t, uint64_t>(0, 0)));
}

TEST(SearchPath, FoldersInOrderWithoutEmptyEntries) {
    using TFolders = std::vector<std::string>;
    struct Case {
        const char* Value;
        TFolders Want;
    };
    // Empty entries before, between or after colons are dropped, and a trailing slash inside an
    // entry stays.
    const Case cases[] = {
        {"", {}},
        {":::", {}},
        {"/usr/bin", {"/usr/bin"}},
        {"/a:/b/:/c", {"/a", "/b/", "/c"}},
        {"::/a:::/b:", {"/a", "/b"}},
        {" /a : /b", {" /a ", " /b"}}, // kept as they are; callers decide about blanks
    };
    for (const Case& c : cases)
        EXPECT_EQ(SearchPathFolders(c.Value), c.Want) << '"' << c.Value << '"';
}
