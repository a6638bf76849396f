// The history's routes over a real control server: as-run rows by date range
// and page, the CSV download, the listener chart, and the recordings of a day
// (only a recording's own name is ever served).
#include "server_fixture.h"

#include "history/uhistory.h"
#include "platform/uclock.h"
#include "server/uhistoryroutes.h"

#include <nlohmann/json.hpp>

namespace {

// Adds a history store in the test directory and registers the history routes on the fixture's
// server, with recordings read from its "rec" folder.
class HistoryRoutes : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        Store = std::make_unique<THistoryStore>(Dir.File("history.db"));
        AddHistoryRoutes(*Srv, *Store, Dir.File("rec"));
    }
    // The server, whose routes were built from *Store, is destroyed before the store.
    void TearDown() override {
        Srv.reset();
        Store.reset();
    }
    // A status mismatch fails the test without stopping it; the body is then parsed, and a body
    // that is not JSON throws.
    nlohmann::json Get(const std::string& Path, int Status = 200) {
        const THttpReply R = HttpGet(Port, Path);
        EXPECT_EQ(R.Status, Status) << Path << " " << R.Body;
        return nlohmann::json::parse(R.Body);
    }
    std::unique_ptr<THistoryStore> Store;
};

} // namespace

TEST_F(HistoryRoutes, AsRunPagesCsvListenersAndRecordings) {
    int64_t Day0 = 0;
    // Day0 is the local start of the day; 150 tracks start one minute apart, the last at 149
    // minutes, all within that day.
    ASSERT_TRUE(LocalDayStartMs("2026-05-01", Day0));
    for (int I = 0; I < 150; ++I)
        Store->ItemStarted({"track", "Faixa " + std::to_string(I), "Zé", "/m/" + std::to_string(I) + ".mp3"},
                           Day0 + I * 60000LL);
    // A jingle two days later, on the 3rd, outside the first day's range.
    Store->ItemStarted({"jingle", "Outro dia", "", ""}, Day0 + 2 * 24 * 3600 * 1000LL);
    const int64_t Now = UnixMs();
    // The chart later shows 4, the last argument here, as the third item of its only point.
    Store->ListenerSample(Now - 60000, 3, 4);
    // Writes are asynchronous, so waiting up to 10 s lets the routes see every row.
    ASSERT_TRUE(Store->WaitWritten(10000));
    StartServer();

    auto P0 = Get("/api/history/asrun?from=2026-05-01&to=2026-05-01");
    // A page holds 100 rows and "more" is true when another page follows; page 1 holds the
    // remaining 50.
    EXPECT_EQ(P0["rows"].size(), 100u);
    EXPECT_EQ(P0["more"], true);
    EXPECT_EQ(P0["rows"][0]["title"], "Faixa 0");
    EXPECT_EQ(P0["rows"][0]["artist"], "Zé");
    auto P1 = Get("/api/history/asrun?from=2026-05-01&to=2026-05-01&page=1");
    EXPECT_EQ(P1["rows"].size(), 50u);
    EXPECT_EQ(P1["more"], false);
    // The range from the 1st to the 3rd still returns only its first 100 rows, while the 3rd alone
    // starts with the jingle.
    EXPECT_EQ(Get("/api/history/asrun?from=2026-05-01&to=2026-05-03")["rows"].size(), 100u);
    EXPECT_EQ(Get("/api/history/asrun?from=2026-05-03&to=2026-05-03")["rows"][0]["kind"], "jingle");

    // Each must answer 400 with ok false: month 13, a range that ends before it starts, a range of
    // several years, an unknown chart range, and a date that is a path.
    for (const char* Bad :
         {"/api/history/asrun?from=2026-13-01", "/api/history/asrun?from=2026-05-02&to=2026-05-01",
          "/api/history/asrun?from=2020-01-01&to=2026-01-01", "/api/history/listeners?range=1y",
          "/api/history/recordings?date=../../etc"}) {
        auto J = Get(Bad, 400);
        EXPECT_EQ(J["ok"], false) << Bad;
    }

    const THttpReply Csv = HttpGet(Port, "/api/history/asrun.csv?from=2026-05-01&to=2026-05-01");
    EXPECT_EQ(Csv.Status, 200);
    EXPECT_EQ(Csv.Header("content-type"), "text/csv; charset=utf-8");
    EXPECT_NE(Csv.Header("content-disposition").find("asrun-2026-05-01-2026-05-01.csv"), std::string::npos);
    // The CSV starts with a UTF-8 byte-order mark and a header row; 151 newlines are one header
    // plus the day's 150 rows.
    EXPECT_EQ(Csv.Body.rfind("\xEF\xBB\xBFinicio,", 0), 0u);
    EXPECT_EQ(std::count(Csv.Body.begin(), Csv.Body.end(), '\n'), 151);

    auto L = Get("/api/history/listeners?range=24h");
    EXPECT_EQ(L["bucketSec"], 300);
    ASSERT_EQ(L["points"].size(), 1u);
    EXPECT_EQ(L["points"][0][2], 4);

    // Only the finished .mp3 is listed, not the .part or .txt file; size 9 is the byte length of
    // "mp3 bytes".
    std::filesystem::create_directories(Dir.File("rec/2026-05-01"));
    WriteFileText(Dir.File("rec/2026-05-01/14.mp3"), "mp3 bytes");
    WriteFileText(Dir.File("rec/2026-05-01/15.mp3.part"), "being written");
    WriteFileText(Dir.File("rec/2026-05-01/notes.txt"), "not a recording");
    auto Day = Get("/api/history/recordings?date=2026-05-01");
    ASSERT_EQ(Day["files"].size(), 1u);
    EXPECT_EQ(Day["files"][0]["name"], "14.mp3");
    EXPECT_EQ(Day["files"][0]["size"], 9);
    const THttpReply File = HttpGet(Port, "/api/history/recording?date=2026-05-01&name=14.mp3");
    EXPECT_EQ(File.Status, 200);
    EXPECT_EQ(File.Header("content-type"), "audio/mpeg");
    EXPECT_EQ(File.Body, "mp3 bytes");
    // Each answers 404: files that are not listed recordings, and names or dates that would lead
    // outside the day's folder.
    for (const char* Bad : {"/api/history/recording?date=2026-05-01&name=notes.txt",
                            "/api/history/recording?date=2026-05-01&name=15.mp3.part",
                            "/api/history/recording?date=2026-05-01&name=..%2F..%2Fhistory.db",
                            "/api/history/recording?date=..&name=14.mp3"})
        EXPECT_EQ(HttpGet(Port, Bad).Status, 404) << Bad;
}
