/*
 * Registers the GET routes of the history: the as-run log as pages of JSON rows or as one CSV
 * file, listener counts grouped into time buckets, and a day's aircheck recordings as a list or as
 * single files. Both as-run routes turn their query into a millisecond range through DayRange, and
 * every bad request gets a JSON error from Fail. The lambdas keep only a pointer to the store and
 * a copy of the folder text, so the store must stay alive for as long as the server answers.
 */
#include "server/uhistoryroutes.h"

#include "base/ujson.h"
#include "base/utext.h"
#include "history/uhistory.h"
#include "platform/uclock.h"
#include "platform/upaths.h"
#include "server/uwebserver.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr int64_t DayMs = 24LL * 3600 * 1000;

// Every rejected query gets status 400 and an {"ok":false,"error":...} body, which the web UI
// shows as it stands.
void Fail(TWebResponse& A, const std::string& Why) {
    A.Status = 400;
    A.Body = TJsonObject().Bool("ok", false).Str("error", Why).Text();
}

// The days from= and to= (inclusive, local time; today when absent) as
// [FromMs, ToMs); false with the answer set when they are unusable.
bool DayRange(const TWebRequest& Q, TWebResponse& A, int64_t& FromMs, int64_t& ToMs, std::string& From,
              std::string& To) {
    // From defaults to today and To to From, so a request without dates covers the current day
    // only.
    const std::string Today = LocalTimeTextAt(UnixMs(), "%Y-%m-%d");
    From = Q.QueryValue("from", Today);
    To = Q.QueryValue("to", From);
    int64_t Last = 0;
    if (!LocalDayStartMs(From, FromMs) || !LocalDayStartMs(To, Last)) {
        Fail(A, "data invalida (use AAAA-MM-DD)");
        return false;
    }
    // The day after To begins an hour before or after 24 h on a change of
    // summer time: the next day's own start.
    if (!LocalDayStartMs(LocalTimeTextAt(Last + DayMs + 6 * 3600 * 1000, "%Y-%m-%d"), ToMs) ||
        ToMs <= FromMs) {
        Fail(A, "periodo invalido: o inicio vem depois do fim");
        return false;
    }
    // The 2 h of slack lets a span of exactly CHistoryMaxDays local days pass even when a change
    // of summer time lengthens it.
    if (ToMs - FromMs > CHistoryMaxDays * DayMs + 2 * 3600 * 1000) {
        Fail(A, "periodo longo demais (ate " + std::to_string(CHistoryMaxDays) + " dias)");
        return false;
    }
    return true;
}

// One as-run row as a JSON object; the start and end times stay in Unix milliseconds.
std::string RowJson(const TAsRunRow& R) {
    return TJsonObject()
        .Int("start", R.StartedMs)
        .Int("end", R.EndedMs)
        .Str("kind", R.Item.Kind)
        .Str("title", R.Item.Title)
        .Str("artist", R.Item.Artist)
        .Str("file", R.Item.File)
        .Str("ended", R.Ended)
        .Text();
}

// A recording's name as the recorder writes it ("14.mp3", "14-05-2.aac").
bool IsRecordingName(const std::string& Name) {
    // Dot == 0 rejects a bare ".mp3", and Dot > 16 limits the name before the extension to 16
    // characters.
    const size_t Dot = Name.rfind('.');
    if (Dot == std::string::npos || Dot == 0 || Dot > 16) return false;
    const std::string Ext = Name.substr(Dot + 1);
    // The extension must be lowercase: "14.MP3" is not a recording.
    if (Ext != "mp3" && Ext != "aac") return false;
    // Only digits and hyphens may come before the dot, so the name holds no slash or dot and
    // cannot point outside the day's folder.
    return std::all_of(Name.begin(), Name.begin() + static_cast<std::ptrdiff_t>(Dot),
                       [](char C) { return (C >= '0' && C <= '9') || C == '-'; });
}

// A date is valid exactly when LocalDayStartMs can find the start of that local day.
bool IsDate(const std::string& Date) {
    int64_t Ms;
    return LocalDayStartMs(Date, Ms);
}

} // namespace

