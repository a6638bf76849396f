// What went out, kept: the as-run log (every item that went on air, when it
// reached the server, when and how it ended) and the listener counts sampled
// while on air, in one SQLite database in the data folder (WAL mode).
//
// Writes are queued and done on the store's own thread, so that whoever
// reports an item (the on-air threads, the UI thread) never waits for the
// disk; every row is a transaction of its own, so a program killed while
// running loses at most the row being written. Reads go through a second
// connection and may run on any thread while the writer writes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;

// One item as it went on air.
struct TAsRunItem {
    std::string Kind; // "track", "jingle", "effect", "device", "tone"
    std::string Title, Artist, File;
};

// One row of the as-run log.
struct TAsRunRow {
    int64_t Id = 0;
    int64_t StartedMs = 0; // wall clock (UnixMs) when it reached the server
    int64_t EndedMs = 0;   // 0 while it is on air (or when the program stopped first)
    TAsRunItem Item;
    std::string Ended; // "played", "skipped", "next", "error", "stopped"; "" while on air
};

// Listener counts of a stretch of time.
struct TListenerPoint {
    int64_t AtMs = 0; // the stretch's start
    double Average = 0;
    int32_t Most = 0;
};

class THistoryStore {
  public:
    // Listener samples older than this are deleted (once a day).
    static constexpr int64_t ListenerKeepMs = 366LL * 24 * 3600 * 1000;

    // The database at Path: opened now when it exists, else made by the
    // first write. A database that cannot be opened leaves the store
    // unusable: Ok() false, Error() says why, writes are dropped and reads
    // come back empty; the station goes on.
    explicit THistoryStore(const std::string& Path);
    // Writes what is queued, then closes.
    ~THistoryStore();
    THistoryStore(const THistoryStore&) = delete;
    THistoryStore& operator=(const THistoryStore&) = delete;

    bool Ok() const;
    std::string Error() const;

    // An item reached the server at AtMs: its row's id, for ItemEnded.
    int64_t ItemStarted(const TAsRunItem& Item, int64_t AtMs);
    // The item of row Id ended at AtMs, How ("played", "next", ...).
    void ItemEnded(int64_t Id, int64_t AtMs, const std::string& How);
    // A listener count (and the server's peak) at AtMs.
    void ListenerSample(int64_t AtMs, int32_t Count, int32_t Peak);

    // Rows that started in [FromMs, ToMs), oldest first, at most Limit of
    // them after skipping Offset.
    std::vector<TAsRunRow> AsRun(int64_t FromMs, int64_t ToMs, int Limit, int Offset = 0);
    // Listener counts in [FromMs, ToMs) in stretches of BucketMs.
    std::vector<TListenerPoint> Listeners(int64_t FromMs, int64_t ToMs, int64_t BucketMs);

    // Waits until everything queued is written (tests); false after Ms.
    bool WaitWritten(int Ms);

  private:
    using TJob = std::function<void(sqlite3*)>;
    void Post(TJob Job);
    void Run(std::stop_token Stop);
    void Fail(const std::string& Why);
    // Opens (or makes) the database: both connections, or false with the error kept.
    bool Open();

    std::string FPath;
    sqlite3* FWriteDb = nullptr; // the writer's thread (and the constructor)
    sqlite3* FReadDb = nullptr;  // under FReadLock
    bool FFailed = false;        // the writer's thread: opening failed, nothing more is tried
    mutable std::mutex FLock;    // the queue, the error, the ids
    std::mutex FReadLock;        // FReadDb
    std::condition_variable_any FWake;
    std::condition_variable FIdle;
    std::deque<TJob> FJobs;
    bool FBusy = false;
    std::string FError;
    int64_t FNextId = 1;
    int64_t FLastPruneMs = 0; // writer thread only
    std::jthread FThread;     // last: it runs on every member above
};

// Rows as CSV (RFC 4180: CR LF line ends, fields with commas, quotes or line
// breaks quoted), UTF-8 with a byte-order mark so that spreadsheets show the
// accents; times in local time "YYYY-MM-DD HH:MM:SS".
std::string AsRunCsv(const std::vector<TAsRunRow>& Rows);
