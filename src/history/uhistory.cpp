/*
 * Keeps an as-run log of played items and listener-count samples in an SQLite database, and reads
 * them back for reports and CSV export. ItemStarted, ItemEnded and ListenerSample queue jobs that
 * the store's own thread runs in order on a write connection, while AsRun and Listeners query a
 * second connection under FReadLock on the caller's thread. Ids come from FNextId on the caller's
 * side, so an item's end can be queued before its insert is written. When no file exists yet, the
 * first job creates the database and schema, and Fail keeps the first error.
 */
#include "history/uhistory.h"

#include "platform/uclock.h"

#include <chrono>
#include <cstdio>
#include <sqlite3.h>

namespace {

// IF NOT EXISTS lets Open run this every time an existing file is opened; ended and how stay NULL
// until ItemEnded.
constexpr const char* Schema = "CREATE TABLE IF NOT EXISTS asrun("
                               " id INTEGER PRIMARY KEY, started INTEGER NOT NULL, ended INTEGER,"
                               " kind TEXT, title TEXT, artist TEXT, file TEXT, how TEXT);"
                               "CREATE INDEX IF NOT EXISTS asrun_started ON asrun(started);"
                               "CREATE TABLE IF NOT EXISTS listeners("
                               " at INTEGER NOT NULL, count INTEGER NOT NULL, peak INTEGER NOT NULL);"
                               "CREATE INDEX IF NOT EXISTS listeners_at ON listeners(at);";

// A prepared statement, finalised with its scope.
class TStatement {
  public:
    // With a null Db, or a failed prepare, FStmt stays null: Bind does nothing and Step returns
    // SQLITE_MISUSE, so a store not yet opened reads as having no rows.
    TStatement(sqlite3* Db, const char* Sql) {
        if (Db) sqlite3_prepare_v2(Db, Sql, -1, &FStmt, nullptr);
    }
    ~TStatement() { sqlite3_finalize(FStmt); }
    TStatement(const TStatement&) = delete;
    TStatement& operator=(const TStatement&) = delete;
    explicit operator bool() const { return FStmt != nullptr; }
    TStatement& Bind(int I, int64_t V) {
        if (FStmt) sqlite3_bind_int64(FStmt, I, V);
        return *this;
    }
    TStatement& Bind(int I, const std::string& V) {
        if (FStmt) sqlite3_bind_text(FStmt, I, V.data(), static_cast<int>(V.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step() { return FStmt ? sqlite3_step(FStmt) : SQLITE_MISUSE; }
    int64_t Int(int Col) const { return sqlite3_column_int64(FStmt, Col); }
    double Real(int Col) const { return sqlite3_column_double(FStmt, Col); }
    // A NULL column reads as an empty string, and the length comes from column_bytes, so embedded
    // zero bytes are kept.
    std::string Text(int Col) const {
        const unsigned char* T = sqlite3_column_text(FStmt, Col);
        return T ? std::string(reinterpret_cast<const char*>(T), sqlite3_column_bytes(FStmt, Col))
                 : std::string();
    }

  private:
    sqlite3_stmt* FStmt = nullptr;
};

// Opens Path (never through a symbolic link) with the settings both
// connections share; null with Why set on failure.
sqlite3* OpenDb(const std::string& Path, std::string& Why) {
    sqlite3* Db = nullptr;
    // NOMUTEX turns off SQLite's per-connection locking, so each connection must stay on one
    // thread at a time: the write one on the job thread, the read one under FReadLock.
    const int Flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    if (sqlite3_open_v2(Path.c_str(), &Db, Flags, nullptr) != SQLITE_OK) {
        // A failed open can still return a connection, which carries the message and must be
        // closed; a null one comes only when memory ran out.
        Why = Db ? sqlite3_errmsg(Db) : "sem memoria";
        sqlite3_close(Db);
        return nullptr;
    }
    sqlite3_busy_timeout(Db, 2000);
    return Db;
}

bool Exec(sqlite3* Db, const char* Sql, std::string& Why) {
    char* Msg = nullptr;
    if (sqlite3_exec(Db, Sql, nullptr, nullptr, &Msg) == SQLITE_OK) return true;
    Why = Msg ? Msg : "erro do SQLite";
    sqlite3_free(Msg);
    return false;
}

std::string CsvField(const std::string& S) {
    // Fields with a comma, quote or line break are quoted, with inner quotes doubled: a"b becomes
    // "a""b".
    if (S.find_first_of(",\"\r\n") == std::string::npos) return S;
    std::string Out = "\"";
    for (char C : S) {
        if (C == '"') Out += '"';
        Out += C;
    }
    return Out + "\"";
}

} // namespace

THistoryStore::THistoryStore(const std::string& Path) : FPath(Path) {
    // A database made earlier is opened now, so that its ids go on; a new
    // one is made by the first row, so a station that never went on air
    // leaves no file.
    if (std::FILE* F = std::fopen(Path.c_str(), "rb")) {
        std::fclose(F);
        // After a failed open the thread is never started, so Post drops every job and WaitWritten
        // returns true at once.
        if (!Open()) return;
        TStatement Max(FReadDb, "SELECT COALESCE(MAX(id), 0) FROM asrun");
        // Ids go on from the largest stored: a table ending at 41 gives FNextId 42, and an empty
        // one gives 1.
        if (Max.Step() == SQLITE_ROW) FNextId = Max.Int(0) + 1;
    }
    FThread = std::jthread([this](std::stop_token Stop) { Run(Stop); });
}

bool THistoryStore::Open() {
    std::string Why;
    sqlite3* Write = OpenDb(FPath, Why);
    sqlite3* Read = nullptr;
    // The read connection is opened only after the write one has switched to WAL and made the
    // schema; whichever step fails leaves Read null and Why set.
    if (Write && Exec(Write, "PRAGMA journal_mode=WAL;PRAGMA synchronous=NORMAL;", Why) &&
        Exec(Write, Schema, Why))
        Read = OpenDb(FPath, Why);
    if (!Read) {
        Fail("historico indisponivel (" + FPath + "): " + Why);
        sqlite3_close(Write);
        return false;
    }
    std::lock_guard<std::mutex> L(FReadLock);
    FWriteDb = Write;
    FReadDb = Read;
    return true;
}

THistoryStore::~THistoryStore() {
    if (FThread.joinable()) {
        FThread.request_stop();
        FWake.notify_all();
        FThread.join();
    }
    sqlite3_close(FReadDb);
    sqlite3_close(FWriteDb);
}

bool THistoryStore::Ok() const {
    std::lock_guard<std::mutex> L(FLock);
    return FError.empty();
}

std::string THistoryStore::Error() const {
    std::lock_guard<std::mutex> L(FLock);
    return FError;
}

void THistoryStore::Fail(const std::string& Why) {
    std::lock_guard<std::mutex> L(FLock);
    if (FError.empty()) FError = Why;
}

void THistoryStore::Post(TJob Job) {
    {
        std::lock_guard<std::mutex> L(FLock);
        if (!FThread.joinable()) return;
        FJobs.push_back(std::move(Job));
    }
    FWake.notify_all();
}

void THistoryStore::Run(std::stop_token Stop) {
    std::unique_lock<std::mutex> L(FLock);
    for (;;) {
        // Returns on a new job or on a stop request; the loop ends only when it returns with the
        // queue empty.
        FWake.wait(L, Stop, [this] { return !FJobs.empty(); });
        // What was queued is written even when the store is closing.
        if (FJobs.empty()) break;
        TJob Job = std::move(FJobs.front());
        FJobs.pop_front();
        FBusy = true;
        // The lock is released while the job runs, because jobs call Fail, which takes FLock;
        // FBusy tells WaitWritten that a job is still running.
        L.unlock();
        // The first job opens a store that had no file; after a failed open FFailed stops further
        // tries, and every later job is skipped.
        if (!FWriteDb && !FFailed) FFailed = !Open();
        if (FWriteDb) Job(FWriteDb);
        L.lock();
        FBusy = false;
        FIdle.notify_all();
    }
}

bool THistoryStore::WaitWritten(int Ms) {
    std::unique_lock<std::mutex> L(FLock);
    // True once the queue is empty and no job is running; false when Ms runs out first.
    return FIdle.wait_for(L, std::chrono::milliseconds(Ms), [this] { return FJobs.empty() && !FBusy; });
}

int64_t THistoryStore::ItemStarted(const TAsRunItem& Item, int64_t AtMs) {
    int64_t Id;
    {
        std::lock_guard<std::mutex> L(FLock);
        // Jobs run in order, so the ItemEnded update for this id always comes after its insert.
        Id = FNextId++;
    }
    Post([this, Id, Item, AtMs](sqlite3* Db) {
        TStatement S(Db, "INSERT INTO asrun(id, started, kind, title, artist, file) VALUES(?,?,?,?,?,?)");
        S.Bind(1, Id)
            .Bind(2, AtMs)
            .Bind(3, Item.Kind)
            .Bind(4, Item.Title)
            .Bind(5, Item.Artist)
            .Bind(6, Item.File);
        if (S.Step() != SQLITE_DONE) Fail(std::string("historico: ") + sqlite3_errmsg(Db));
    });
    return Id;
}

void THistoryStore::ItemEnded(int64_t Id, int64_t AtMs, const std::string& How) {
    Post([this, Id, AtMs, How](sqlite3* Db) {
        // Because of ended IS NULL, a second end for the same id changes nothing.
        TStatement S(Db, "UPDATE asrun SET ended = ?, how = ? WHERE id = ? AND ended IS NULL");
        S.Bind(1, AtMs).Bind(2, How).Bind(3, Id);
        if (S.Step() != SQLITE_DONE) Fail(std::string("historico: ") + sqlite3_errmsg(Db));
    });
}

void THistoryStore::ListenerSample(int64_t AtMs, int32_t Count, int32_t Peak) {
    Post([this, AtMs, Count, Peak](sqlite3* Db) {
        TStatement S(Db, "INSERT INTO listeners(at, count, peak) VALUES(?,?,?)");
        S.Bind(1, AtMs).Bind(2, Count).Bind(3, Peak);
        if (S.Step() != SQLITE_DONE) Fail(std::string("historico: ") + sqlite3_errmsg(Db));
        // Samples older than a year go, once a day.
        if (AtMs - FLastPruneMs >= 24LL * 3600 * 1000) {
            FLastPruneMs = AtMs;
            TStatement Old(Db, "DELETE FROM listeners WHERE at < ?");
            Old.Bind(1, AtMs - ListenerKeepMs).Step();
        }
    });
}

std::vector<TAsRunRow> THistoryStore::AsRun(int64_t FromMs, int64_t ToMs, int Limit, int Offset) {
    std::vector<TAsRunRow> Rows;
    std::lock_guard<std::mutex> L(FReadLock);
    // COALESCE gives an item not yet ended an end of 0 and an empty how, which AsRunCsv shows as
    // an empty end column.
    TStatement S(FReadDb,
                 "SELECT id, started, COALESCE(ended, 0), kind, title, artist, file, COALESCE(how, '')"
                 " FROM asrun WHERE started >= ? AND started < ? ORDER BY started, id LIMIT ? OFFSET ?");
    S.Bind(1, FromMs).Bind(2, ToMs).Bind(3, Limit).Bind(4, Offset);
    while (S.Step() == SQLITE_ROW) {
        TAsRunRow R;
        R.Id = S.Int(0);
        R.StartedMs = S.Int(1);
        R.EndedMs = S.Int(2);
        R.Item = {S.Text(3), S.Text(4), S.Text(5), S.Text(6)};
        R.Ended = S.Text(7);
        Rows.push_back(std::move(R));
    }
    return Rows;
}

std::vector<TListenerPoint> THistoryStore::Listeners(int64_t FromMs, int64_t ToMs, int64_t BucketMs) {
    std::vector<TListenerPoint> Points;
    if (BucketMs <= 0) return Points;
    std::lock_guard<std::mutex> L(FReadLock);
    // Integer division puts each sample in a bucket starting at FromMs plus a whole number of
    // BucketMs: with FromMs 0 and BucketMs 60000, at 125000 falls in bucket 120000; the last
    // column is the highest count or peak in the bucket.
    TStatement S(FReadDb, "SELECT ? + ((at - ?) / ?) * ? AS b, AVG(count), MAX(MAX(count), MAX(peak))"
                          " FROM listeners WHERE at >= ? AND at < ? GROUP BY b ORDER BY b");
    S.Bind(1, FromMs).Bind(2, FromMs).Bind(3, BucketMs).Bind(4, BucketMs).Bind(5, FromMs).Bind(6, ToMs);
    while (S.Step() == SQLITE_ROW)
        Points.push_back({S.Int(0), S.Real(1), static_cast<int32_t>(S.Int(2))});
    return Points;
}

std::string AsRunCsv(const std::vector<TAsRunRow>& Rows) {
    std::string Out = "\xEF\xBB\xBF"
                      "inicio,fim,tipo,titulo,artista,arquivo,termino\r\n";
    const char* Form = "%Y-%m-%d %H:%M:%S";
    for (const TAsRunRow& R : Rows) {
        Out += LocalTimeTextAt(R.StartedMs, Form) + "," +
               (R.EndedMs ? LocalTimeTextAt(R.EndedMs, Form) : "") + "," + CsvField(R.Item.Kind) + "," +
               CsvField(R.Item.Title) + "," + CsvField(R.Item.Artist) + "," + CsvField(R.Item.File) + "," +
               CsvField(R.Ended) + "\r\n";
    }
    return Out;
}