void AddHistoryRoutes(TRuviaHttpServer& Server, THistoryStore& Store, const std::string& RecordingsFolder) {
    // The routes keep this pointer, not the store, so Store must outlive the server.
    THistoryStore* H = &Store;
    const std::string Folder = WithSlash(RecordingsFolder);

    Server.AddRoute({"/api/history/asrun", "GET", CJsonUtf8, [H](const TWebRequest& Q, TWebResponse& A) {
                         int64_t FromMs, ToMs;
                         std::string From, To;
                         if (!DayRange(Q, A, FromMs, ToMs, From, To)) return;
                         // A negative or unreadable page becomes 0; page 2 starts at row offset
                         // 200.
                         const int Page = std::max<int32_t>(0, StrToIntDef(Q.QueryValue("page", "0"), 0));
                         // One row more than a page tells whether another page follows.
                         auto Rows = H->AsRun(FromMs, ToMs, CAsRunPageRows + 1, Page * CAsRunPageRows);
                         const bool More = Rows.size() > static_cast<size_t>(CAsRunPageRows);
                         if (More) Rows.pop_back();
                         std::string List = "[";
                         for (const TAsRunRow& R : Rows)
                             List += (List.size() > 1 ? "," : "") + RowJson(R);
                         A.Body = TJsonObject()
                                      .Bool("ok", true)
                                      .Str("from", From)
                                      .Str("to", To)
                                      .Int("page", Page)
                                      .Bool("more", More)
                                      .Raw("rows", List + "]")
                                      .Text();
                     }});

    Server.AddRoute({"/api/history/asrun.csv", "GET", "text/csv; charset=utf-8",
                     [H](const TWebRequest& Q, TWebResponse& A) {
                         int64_t FromMs, ToMs;
                         std::string From, To;
                         // On a bad range Fail has already set a JSON body, so the content type is
                         // switched from CSV to match.
                         if (!DayRange(Q, A, FromMs, ToMs, From, To)) {
                             A.ContentType = CJsonUtf8;
                             return;
                         }
                         // The CSV file is not paged: one request takes up to 1000000 rows of the
                         // range.
                         A.Body = AsRunCsv(H->AsRun(FromMs, ToMs, 1000000));
                         A.SetHeader("Content-Disposition",
                                     "attachment; filename=\"asrun-" + From + "-" + To + ".csv\"");
                     }});

    Server.AddRoute({"/api/history/listeners", "GET", CJsonUtf8, [H](const TWebRequest& Q, TWebResponse& A) {
                         struct TRange {
                             const char* Name;
                             int64_t SpanMs, BucketMs;
                         } const Ranges[] = {{"24h", DayMs, 5 * 60 * 1000},
                                             {"7d", 7 * DayMs, 3600 * 1000},
                                             {"30d", 30 * DayMs, 4 * 3600 * 1000}};
                         const std::string Want = Q.QueryValue("range", "24h");
                         const TRange* R = nullptr;
                         for (const TRange& C : Ranges)
                             if (Want == C.Name) R = &C;
                         // Any range word other than the three names is rejected with 400.
                         if (!R) {
                             Fail(A, "periodo invalido (24h, 7d ou 30d)");
                             return;
                         }
                         const int64_t Now = UnixMs();
                         // From is rounded down to a multiple of the bucket size, counted from the
                         // Unix epoch, so buckets keep the same edges between requests; with
                         // 300000 ms buckets, 1000000123 becomes 999900000.
                         const int64_t From = Now - R->SpanMs - (Now - R->SpanMs) % R->BucketMs;
                         std::string List = "[";
                         char Buf[96];
                         // Now + 1 makes the exclusive end include the current millisecond.
                         for (const TListenerPoint& P : H->Listeners(From, Now + 1, R->BucketMs)) {
                             // Each point is written as a compact array [start ms, average with
                             // two decimals, highest count].
                             std::snprintf(Buf, sizeof Buf, "[%lld,%s,%d]", static_cast<long long>(P.AtMs),
                                           FixedText(P.Average, 2).c_str(), static_cast<int>(P.Most));
                             List += (List.size() > 1 ? "," : "") + std::string(Buf);
                         }
                         A.Body = TJsonObject()
                                      .Bool("ok", true)
                                      .Str("range", R->Name)
                                      .Int("from", From)
                                      .Int("to", Now)
                                      .Int("bucketSec", R->BucketMs / 1000)
                                      .Raw("points", List + "]")
                                      .Text();
                     }});

    Server.AddRoute(
        {"/api/history/recordings", "GET", CJsonUtf8, [Folder](const TWebRequest& Q, TWebResponse& A) {
             // The date defaults to today, and it must parse before it is joined into a folder
             // path.
             const std::string Date = Q.QueryValue("date", LocalTimeTextAt(UnixMs(), "%Y-%m-%d"));
             if (!IsDate(Date)) {
                 Fail(A, "data invalida (use AAAA-MM-DD)");
                 return;
             }
             std::vector<std::pair<std::string, int64_t>> Files;
             ForEachDirEntry(
                 Folder + Date,
                 [&](const TDirEntry& E) {
                     if (E.IsFile && IsRecordingName(E.Name)) Files.emplace_back(E.Name, E.Size);
                 },
                 [](const std::string&) { return true; });
             // Sorting the pairs orders the files by name as text, so "14.mp3" comes before
             // "9.mp3".
             std::sort(Files.begin(), Files.end());
             std::string List = "[";
             for (const auto& [Name, Size] : Files)
                 List +=
                     (List.size() > 1 ? "," : "") + TJsonObject().Str("name", Name).Int("size", Size).Text();
             A.Body = TJsonObject().Bool("ok", true).Str("date", Date).Raw("files", List + "]").Text();
         }});

    Server.AddRoute(
        {"/api/history/recording", "GET", "audio/mpeg", [Folder](const TWebRequest& Q, TWebResponse& A) {
             const std::string Date = Q.QueryValue("date");
             const std::string Name = Q.QueryValue("name");
             // Only a recording's own name in a day's folder: nothing else is served.
             if (!IsDate(Date) || !IsRecordingName(Name) ||
                 !ReadFileText(Folder + Date + "/" + Name, A.Body)) {
                 A.Status = 404;
                 A.ContentType = CJsonUtf8;
                 A.Body = TJsonObject().Bool("ok", false).Str("error", "gravacao nao encontrada").Text();
                 return;
             }
             // The route's default type is audio/mpeg; only an .aac recording gets audio/aac.
             if (Name.size() > 4 && Name.substr(Name.size() - 4) == ".aac") A.ContentType = "audio/aac";
             // Only download=1 turns the reply into an attachment named after the day and the
             // file.
             if (Q.QueryValue("download") == "1")
                 A.SetHeader("Content-Disposition", "attachment; filename=\"" + Date + "-" + Name + "\"");
         }});
}
