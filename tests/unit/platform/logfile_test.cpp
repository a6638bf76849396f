// Log files stay bounded: a log that reached its limit is rotated to one old
// file before the next line is written.
#include "platform/upaths.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {
uint64_t SizeOf(const std::string& Path) {
    struct stat St {};
    return stat(Path.c_str(), &St) == 0 ? static_cast<uint64_t>(St.st_size) : 0;
}
} // namespace

TEST(LogFile, RotatedNames) {
    const std::pair<const char*, const char*> Cases[] = {
        {"/d/ridizidaze-log.txt", "/d/ridizidaze-log.1.txt"},
        {"/d/ridizidaze-boot.log", "/d/ridizidaze-boot.1.log"},
        {"/d.x/name", "/d.x/name.1"},
        {"/d/.hidden", "/d/.hidden.1"},
        {"plain", "plain.1"},
    };
    for (const auto& [In, Want] : Cases)
        EXPECT_EQ(RotatedLogName(In), Want) << In;
}

TEST(LogFile, RotatesAtTheLimitKeepingOneOldFile) {
    TTempDir Dir;
    const std::string Log = Dir.File("ridizidaze-log.txt"), Old = Dir.File("ridizidaze-log.1.txt");
    SetLogSizeLimit(2000);
    const std::string Line(98, 'x'); // 100 bytes with CR LF
    for (int I = 0; I < 20; ++I)
        AppendTextLine(Log, Line);
    EXPECT_EQ(SizeOf(Log), 2000u);
    EXPECT_FALSE(FileExists(Old));
    AppendTextLine(Log, "first of the new file");
    EXPECT_EQ(ReadFileText(Log), "first of the new file\r\n");
    EXPECT_EQ(SizeOf(Old), 2000u);
    // A thousand lines later: never more than the limit, one old file.
    for (int I = 0; I < 1000; ++I)
        AppendTextLine(Log, Line);
    EXPECT_LE(SizeOf(Log), 2000u);
    EXPECT_EQ(SizeOf(Old), 2000u);
    EXPECT_FALSE(FileExists(Dir.File("ridizidaze-log.1.1.txt")));
    EXPECT_FALSE(FileExists(Dir.File("ridizidaze-log.2.txt")));
    SetLogSizeLimit(0);
    EXPECT_EQ(LogSizeLimit(), 10'000'000u);
}
