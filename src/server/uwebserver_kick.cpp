// Kicking the current source off a SHOUTcast server through admin.cgi.
//
// The server wants the source password in the query of the request, so the
// address is a secret: it is never logged, and every text given back is
// cleared of the password before it leaves.
#include "server/ukick.h"

#include "engine/uredact.h"

#include "base/utext.h"
#include "engine/ushoutcast.h"
#include "engine/ustreamer.h"

#include <httplib.h>

#include <exception>

namespace {

// The check against this runs before a redirect is followed and Hop starts at 0, so at most five
// redirects are followed; a sixth Location ends the kick with "redirecionamentos demais".
constexpr int MaxRedirects = 5;

// Used only when no HTTP response came back at all. The four common client failures get Portuguese
// text, and any other error falls back to httplib's own name for it.
std::string ClientErrorText(httplib::Error E) {
    switch (E) {
    case httplib::Error::Connection:
        return "falha de conexao";
    case httplib::Error::ConnectionTimeout:
        return "tempo de conexao esgotado";
    case httplib::Error::Read:
        return "falha ao ler a resposta";
    case httplib::Error::Write:
        return "falha ao enviar o pedido";
    default:
        return "erro HTTP (" + httplib::to_string(E) + ")";
    }
}

// The path of a redirect target on the same server, or empty when Location
// leads elsewhere: the request carries the password and is only repeated to
// the server it was meant for.
std::string SameServerPath(const std::string& Location, const std::string& Host, int Port) {
    if (Location.empty()) return {};
    // A path starting with "/" is kept as it is. "//..." is a scheme-relative address that may
    // name another host, so it is refused.
    if (Location[0] == '/') return Location.size() > 1 && Location[1] == '/' ? std::string() : Location;
    const std::string Scheme = "http://";
    if (Location.size() <= Scheme.size()) return {};
    // The scheme is compared case-insensitively. Only plain http is accepted, so an https Location
    // is refused like any other scheme.
    if (LowerText(Location.substr(0, Scheme.size())) != Scheme) return {};
    const size_t Slash = Location.find('/', Scheme.size());
    const std::string Authority = LowerText(Location.substr(
        Scheme.size(), Slash == std::string::npos ? std::string::npos : Slash - Scheme.size()));
    const std::string WantHost = LowerText(Host);
    const std::string PortText = std::to_string(Port);
    // The authority must be host:port exactly. A bare host is accepted only when the port is 80,
    // the http default. User info or any other spelling does not match.
    if (Authority != WantHost + ":" + PortText && !(Port == 80 && Authority == WantHost)) return {};
    // With no path after the authority, the request goes to "/".
    return Slash == std::string::npos ? std::string("/") : Location.substr(Slash);
}

} // namespace

bool TryKickSource(const TStreamProfile& Profile, std::string& Detail) {
    // Every return leaves Detail non-empty, whether the kick succeeds, is refused, or fails.
    Detail.clear();
    bool Result = false;
    const std::string Pass = TrimText(Profile.Password);
    std::string User = TrimText(Profile.Username);
    if (User.empty()) User = "admin";
    // Stream ids below 1 are sent as 1.
    const int32_t Sid = Profile.StreamID < 1 ? 1 : Profile.StreamID;
    const std::string Host = TrimText(Profile.Host);
    if (Host.empty() || Pass.empty()) {
        Detail = "Host/senha vazios.";
        return false;
    }

    std::string Failure;
    try {
        httplib::Client Cli(Host, Profile.ListenerPort());
        Cli.set_connection_timeout(5, 0);
        Cli.set_read_timeout(6, 0);
        Cli.set_write_timeout(6, 0);
        Cli.set_basic_auth(User.c_str(), Pass.c_str());
        Cli.set_default_headers({{"User-Agent", "RidizIdaze/1.0"}});
        // The password is already percent-encoded into Path below, so letting the client encode
        // the path again would double-encode it.
        Cli.set_url_encode(false);
        Cli.set_follow_location(false); // followed below, on the same server only

        std::string Path =
            "/admin.cgi?sid=" + std::to_string(Sid) + "&mode=kicksrc&pass=" + TStreamEngine::UrlEncode(Pass);
        for (int Hop = 0;; ++Hop) {
            auto Res = Cli.Get(Path.c_str());
            if (!Res) {
                Failure = ClientErrorText(Res.error());
                break;
            }
            const int Status = Res->status;
            // A 3xx answer without a Location header is not followed; it falls through to the
            // non-200 failure.
            if (Status >= 300 && Status < 400 && Res->has_header("Location")) {
                const std::string Next =
                    SameServerPath(Res->get_header_value("Location"), Host, Profile.ListenerPort());
                if (Next.empty()) {
                    Failure = "redirecionamento para outro servidor recusado";
                    break;
                }
                if (Hop >= MaxRedirects) {
                    Failure = "redirecionamentos demais";
                    break;
                }
                Path = Next;
                continue;
            }
            if (Status != 200) {
                Failure = "HTTP " + std::to_string(Status) +
                          (Res->reason.empty() ? "" : " " + RedactCredentials(Res->reason, {Pass}));
                break;
            }
            // Even under HTTP 200, a body that contains "401" anywhere counts as a refusal.
            // Failure stays empty, so the "Kick falhou" prefix is not used, but the help text
            // below is still appended.
            if (Res->body.find("401") != std::string::npos) {
                Detail =
                    "Servidor recusou kick (senha de admin diferente da senha source). Desligue o AutoDJ no "
                    "painel da radio.";
            } else {
                Result = true;
                Detail = "Kick enviado (HTTP " + std::to_string(Status) +
                         "). Se o AutoDJ religar sozinho, desligue no painel web.";
            }
            break;
        }
    } catch (const std::exception& E) {
        // Exception messages may carry the request address, so the password is removed from them.
        Failure = RedactCredentials(E.what(), {Pass});
    } catch (...) {
        Failure = "erro desconhecido";
    }
    // A Failure replaces whatever Detail held.
    if (!Failure.empty())
        Detail = "Kick falhou: " + Failure +
                 ". AutoDJ so desliga no painel web da hospedagem (source password nao e admin).";

    // Every unsuccessful outcome gets the same help text, after a blank line.
    if (!Result) {
        if (Detail.empty()) Detail = "Nao foi possivel kickar o source daqui.";
        Detail +=
            "\r\n\r\nPara desligar AutoDJ de verdade: no painel da radio use AutoDJ \xE2\x86\x92 Desligar "
            "(e Desconectar Source/kick se precisar). O Ruvia Davov nao tem a senha de admin do painel.";
    }
    return Result;
}
