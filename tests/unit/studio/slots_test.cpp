// The slot files of the effect pads and the cart wall: reading and writing
// their name=value lines, the paths of an effects value, and the documents.
#include "server/uslots.h"

#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

// Parse splits on CRLF, LF or a lone CR and keeps blank lines in between. It drops a leading
// byte-order mark, and a final line end adds no empty line.
TEST(SlotFile, ReadsEveryLineEndAndWritesCrLf) {
    const struct {
        std::string Text;
        std::vector<std::string> Lines;
    } Cases[] = {
        {"1=a.wav\r\n2=b.wav\r\n", {"1=a.wav", "2=b.wav"}},
        {"1=a.wav\n2=b.wav", {"1=a.wav", "2=b.wav"}},
        {"1=a.wav\r2=b.wav\r", {"1=a.wav", "2=b.wav"}},
        {"1=a.wav\r\n\r\n2=b.wav\n", {"1=a.wav", "", "2=b.wav"}},
        {"\xEF\xBB\xBF"
         "1=a.wav\r\n",
         {"1=a.wav"}},
        {"", {}},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Text);
        const TSlotMap M = TSlotMap::Parse(C.Text);
        EXPECT_EQ(M.Lines(), C.Lines);
        // Text ends every line with CRLF, so the expected text is each line plus CRLF, and no
        // lines give "".
        std::string Want;
        for (const auto& L : C.Lines)
            Want += L + "\r\n";
        EXPECT_EQ(M.Text(), Want);
    }
}

TEST(SlotFile, IdsIgnoreLetterCaseAndTheFirstLineCounts) {
    // A line without = has no id. Value takes the first line whose id matches ignoring case, and
    // the value is everything after the first =.
    TSlotMap M = TSlotMap::Parse("Pad=one.wav\r\nno equals sign\r\npad=two.wav\r\nx=a=b\r\n");
    EXPECT_EQ(M.Value("PAD"), "one.wav");
    EXPECT_EQ(M.Value("x"), "a=b") << "the value is everything after the first =";
    EXPECT_EQ(M.Value("no equals sign"), "");
    EXPECT_EQ(M.Value("missing"), "");

    // Set rewrites the first matching line in place with the new spelling of the id (pAd) and
    // appends an unknown id at the end.
    M.Set("pAd", "new.wav");
    M.Set("Other", "o.wav");
    EXPECT_EQ(M.Text(), "pAd=new.wav\r\nno equals sign\r\npad=two.wav\r\nx=a=b\r\nOther=o.wav\r\n");
    // Delete removes only the first match, so the second pad line survives.
    M.Delete("PAD");
    EXPECT_EQ(M.Text(), "no equals sign\r\npad=two.wav\r\nx=a=b\r\nOther=o.wav\r\n") << "only the first";
    M.Delete("nothing");
    EXPECT_EQ(M.Lines().size(), 4u);

    // An id must be non-empty and hold no =, CR or LF; non-ASCII letters and spaces are allowed.
    EXPECT_TRUE(IsValidSlotId("Pad 1 ç"));
    for (const char* Bad : {"", "a=b", "a\nb", "a\rb"})
        EXPECT_FALSE(IsValidSlotId(Bad)) << Bad;
    // A value with a line break would add another slot line when saved, so it is rejected.
    EXPECT_FALSE(IsValidSlotValue("/a\n2=/b"));
}

// Paths are split on | or tab, trimmed, and empty pieces dropped; joining trims each path and
// skips empty ones.
TEST(SlotFile, EffectsValuesSplitAndJoin) {
    const struct {
        std::string Value;
        std::vector<std::string> Paths;
    } Cases[] = {
        {"/a.wav", {"/a.wav"}},
        {"  /a b.wav  ", {"/a b.wav"}},
        {"/a.wav | /b.wav", {"/a.wav", "/b.wav"}},
        {"/a.wav\t/b.wav\t", {"/a.wav", "/b.wav"}},
        {"/a.wav|", {"/a.wav"}},
        {"|\t| ", {}},
        {"", {}},
        {"   ", {}},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Value);
        EXPECT_EQ(EffectsSplitPaths(C.Value), C.Paths);
    }
    EXPECT_EQ(EffectsJoinPaths({" /a.wav ", "", "/b c.wav"}), "/a.wav|/b c.wav");
    EXPECT_EQ(EffectsJoinPaths({" ", ""}), "");
}

// Lines with no = or an empty id are left out. Quotes and backslashes are escaped in the JSON.
// EffectsJson splits each value into an array of paths, while CartwallJson keeps the raw value.
TEST(SlotFile, Documents) {
    const TSlotMap M =
        TSlotMap::Parse("1=/a.wav | /b \"q\".wav\r\n2=\r\nno line id\r\n=/orphan.wav\r\nC\\d=/c.wav\r\n");
    EXPECT_EQ(EffectsJson(M), R"({"1":["/a.wav","/b \"q\".wav"],"2":[],"C\\d":["/c.wav"]})");
    EXPECT_EQ(CartwallJson(M), R"({"1":"/a.wav | /b \"q\".wav","2":"","C\\d":"/c.wav"})");
    EXPECT_TRUE(nlohmann::json::accept(EffectsJson(M)));
    EXPECT_EQ(EffectsJson(TSlotMap()), "{}");
    EXPECT_EQ(CartwallJson(TSlotMap()), "{}");
}

// Covers loading and saving, including failed writes.
TEST(SlotFile, LoadsAndSavesWholeFilesOrReportsTheFailure) {
    TTempDir Dir;
    const std::string Path = Dir.File("ridizidaze-effects.json");
    EXPECT_TRUE(LoadSlotFile(Path).Lines().empty()) << "a missing file is empty";

    TSlotMap M = TSlotMap::Parse("1=/a.wav\n");
    M.Set("2", "/b.wav");
    std::string Err;
    ASSERT_TRUE(SaveSlotFile(Path, M, Err)) << Err;
    // The file is written with CRLF even though the text was parsed from LF.
    EXPECT_EQ(ReadFileText(Path), "1=/a.wav\r\n2=/b.wav\r\n");
    EXPECT_EQ(LoadSlotFile(Path).Lines(), M.Lines());

    // A folder where the file should be: the write fails, is reported, and
    // nothing is lost or left behind.
    const std::string Blocked = Dir.File("blocked.json");
    // A folder with the target's name makes the write fail.
    ASSERT_EQ(mkdir(Blocked.c_str(), 0755), 0);
    EXPECT_FALSE(SaveSlotFile(Blocked, M, Err));
    // The error names the file by its base name.
    EXPECT_NE(Err.find("nao foi possivel gravar blocked.json"), std::string::npos) << Err;
    EXPECT_FALSE(SaveSlotFile(Dir.File("no-such-folder/x.json"), M, Err));
    EXPECT_FALSE(Err.empty());
    // The failed writes left the earlier file unchanged.
    EXPECT_EQ(ReadFileText(Path), "1=/a.wav\r\n2=/b.wav\r\n");
}
