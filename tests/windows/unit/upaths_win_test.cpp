// The program's files on Windows: folders end in '\', either separator
// works, names compare without regard to letter case, PATH splits at ';',
// and a file is replaced whole.
#include "platform/upaths.h"
#include "platform/uwide_win.h"
#include "support/tempdir.h"

#include <windows.h>

#include <gtest/gtest.h>
#include <map>
#include <set>

TEST(WindowsPaths, FoldersEndInABackslash) {
    // A separator is added only when none ends the path, and a trailing '/' is kept as it is.
    EXPECT_EQ(WithSlash("C:\\radio"), "C:\\radio\\");
    EXPECT_EQ(WithSlash("C:\\radio\\"), "C:\\radio\\");
    EXPECT_EQ(WithSlash("C:/radio/"), "C:/radio/");
    const std::string Exe = ExePath();
    ASSERT_FALSE(Exe.empty());
    // ExeFolder is ExePath cut just after its last '\', so "C:\build\t.exe" gives "C:\build\".
    EXPECT_EQ(ExeFolder(), Exe.substr(0, Exe.rfind('\\') + 1));
    EXPECT_TRUE(FileExists(Exe));
    EXPECT_TRUE(DirectoryExists(ExeFolder()));
    // The ".." is resolved and a '\' appended: "C:\radio\sub\..\station" becomes
    // "C:\radio\station\".
    SetDataFolder("C:\\radio\\sub\\..\\station");
    EXPECT_EQ(DataFolder(), "C:\\radio\\station\\");
}

TEST(WindowsPaths, DataFolderBesideTheProgramWhenWritable) {
    // The variable is cleared first so a value from outside cannot decide the folder; an explicit
    // argument wins, then RIDIZIDAZE_HOME, then the program's folder.
    SetEnvironmentVariableW(L"RIDIZIDAZE_HOME", nullptr);
    EXPECT_EQ(ChooseDataFolder("D:\\x"), "D:\\x\\");
    EXPECT_EQ(ChooseDataFolder(""), ExeFolder()); // the build folder is writable
    // Set through the wide API, the non-ASCII value must come back in the same narrow form as the
    // literal below.
    SetEnvironmentVariableW(L"RIDIZIDAZE_HOME", L"C:\\estação");
    EXPECT_EQ(ChooseDataFolder(""), "C:\\estação\\");
    // Cleared again so later tests see no override.
    SetEnvironmentVariableW(L"RIDIZIDAZE_HOME", nullptr);
    // No probe file is left behind.
    std::set<std::string> Left;
    ForEachDirEntry(ExeFolder(), [&](const TDirEntry& E) {
        // rfind with position 0 only matches at the start, so this keeps names that begin with the
        // probe prefix.
        if (E.Name.rfind("ridizidaze-probe", 0) == 0) Left.insert(E.Name);
    });
    EXPECT_TRUE(Left.empty());
}

TEST(WindowsPaths, SearchPathSplitsAtSemicolons) {
    using TFolders = std::vector<std::string>;
    struct Case {
        const char* Value;
        TFolders Want;
    };
    // Empty parts are dropped, a trailing '\' is kept, and the double quotes around a part are
    // removed.
    const Case Cases[] = {
        {"", {}},
        {";;;", {}},
        {"C:\\ffmpeg\\bin", {"C:\\ffmpeg\\bin"}},
        {"C:\\a;D:\\b\\;;C:\\c", {"C:\\a", "D:\\b\\", "C:\\c"}},
        {"\"C:\\Program Files\\x\";C:\\y", {"C:\\Program Files\\x", "C:\\y"}},
    };
    for (const Case& C : Cases)
        EXPECT_EQ(SearchPathFolders(C.Value), C.Want) << '"' << C.Value << '"';
}

TEST(WindowsPaths, SamePathIgnoresCaseAndSeparator) {
    EXPECT_TRUE(SamePath("C:\\Music\\Song.mp3", "c:\\music\\song.MP3"));
    EXPECT_TRUE(SamePath("C:/Music/Song.mp3", "C:\\Music\\Song.mp3"));
    // Case folding must cover accented letters too, not only ASCII.
    EXPECT_TRUE(SamePath("C:\\Música\\Ção.mp3", "C:\\MÚSICA\\çÃO.mp3"));
    EXPECT_FALSE(SamePath("C:\\Music\\Song.mp3", "C:\\Music\\Song.mp4"));
}

