#include "engine/ustats.h"

#include "profile/utext.h"

#include <httplib.h>

namespace {

// Readable reason for a failed request, without credentials or the URL's query.
std::string RequestError(const httplib::Result& Res, const std::string& Where) {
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
    httplib::Result res = Cli.Get(Path.c_str());
    if (res && res->status == 200) {
        Body = res->body;
        return true;
    }
    Err = RequestError(res, Where);
    return false;
}

// Listener count of an Icecast status-json document: the first "listeners"
// value in it (the first mount's). The number ends at a comma, a blank or the
// end of its object or array; anything unreadable gives 0.
int32_t FirstIcecastListeners(const std::string& Json) {
    const std::string key = "\"listeners\":";
    size_t at = Json.find(key);
    if (at == std::string::npos) return 0;
    std::string v = Json.substr(at + key.size(), 20);
    for (char& c : v)
        if (c == ',' || c == '}' || c == ']') c = ' ';
    v = TrimText(v);
    size_t blank = 0;
    while (blank < v.size() && static_cast<unsigned char>(v[blank]) > ' ')
        ++blank;
    return StrToIntDef(v.substr(0, blank), 0);
}

// A number between tags; 0 for anything that is not an integer.
int32_t TagInt(const std::string& Xml, const char* Tag) {
    return StrToIntDef(TrimText(ExtractTagSafe(Xml, Tag)), 0);
}

} // namespace

std::string ExtractTagSafe(const std::string& Xml, const std::string& Tag) {
    const std::string open = "<" + Tag + ">", close = "</" + Tag + ">";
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
        if (host.empty() || AProfile.Port <= 0) {
            r.ErrorMsg = "Host/porta nao configurados";
            return r;
        }
        const int32_t sid = AProfile.StreamID < 1 ? 1 : AProfile.StreamID;
        const std::string where = host + ":" + std::to_string(AProfile.Port);

        httplib::Client cli(host, AProfile.Port);
        cli.set_follow_location(true);
        cli.set_connection_timeout(4, 0);
        cli.set_read_timeout(5, 0);
        cli.set_write_timeout(5, 0);
        cli.set_default_headers({{"User-Agent", "RidizIdaze/1.0"}});

        std::string body, err;
        if (!Get(cli, "/stats?sid=" + std::to_string(sid), where, body, err)) {
            // Not a SHOUTcast server (or not reachable): try the Icecast form.
            std::string json, ignored;
            if (Get(cli, "/status-json.xsl", where, json, ignored) &&
                json.find("\"listeners\"") != std::string::npos) {
                r.Ok = true;
                r.CurrentListeners = FirstIcecastListeners(json);
                return r;
            }
            r.ErrorMsg = err;
            return r;
        }
        if (body.empty()) {
            r.ErrorMsg = "Resposta vazia";
            return r;
        }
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
        r = Empty();
        r.ErrorMsg = std::string("Erro ao obter estatisticas: ") + e.what();
    } catch (...) {
        r = Empty();
        r.ErrorMsg = "Erro ao obter estatisticas";
    }
    return r;
}
