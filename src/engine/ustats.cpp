/*
 * Fetches a profile's listener statistics and reports every outcome, exceptions included, as a
 * TStreamStats with either Ok or ErrorMsg set. A TLS profile goes straight to the Icecast status
 * document through TlsServerGet. A plain profile tries the SHOUTcast /stats XML first and falls
 * back to Icecast's status-json.xsl. TIcecastCount is a lenient one-pass scanner that picks the
 * listener count of the profile's mount from that JSON, and ExtractTagSafe and TagInt read the
 * SHOUTcast XML fields.
 */
#include "engine/ustats.h"

#include "base/utext.h"
#include "engine/userverget.h"

#include <httplib.h>
#include <vector>

namespace {

// Readable reason for a failed request, without credentials or the URL's query.
std::string RequestError(const httplib::Result& Res, const std::string& Where) {
    // Get only calls this for a missing response or a status other than 200. Where is only host
    // and port, so the text carries no path or query.
    if (Res) return "HTTP " + std::to_string(Res->status) + (Res->reason.empty() ? "" : " " + Res->reason);
    switch (Res.error()) {
    case httplib::Error::Connection:
        return "Falha ao conectar em " + Where;
    case httplib::Error::ConnectionTimeout:
        return "Tempo esgotado ao conectar em " + Where;
    case httplib::Error::Read:
        return "Falha ao ler a resposta de " + Where;
    case httplib::Error::Write:
        return "Falha ao enviar a requisicao a " + Where;
    case httplib::Error::ExceedRedirectCount:
        return "Redirecionamentos demais em " + Where;
    default:
        return "Erro HTTP em " + Where + " (" + httplib::to_string(Res.error()) + ")";
    }
}

// GET Path; true with the body only on status 200.
bool Get(httplib::Client& Cli, const std::string& Path, const std::string& Where, std::string& Body,
         std::string& Err) {
    // The client follows redirects, so the status checked is the final one.
    httplib::Result res = Cli.Get(Path.c_str());
    if (res && res->status == 200) {
        Body = res->body;
        return true;
    }
    // On failure only Err is set and Body keeps its old content.
    Err = RequestError(res, Where);
    return false;
}

// Listener count of one mount in an Icecast status-json document. Each source
// object carries "listenurl" (ending in its mount) and "listeners"; with
// several stations on one server the profile's mount picks its own. Without a
// mount (empty or "/"), or when no object names one, the first count in the
// document is taken. The number ends at a comma, a blank or the end of its
// object or array; anything unreadable gives 0. Returns false when the
// document holds no count at all.
class TIcecastCount {
  public:
    static bool Of(const std::string& Json, const std::string& Mount, int32_t& Count) {
        TIcecastCount Scan(Json, Mount);
        Scan.Run();
        if (!Scan.FFound) return false;
        // A count from the profile's own mount wins over the first count in the document.
        Count = Scan.FMountFound ? Scan.FMountCount : Scan.FFirstCount;
        return true;
    }

  private:
    // One frame per open object or array. WantKey is true after '{' or ',' and false after ':'.
    // Key is the last key read, and CountPos is the position just past the listeners value, used
    // to order counts.
    struct TFrame {
        bool IsObject = false;
        bool WantKey = true;
        std::string Key, Url;
        bool HasCount = false;
        int32_t Count = 0;
        size_t CountPos = 0;
    };

    TIcecastCount(const std::string& Json, const std::string& Mount) : FJson(Json), FMount(Mount) {}

