// The as-run log and the listener history in their SQLite database: rows
// written on the store's thread, read back by date range and page, kept
// across a reopen and a killed program; CSV that a CSV reader parses back.
#include "history/uhistory.h"

#include "platform/uclock.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// RFC 4180 back into rows of fields (quoted fields may hold commas, quotes
// and line breaks).
std::vector<std::vector<std::string>> ParseCsv(const std::string& Text) {
    std::vector<std::vector<std::string>> Rows(1);
    std::string Field;
    bool Quoted = false, Any = false;
    for (size_t I = 0; I < Text.size(); ++I) {
        const char C = Text[I];
        if (Quoted) {
            if (C == '"' && I + 1 < Text.size() && Text[I + 1] == '"') {
                Field += '"';
                ++I;
            } else if (C == '"') {
                Quoted = false;
            } else {
                Field += C;
            }
        } else if (C == '"') {
            Quoted = Any = true;
        } else if (C == ',') {
            Rows.back().push_back(Field);
            Field.clear();
        } else if (C == '\r' && I + 1 < Text.size() && Text[I + 1] == '\n') {
            Rows.back().push_back(Field);
            Field.clear();
            Rows.emplace_back();
            ++I;
        } else {
            Field += C;
        }
    }
    if (Rows.back().empty()) Rows.pop_back();
    return Rows;
}

constexpr int64_t Day = 24LL * 3600 * 1000;

} // namespace

TEST(History, AsRunRowsByRangeAndPage) {
    TTempDir Dir;
    int64_t T0 = 0;
    ASSERT_TRUE(LocalDayStartMs("2026-03-10", T0));
    {
        THistoryStore S(Dir.File("history.db"));
        ASSERT_TRUE(S.Ok()) << S.Error();
        const int64_t A = S.ItemStarted({"track", "Canção, \"a primeira\"", "Zé", "/m/a.mp3"}, T0 + 1000);
        S.ItemEnded(A, T0 + 181000, "played");
        const int64_t B = S.ItemStarted({"jingle", "Vinheta", "", "/m/v.mp3"}, T0 + 181000);
        S.ItemEnded(B, T0 + 185000, "played");
        S.ItemEnded(B, T0 + 999000, "next"); // an item ends once
        S.ItemStarted({"track", "Linha\nquebrada", "", "/m/b.mp3"}, T0 + Day + 5);
        ASSERT_TRUE(S.WaitWritten(5000));

        const auto First = S.AsRun(T0, T0 + Day, 100);
        ASSERT_EQ(First.size(), 2u);
        EXPECT_EQ(First[0].Item.Title, "Canção, \"a primeira\"");
        EXPECT_EQ(First[0].EndedMs, T0 + 181000);
        EXPECT_EQ(First[0].Ended, "played");
        EXPECT_EQ(First[1].Item.Kind, "jingle");
        EXPECT_EQ(First[1].EndedMs, T0 + 185000);
        EXPECT_EQ(S.AsRun(T0, T0 + 2 * Day, 1, 2).size(), 1u) << "third row on its own page";
        EXPECT_EQ(S.AsRun(T0, T0 + 2 * Day, 100).back().EndedMs, 0) << "still on air";

        const auto Csv = ParseCsv(AsRunCsv(S.AsRun(T0, T0 + 2 * Day, 100)));
        ASSERT_EQ(Csv.size(), 4u);
        EXPECT_EQ(Csv[0][0], "\xEF\xBB\xBFinicio");
        EXPECT_EQ(Csv[1][0], "2026-03-10 00:00:01");
        EXPECT_EQ(Csv[1][1], "2026-03-10 00:03:01");
        EXPECT_EQ(Csv[1][3], "Canção, \"a primeira\"");
        EXPECT_EQ(Csv[1][4], "Zé");
        EXPECT_EQ(Csv[3][3], "Linha\nquebrada");
        EXPECT_EQ(Csv[3][1], "");
        for (const auto& Row : Csv)
            EXPECT_EQ(Row.size(), 7u);
    }
    // Reopened: the rows are there, new ones get new ids.
    THistoryStore S(Dir.File("history.db"));
    const int64_t C = S.ItemStarted({"tone", "Tom de teste", "", ""}, T0 + 2 * Day);
    ASSERT_TRUE(S.WaitWritten(5000));
    const auto All = S.AsRun(0, T0 + 3 * Day, 100);
    ASSERT_EQ(All.size(), 4u);
    EXPECT_EQ(All.back().Id, C);
    EXPECT_GT(C, All[2].Id);
}

