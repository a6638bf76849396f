#include "engine/userverget.h"

#include "base/utext.h"
#include "engine/uicecast.h"
#include "platform/usocket.h"

#include <cstdlib>

namespace {

// Answers larger than this are not status pages.
constexpr size_t MaxAnswerBytes = 4 << 20;

} // namespace

bool TlsServerGet(const TStreamProfile& P, const std::string& Path, bool WithCredentials,
                  TServerAnswer& Answer, std::string& Err, int TimeoutMs) {
    Answer = {};
    Err.clear();
    const std::string Host = TrimText(P.Host);
    const int Port = P.ListenerPort();
    const std::string Where = Host + ":" + std::to_string(Port);
    std::string Why;
    TTcpClient Sock = TTcpClient::Connect(Host, static_cast<uint16_t>(Port), TimeoutMs, &Why);
    if (!Sock.Valid()) {
        Err = "Falha ao conectar em " + Where + " \xE2\x80\x94 " + Why;
        return false;
    }
    if (!Sock.StartTls(Host, TrimText(P.TlsFingerprint), TimeoutMs, &Why)) {
        Err = "Falha na conexao segura (TLS) com " + Where + " \xE2\x80\x94 " + Why;
        return false;
    }
    std::string Request = "GET " + Path + " HTTP/1.0\r\nHost: " + Where +
                          "\r\nUser-Agent: RidizIdaze/1.0 (Mozilla compatible)\r\n";
    if (WithCredentials) Request += "Authorization: " + BasicAuthorization(P) + "\r\n";
    Request += "Connection: close\r\n\r\n";
    for (size_t Sent = 0; Sent < Request.size();) {
        const long N = Sock.Send(Request.data() + Sent, Request.size() - Sent);
        if (N <= 0) {
            Err = "Falha ao enviar a requisicao a " + Where;
            return false;
        }
        Sent += static_cast<size_t>(N);
    }
    std::string Raw;
    char Buf[16384];
    for (;;) {
        bool TimedOut = false;
        const long N = Sock.Recv(Buf, sizeof Buf, &TimedOut);
        if (N == 0) break;
        if (N < 0 || Raw.size() > MaxAnswerBytes) {
            Err = TimedOut ? "sem resposta de " + Where + " (tempo esgotado)"
                           : "Falha ao ler a resposta de " + Where;
            return false;
        }
        Raw.append(Buf, static_cast<size_t>(N));
    }
    // "HTTP/1.0 200 OK", headers, an empty line, the body.
    const size_t LineEnd = Raw.find("\r\n");
    const size_t HeadEnd = Raw.find("\r\n\r\n");
    const std::string StatusLine = Raw.substr(0, LineEnd);
    const size_t Sp = StatusLine.find(' ');
    if (LineEnd == std::string::npos || HeadEnd == std::string::npos || Sp == std::string::npos ||
        StatusLine.rfind("HTTP/", 0) != 0) {
        Err = "Falha ao ler a resposta de " + Where;
        return false;
    }
    Answer.Status = std::atoi(StatusLine.c_str() + Sp + 1);
    const size_t Sp2 = StatusLine.find(' ', Sp + 1);
    Answer.Reason = Sp2 == std::string::npos ? "" : TrimText(StatusLine.substr(Sp2 + 1));
    Answer.Body = Raw.substr(HeadEnd + 4);
    return true;
}