    void Run() {
        for (FPos = 0; FPos < FJson.size();) {
            const char C = FJson[FPos];
            if (C == '{' || C == '[') {
                // Arrays get frames too, so brackets pop in pairs, but they never collect keys or
                // counts.
                FStack.emplace_back().IsObject = C == '{';
                ++FPos;
            } else if (C == '}' || C == ']') {
                // An unmatched closing bracket is skipped.
                if (!FStack.empty()) Close(FStack.back()), FStack.pop_back();
                ++FPos;
            } else if (C == '"') {
                std::string Text = ReadString();
                // ReadString has already moved past the string, so continue must not advance FPos
                // again.
                if (FStack.empty() || !FStack.back().IsObject) continue;
                TFrame& F = FStack.back();
                if (F.WantKey)
                    F.Key = std::move(Text);
                else if (F.Key == "listenurl")
                    F.Url = std::move(Text);
            } else if (C == ':' || C == ',') {
                // ':' switches the frame to a value and ',' back to a key. In an array the flag
                // changes but is never read.
                if (!FStack.empty()) FStack.back().WantKey = C == ',';
                ++FPos;
            } else if (static_cast<unsigned char>(C) <= ' ') {
                ++FPos;
            } else {
                // A bare value (number, true, false, null) ends at the first delimiter: in
                // "listeners":12} the value is "12".
                const size_t End = FJson.find_first_of(",}] \t\r\n", FPos);
                const std::string Value = FJson.substr(FPos, End == std::string::npos ? End : End - FPos);
                FPos = End == std::string::npos ? FJson.size() : End;
                if (FStack.empty() || !FStack.back().IsObject) continue;
                TFrame& F = FStack.back();
                if (!F.WantKey && F.Key == "listeners") {
                    F.HasCount = true;
                    // Unreadable values such as null fall back to 0 and still count as a found
                    // count.
                    F.Count = StrToIntDef(Value, 0);
                    F.CountPos = FPos;
                }
            }
        }
        // In a truncated document the frames still open are closed here, so their counts are not
        // lost.
        while (!FStack.empty())
            Close(FStack.back()), FStack.pop_back();
    }

    std::string ReadString() {
        std::string Out;
        // A backslash keeps the next character literally ("\/" gives "/"). An unterminated string
        // runs to the end of the document.
        for (++FPos; FPos < FJson.size() && FJson[FPos] != '"'; ++FPos) {
            if (FJson[FPos] == '\\' && FPos + 1 < FJson.size()) ++FPos;
            Out += FJson[FPos];
        }
        // This skips the closing quote. At the end of the document FPos may pass the size, which
        // the loop condition in Run tolerates.
        ++FPos;
        return Out;
    }

    // Objects close innermost first: the first count is the one met first in
    // the document.
    void Close(const TFrame& F) {
        if (!F.IsObject || !F.HasCount) return;
        // Example: in {"listeners":5,"s":{"listeners":3}} the inner object closes first and
        // records 3. The outer object closes later with a smaller CountPos and replaces it, so 5
        // is the first count.
        if (!FFound || F.CountPos < FFirstPos) {
            FFirstCount = F.Count;
            FFirstPos = F.CountPos;
        }
        FFound = true;
        // The first object whose listen URL path equals the mount exactly, letter case included,
        // is kept.
        if (!FMountFound && !FMount.empty() && UrlPath(F.Url) == FMount) {
            FMountFound = true;
            FMountCount = F.Count;
        }
    }

    // The path of an address ("http://host:port/a" gives "/a").
    static std::string UrlPath(const std::string& Url) {
        // With no scheme the first slash anywhere starts the path. An address without a slash
        // gives "", which never matches a non-empty mount.
        const size_t Scheme = Url.find("://");
        const size_t Slash = Url.find('/', Scheme == std::string::npos ? 0 : Scheme + 3);
        return Slash == std::string::npos ? std::string() : Url.substr(Slash);
    }

    // A reference to the caller's text, so a scanner lives only inside Of.
    const std::string& FJson;
    std::string FMount;
    size_t FPos = 0;
    std::vector<TFrame> FStack;
    bool FFound = false, FMountFound = false;
    int32_t FFirstCount = 0, FMountCount = 0;
    size_t FFirstPos = 0;
};

// The profile's mount as the server names it ("/a"); empty for none ("/").
std::string MountOf(const TStreamProfile& P) {
    std::string Mount = TrimText(P.Mount);
    // Example: "live" gives "/live", and " / " trims to "/", which gives "".
    if (!Mount.empty() && Mount[0] != '/') Mount.insert(Mount.begin(), '/');
    return Mount == "/" ? std::string() : Mount;
}

// A number between tags; 0 for anything that is not an integer.
int32_t TagInt(const std::string& Xml, const char* Tag) {
    // A missing tag yields "", so it reads as 0.
    return StrToIntDef(TrimText(ExtractTagSafe(Xml, Tag)), 0);
}

} // namespace