TEST(History, ListenerCountsInStretches) {
    TTempDir Dir;
    THistoryStore S(Dir.File("history.db"));
    const int64_t T0 = 1'700'000'000'000;
    for (int I = 0; I < 240; ++I) // two hours, every 30 s
        S.ListenerSample(T0 + I * 30000LL, I < 120 ? 4 : 10, I < 120 ? 5 : 12);
    ASSERT_TRUE(S.WaitWritten(10000));
    const auto Hours = S.Listeners(T0, T0 + 2 * 3600 * 1000, 3600 * 1000);
    ASSERT_EQ(Hours.size(), 2u);
    EXPECT_EQ(Hours[0].AtMs, T0);
    EXPECT_DOUBLE_EQ(Hours[0].Average, 4.0);
    EXPECT_EQ(Hours[0].Most, 5);
    EXPECT_DOUBLE_EQ(Hours[1].Average, 10.0);
    EXPECT_EQ(Hours[1].Most, 12);
    EXPECT_TRUE(S.Listeners(T0 + 3 * 3600 * 1000, T0 + 4 * 3600 * 1000, 60000).empty());

    // A sample a year later takes the old ones away.
    S.ListenerSample(T0 + THistoryStore::ListenerKeepMs + Day, 1, 1);
    ASSERT_TRUE(S.WaitWritten(5000));
    EXPECT_TRUE(S.Listeners(T0, T0 + Day, Day).empty());
}

TEST(History, AProgramKilledWhileWritingLosesAtMostTheRowUnderWay) {
    TTempDir Dir;
    const std::string Db = Dir.File("history.db");
    int Ready[2];
    ASSERT_EQ(pipe(Ready), 0);
    const pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
        THistoryStore S(Db);
        for (int64_t I = 0;; ++I) {
            S.ItemStarted({"track", "Faixa " + std::to_string(I), "", ""}, 1000 + I);
            if (I == 200) {
                S.WaitWritten(10000);
                [[maybe_unused]] auto N = write(Ready[1], "x", 1);
            }
        }
    }
    close(Ready[1]);
    char C;
    ASSERT_EQ(read(Ready[0], &C, 1), 1);
    close(Ready[0]);
    usleep(50000);
    kill(Child, SIGKILL);
    int Status = 0;
    waitpid(Child, &Status, 0);

    THistoryStore S(Db);
    ASSERT_TRUE(S.Ok()) << S.Error();
    const auto Rows = S.AsRun(0, 1'000'000'000, 1'000'000);
    ASSERT_GE(Rows.size(), 201u);
    for (size_t I = 0; I < Rows.size(); ++I)
        ASSERT_EQ(Rows[I].Item.Title, "Faixa " + std::to_string(I)) << "no row missing before the last";
}

TEST(History, AnUnusableDatabaseLeavesTheStationAlone) {
    TTempDir Dir;
    THistoryStore S(Dir.File("no/such/folder/history.db"));
    EXPECT_TRUE(S.AsRun(0, 10, 10).empty()) << "nothing to read before the first row";
    S.ItemStarted({"track", "x", "", ""}, 1);
    S.ListenerSample(1, 1, 1);
    ASSERT_TRUE(S.WaitWritten(5000));
    EXPECT_FALSE(S.Ok());
    EXPECT_NE(S.Error().find("historico indisponivel"), std::string::npos) << S.Error();
    EXPECT_TRUE(S.AsRun(0, 10, 10).empty());
}

TEST(History, NoFileUntilTheFirstRow) {
    TTempDir Dir;
    const std::string Db = Dir.File("history.db");
    {
        THistoryStore S(Db);
        EXPECT_TRUE(S.AsRun(0, 10, 10).empty());
    }
    EXPECT_FALSE(std::filesystem::exists(Db)) << "a station that never went on air leaves no file";
    THistoryStore S(Db);
    S.ItemStarted({"tone", "Tom", "", ""}, 5);
    ASSERT_TRUE(S.WaitWritten(5000));
    EXPECT_TRUE(std::filesystem::exists(Db));
    EXPECT_EQ(S.AsRun(0, 10, 10).size(), 1u);
}
