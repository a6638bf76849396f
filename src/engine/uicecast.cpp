/*
 * Opens a source connection to a streaming server: OpenSourceConnection connects over TCP, then
 * runs the Shoutcast handshake or the Icecast one built here. The Icecast request carries a SOURCE
 * or PUT line on the mount path, Basic credentials and Ice headers from the profile.
 * IcecastHandshake sends it, reads the status line and the rest of the head, and turns the status
 * code into acceptance or an operator message.
 */
#include "engine/uicecast.h"

#include "base/ustrutil.h"
#include "engine/uredact.h"
#include "engine/ustreamer.h"

#include <cstdlib>

namespace {

std::string Base64(const std::string& In) {
    static const char* Digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string Out;
    size_t I = 0;
    // Each three bytes become four digits. A tail of one byte gives two digits and "==", a tail of
    // two gives three digits and "=", so a 7-byte "user:pw" encodes to 12 characters.
    for (; I + 2 < In.size(); I += 3) {
        const unsigned V = (static_cast<unsigned char>(In[I]) << 16) |
                           (static_cast<unsigned char>(In[I + 1]) << 8) |
                           static_cast<unsigned char>(In[I + 2]);
        Out += Digits[(V >> 18) & 63];
        Out += Digits[(V >> 12) & 63];
        Out += Digits[(V >> 6) & 63];
        Out += Digits[V & 63];
    }
    if (I < In.size()) {
        unsigned V = static_cast<unsigned char>(In[I]) << 16;
        if (I + 1 < In.size()) V |= static_cast<unsigned char>(In[I + 1]) << 8;
        Out += Digits[(V >> 18) & 63];
        Out += Digits[(V >> 12) & 63];
        Out += I + 1 < In.size() ? Digits[(V >> 6) & 63] : '=';
        Out += '=';
    }
    return Out;
}

// A header value as the profile holds it, without the line breaks and other
// control bytes that would end the header early and start another one.
std::string HeaderValue(const std::string& S) {
    std::string Out;
    for (unsigned char C : S)
        if (C >= 32 && C != 127) Out += static_cast<char>(C);
    return TrimText(Out);
}

// Path bytes other than letters, digits, "/" and "-._~" are percent-encoded.
std::string PathEncode(const std::string& S) {
    std::string Out;
    size_t From = 0;
    // Each segment between slashes is encoded on its own, so the slashes survive as separators.
    for (size_t Slash; (Slash = S.find('/', From)) != std::string::npos; From = Slash + 1)
        Out += UrlEncode(S.substr(From, Slash - From)) + "/";
    return Out + UrlEncode(S.substr(From));
}

int StatusCode(const std::string& StatusLine) {
    // "HTTP/1.0 200 OK" (also "ICE/1.0 200 OK")
    const size_t Sp = StatusLine.find(' ');
    if (Sp == std::string::npos) return 0;
    // This is the number after the first space: "HTTP/1.0 200 OK" gives 200. A line without a
    // space, or a non-number, gives 0, which IcecastHandshake does not accept.
    return std::atoi(StatusLine.c_str() + Sp + 1);
}

} // namespace

std::string BasicAuthorization(const TStreamProfile& P) {
    return "Basic " + Base64(P.Username + ":" + P.Password);
}

std::string IcecastMountPath(const TStreamProfile& Profile) {
    std::string Mount = TrimText(Profile.Mount);
    // The mount is trimmed and made absolute: an empty mount gives "/", and "live" gives "/live".
    if (Mount.empty()) Mount = "/";
    if (Mount[0] != '/') Mount.insert(Mount.begin(), '/');
    return PathEncode(Mount);
}