std::string ExtractTagSafe(const std::string& Xml, const std::string& Tag) {
    const std::string open = "<" + Tag + ">", close = "</" + Tag + ">";
    // The exact-case tag is tried first. Failing that, positions found in a lowered copy cut the
    // original text, so the value keeps its letter case. Only the first occurrence is read, and an
    // open tag without a matching close tag gives "".
    size_t b = Xml.find(open);
    if (b != std::string::npos) {
        b += open.size();
        size_t e = Xml.find(close, b);
        return e == std::string::npos ? "" : Xml.substr(b, e - b);
    }
    const std::string lower = LowerText(Xml);
    b = lower.find(LowerText(open));
    if (b == std::string::npos) return "";
    b += open.size();
    size_t e = lower.find(LowerText(close), b);
    return e == std::string::npos ? "" : Xml.substr(b, e - b);
}

TStreamStats TStatsFetcher::Empty() {
    return TStreamStats{};
}

TStreamStats TStatsFetcher::Fetch(const TStreamConfig* AConfig) {
    // A missing config gets the same message as a missing host or port.
    if (!AConfig) {
        TStreamStats r = Empty();
        r.ErrorMsg = "Host/porta nao configurados";
        return r;
    }
    return Fetch(AConfig->Get());
}

TStreamStats TStatsFetcher::Fetch(const TStreamProfile& AProfile) {
    TStreamStats r = Empty();
    try {
        const std::string host = TrimText(AProfile.Host);
        // Statistics come from ListenerPort, not from the source port.
        const int32_t port = AProfile.ListenerPort();
        if (host.empty() || port <= 0) {
            r.ErrorMsg = "Host/porta nao configurados";
            return r;
        }
        // A stream id below 1 becomes 1, so a StreamID of 0 asks for "/stats?sid=1".
        const int32_t sid = AProfile.StreamID < 1 ? 1 : AProfile.StreamID;
        const std::string where = host + ":" + std::to_string(port);
        // A TLS profile never tries the SHOUTcast /stats page.
        if (AProfile.UsesTls()) {
            // Icecast over TLS: its status document, through the source's TLS check.
            TServerAnswer a;
            std::string err;
            int32_t count = 0;
            if (!TlsServerGet(AProfile, "/status-json.xsl", false, a, err)) {
                r.ErrorMsg = err;
            } else if (a.Status != 200) {
                r.ErrorMsg = "HTTP " + std::to_string(a.Status) + (a.Reason.empty() ? "" : " " + a.Reason);
            } else if (TIcecastCount::Of(a.Body, MountOf(AProfile), count)) {
                r.Ok = true;
                r.CurrentListeners = count;
            } else {
                // A 200 answer with no listeners field anywhere is reported as an empty answer.
                r.ErrorMsg = "Resposta vazia";
            }
            return r;
        }

        httplib::Client cli(host, port);
        cli.set_follow_location(true);
        // Connecting may take at most 4 s, and reading or writing at most 5 s each.
        cli.set_connection_timeout(4, 0);
        cli.set_read_timeout(5, 0);
        cli.set_write_timeout(5, 0);
        cli.set_default_headers({{"User-Agent", "RidizIdaze/1.0"}});

        std::string body, err;
        if (!Get(cli, "/stats?sid=" + std::to_string(sid), where, body, err)) {
            // Not a SHOUTcast server (or not reachable): try the Icecast form.
            std::string json, ignored;
            int32_t count = 0;
            if (Get(cli, "/status-json.xsl", where, json, ignored) &&
                TIcecastCount::Of(json, MountOf(AProfile), count)) {
                r.Ok = true;
                r.CurrentListeners = count;
                return r;
            }
            r.ErrorMsg = err;
            return r;
        }
        if (body.empty()) {
            r.ErrorMsg = "Resposta vazia";
            return r;
        }
        // Ok even when tags are missing: those fields read 0 or "".
        r.Ok = true;
        r.CurrentListeners = TagInt(body, "CURRENTLISTENERS");
        r.UniqueListeners = TagInt(body, "UNIQUELISTENERS");
        r.PeakListeners = TagInt(body, "PEAKLISTENERS");
        r.MaxListeners = TagInt(body, "MAXLISTENERS");
        r.StreamStatus = TagInt(body, "STREAMSTATUS");
        r.SongTitle = ExtractTagSafe(body, "SONGTITLE");
        r.ServerTitle = ExtractTagSafe(body, "SERVERTITLE");
        r.Bitrate = ExtractTagSafe(body, "BITRATE");
    } catch (const std::exception& e) {
        // Resetting drops any fields filled before the exception.
        r = Empty();
        r.ErrorMsg = std::string("Erro ao obter estatisticas: ") + e.what();
    } catch (...) {
        r = Empty();
        r.ErrorMsg = "Erro ao obter estatisticas";
    }
    return r;
}