TEST(WindowsPaths, FilesFoldersAndEntriesWithUnicodeNames) {
    TTempDir Dir;
    const std::string Name = "Canção ♪.mp3";
    WriteFileText(Dir.File(Name), "abc");
    WriteFileText(Dir.File(".hidden.mp3"), "");
    // Both separators may be mixed, and every missing level is created.
    ASSERT_TRUE(ForceDirectories(Dir.File("a\\b/c")));
    EXPECT_TRUE(DirectoryExists(Dir.File("a/b")));
    EXPECT_TRUE(FileExists(Dir.File(Name)));
    EXPECT_FALSE(FileExists(Dir.File("a")));
    EXPECT_FALSE(DirectoryExists(Dir.File(Name)));

    std::set<std::string> Files, Dirs;
    std::map<std::string, int64_t> Sizes;
    // The third argument picks which entries get a size: only Name is sized, and the other entries
    // report -1. The entry list holds the dot file but not "." or "..".
    ASSERT_TRUE(ForEachDirEntry(
        Dir.Path(),
        [&](const TDirEntry& E) {
            (E.IsFile ? Files : Dirs).insert(E.Name);
            Sizes[E.Name] = E.Size;
        },
        [&](const std::string& N) { return N == Name; }));
    EXPECT_EQ(Files, (std::set<std::string>{Name, ".hidden.mp3"}));
    EXPECT_EQ(Dirs, (std::set<std::string>{"a"}));
    EXPECT_EQ(Sizes[Name], 3);
    EXPECT_EQ(Sizes[".hidden.mp3"], -1);
    // A missing folder makes the walk fail, while an empty one succeeds with no calls.
    EXPECT_FALSE(ForEachDirEntry(Dir.File("nowhere"), [](const TDirEntry&) {}));
    EXPECT_TRUE(ForEachDirEntry(Dir.File("a/b/c"), [](const TDirEntry&) {})); // empty

    // (0, 0) stands for "not a folder", as the file case below shows; a ".." detour gives the same
    // identity as the plain path.
    EXPECT_NE(FolderIdentity(Dir.File("a")), (std::pair<uint64_t, uint64_t>(0, 0)));
    EXPECT_NE(FolderIdentity(Dir.File("a")), FolderIdentity(Dir.File("a/b")));
    EXPECT_EQ(FolderIdentity(Dir.File("a")), FolderIdentity(Dir.File("a\\b\\..")));
    EXPECT_EQ(FolderIdentity(Dir.File(Name)), (std::pair<uint64_t, uint64_t>(0, 0)));

    // The checker answers as a lookup of each path, also once it lists the folder.
    for (int I = 0; I < 40; ++I)
        WriteFileText(Dir.File(std::to_string(I) + ".mp3"), "");
    TFileChecker C;
    // The second round asks every question again, so nothing the checker keeps from the first
    // round may change an answer.
    for (int Round = 0; Round < 2; ++Round) {
        for (int I = 0; I < 40; ++I)
            EXPECT_TRUE(C.IsFile(Dir.File(std::to_string(I) + ".mp3"))) << I;
        EXPECT_TRUE(C.IsFile(Dir.File(Name)));
        EXPECT_TRUE(C.IsFile(Dir.File("1.MP3"))); // letter case does not matter
        EXPECT_FALSE(C.IsFile(Dir.File("a")));
        // Only 0 to 39 were written.
        EXPECT_FALSE(C.IsFile(Dir.File("40.mp3")));
        // A file inside a missing folder is answered false rather than as an error.
        EXPECT_FALSE(C.IsFile(Dir.File("nowhere\\x.mp3")));
    }
}

TEST(WindowsPaths, ReplaceFileTextLeavesTheWholeNewFileOnly) {
    TTempDir Dir;
    const std::string Path = Dir.File("perfil.ini");
    // 0 means success; a missing parent folder or a target that is a folder gives a non-zero
    // result.
    ASSERT_EQ(ReplaceFileText(Path, "one", 0600), 0);
    ASSERT_EQ(ReplaceFileText(Path, "two\r\nlines", 0600), 0);
    std::string Text;
    ASSERT_TRUE(ReadFileText(Path, Text));
    EXPECT_EQ(Text, "two\r\nlines");
    EXPECT_NE(ReplaceFileText(Dir.File("missing\\x.ini"), "x", 0600), 0);
    EXPECT_NE(ReplaceFileText(Dir.Path(), "x", 0600), 0);
    // Only perfil.ini may remain: neither the replacements nor the failed attempts leave another
    // file behind.
    int Count = 0;
    ForEachDirEntry(Dir.Path(), [&](const TDirEntry&) { ++Count; });
    EXPECT_EQ(Count, 1);
    EXPECT_FALSE(ReadFileText(Dir.File("missing.ini"), Text));
}

TEST(WindowsPaths, LogRotatesAtItsLimit) {
    TTempDir Dir;
    // Each line takes 102 bytes with its "\r\n", so 25 lines make 2550 bytes, more than twice the
    // 1024-byte limit.
    SetLogSizeLimit(1024);
    const std::string Log = Dir.File("ridizidaze-log.txt");
    const std::string Line(100, 'x');
    for (int I = 0; I < 25; ++I)
        AppendTextLine(Log, Line);
    // Set back so the small limit does not reach the tests that follow.
    SetLogSizeLimit(0);
    std::string Now, Old;
    ASSERT_TRUE(ReadFileText(Log, Now));
    ASSERT_TRUE(ReadFileText(Dir.File("ridizidaze-log.1.txt"), Old));
    EXPECT_LT(Now.size(), 1024u + 102u);
    EXPECT_GE(Old.size(), 1024u);
    // The current file starts with a whole line, so a rotation never splits one.
    EXPECT_EQ(Now.substr(0, 102), Line + "\r\n");
    // ".1" goes before the name's last extension only; a dot in a folder name does not count,
    // while "ridizidaze-log.txt" gives "ridizidaze-log.1.txt".
    EXPECT_EQ(RotatedLogName("C:\\a.b\\log"), "C:\\a.b\\log.1");
}