std::string IcecastSourceRequest(const TStreamProfile& P) {
    // stIcecast1 gets the SOURCE method on HTTP/1.0; every other type gets PUT on HTTP/1.1.
    const bool Legacy = P.ServerType == stIcecast1;
    std::string R = std::string(Legacy ? "SOURCE " : "PUT ") + IcecastMountPath(P) +
                    (Legacy ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
    R += "Host: " + HeaderValue(P.Host) + ":" + std::to_string(P.Port) + "\r\n";
    R += "Authorization: " + BasicAuthorization(P) + "\r\n";
    R += "User-Agent: RidizIdaze/1.0\r\n";
    R += std::string("Content-Type: ") + (P.Codec == acAAC ? "audio/aac" : "audio/mpeg") + "\r\n";
    auto Add = [&](const char* Name, const std::string& Value) {
        const std::string V = HeaderValue(Value);
        if (!V.empty()) R += std::string(Name) + ": " + V + "\r\n";
    };
    Add("Ice-Name", P.StationName);
    Add("Ice-Description", P.Description);
    Add("Ice-Genre", P.Genre);
    Add("Ice-URL", P.Website);
    R += std::string("Ice-Public: ") + (P.IsPublic ? "1" : "0") + "\r\n";
    // Out-of-range profile values fall back: fewer than one channel gives 2, and a rate under 8000
    // gives 48000. The blank line after this ends the head.
    R += FormatText("Ice-Audio-Info: ice-bitrate=%d;ice-channels=%d;ice-samplerate=%d\r\n", P.Bitrate,
                    P.Channels < 1 ? 2 : P.Channels, P.SampleRate < 8000 ? 48000 : P.SampleRate);
    R += "\r\n";
    return R;
}

bool IcecastHandshake(TTcpClient* Sock, const TStreamProfile& Profile, const TShoutLogFn& Log,
                      std::string& Err, std::stop_token Stop) {
    Err.clear();
    if (!SendStr(Sock, IcecastSourceRequest(Profile), Log)) {
        Err = "Falha ao enviar o pedido de source ao Icecast.";
        return false;
    }
    std::string StatusLine;
    // The status line gets 8 seconds. Then up to 50 header lines are read at 2 seconds each and
    // dropped, stopping at the empty line or a failed read.
    if (!RecvLine(Sock, StatusLine, 8000, Stop)) {
        Err = Stop.stop_requested()
                  ? "Conexao cancelada."
                  : "Servidor Icecast nao respondeu ao pedido de source (timeout). Verifique host/porta.";
        return false;
    }
    // The rest of the answer's head, up to its empty line.
    for (int I = 0; I < 50; ++I) {
        std::string Header;
        if (!RecvLine(Sock, Header, 2000, Stop) || Header.empty()) break;
    }
    // The logged status line has the trimmed password redacted.
    const std::string Shown = RedactCredentials(TrimText(StatusLine), {TrimText(Profile.Password)});
    if (Log) Log("Resposta Icecast: " + Shown);
    const int Code = StatusCode(StatusLine);
    // Both 100 and 200 accept the source; any other code fills Err and returns false.
    if (Code == 200 || Code == 100) return true;
    if (Code == 401) {
        Err =
            "Servidor Icecast recusou usuario/senha (HTTP 401 Unauthorized). Confira o usuario (normalmente "
            "\"source\") e a senha de source do servidor.";
    } else if (Code == 403) {
        Err = "Servidor Icecast recusou o ponto de montagem " + IcecastMountPath(Profile) + " (" + Shown +
              "). O mount pode estar em uso por outra fonte, ou o formato nao e aceito.";
    } else {
        Err = "Servidor recusou a conexao: " + Shown;
    }
    return false;
}

std::unique_ptr<TTcpClient> OpenSourceConnection(const TStreamProfile& Profile, const TShoutLogFn& Log,
                                                 std::string& Err, std::stop_token Stop) {
    std::unique_ptr<TTcpClient> Sock;
    if (!ConnectTCP(Profile.Host, Profile.Port, Sock, Err, Stop)) return nullptr;
    const bool Accepted = Profile.IsShoutcast() ? ShoutcastHandshake(Sock.get(), Profile, Log, Err, Stop)
                                                : IcecastHandshake(Sock.get(), Profile, Log, Err, Stop);
    // On refusal the socket is destroyed with the unique_ptr, and Err holds the handshake's
    // message.
    if (!Accepted) return nullptr;
    return Sock;
}
