// SHOUTcast source protocol: socket helpers, the source handshake with its ICY
// header block, the server test and the wait for a free source slot.
#include "engine/ushoutcast.h"

#include "base/ustrutil.h"
#include "engine/uicecast.h"
#include "engine/uredact.h"

#include "base/utext.h"
#include "platform/uclock.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

constexpr int32_t ssConnecting = 1;

bool IsInvalidPassword(const std::string& Resp) {
    return Contains(Resp, "Invalid Password");
}

bool IsStreamInUse(const std::string& Resp) {
    return Contains(Resp, "Stream In Use") || Contains(LowerText(Resp), "in use");
}

// "OK" in any letter case.
bool IsAccepted(const std::string& Resp) {
    return Contains(LowerText(Resp), "ok");
}

// The answers the handshake and the server test tell apart, checked in this order.
enum class TAnswer { WrongPassword, InUse, Accepted, Refused };

TAnswer Classify(const std::string& Resp) {
    if (IsInvalidPassword(Resp)) return TAnswer::WrongPassword;
    if (IsStreamInUse(Resp)) return TAnswer::InUse;
    if (IsAccepted(Resp)) return TAnswer::Accepted;
    return TAnswer::Refused;
}

enum class TLogin { NotSent, NoAnswer, Answered };

// Sends the password line and reads the server's first line into Resp.
TLogin SendPassword(TTcpClient* Sock, const TStreamProfile& Profile, const TShoutLogFn& Log,
                    int32_t TimeoutMs, std::string& Resp, std::stop_token Stop = {}) {
    Resp.clear();
    if (!SendStr(Sock, ShoutcastAuthLine(Profile), Log)) return TLogin::NotSent;
    return RecvLine(Sock, Resp, TimeoutMs, Stop) ? TLogin::Answered : TLogin::NoAnswer;
}

void Say(const TShoutLogFn& Log, const std::string& Msg) {
    if (Log) Log(Msg);
}

// The server's answer as it may be shown: a server that echoes what it got
// must not carry the password into a log or a message.
std::string SafeAnswer(const std::string& Resp, const TStreamProfile& Profile) {
    return RedactCredentials(Resp, {TrimText(Profile.Password)});
}

} // namespace

std::string ShoutcastAuthLine(const TStreamProfile& Profile) {
    std::string Line = TrimText(Profile.Password);
    if (Profile.ServerType == stShoutcast2 && Profile.StreamID > 1)
        Line += ":" + std::to_string(Profile.StreamID);
    return Line + "\n";
}

std::string IcyHeaderBlock(const TStreamProfile& Profile) {
    std::string B;
    B += "icy-name:" + Profile.StationName + "\n";
    B += "icy-genre:" + Profile.Genre + "\n";
    B += "icy-url:" + Profile.Website + "\n";
    B += "icy-irc:#shoutcast\n";
    B += "icy-icq:0\n";
    B += "icy-aim:N/A\n";
    B += std::string("icy-pub:") + (Profile.IsPublic ? "1" : "0") + "\n";
    B += "icy-br:" + std::to_string(Profile.Bitrate) + "\n";
    B += "icy-reset:1\n";
    B += Profile.Codec == acAAC ? "content-type:audio/aacp\n" : "content-type:audio/mpeg\n";
    B += "\n";
    return B;
}

std::string ShoutcastBusyText() {
    static const char* const Lines[] = {
        "Senha OK, mas o stream esta OCUPADO.",
        "",
        "Isso NAO e falha do Ruvia Davov: o servidor ainda tem AutoDJ/source no ar.",
        "No painel (ordem):",
        "  1) AutoDJ \xE2\x86\x92 Desligar",
        "  2) Streaming \xE2\x86\x92 Desconectar Source (kick)",
        "  3) Se a musica CONTINUAR tocando, o AutoDJ ainda esta ativo no servidor",
        "  4) Assim que a radio ficar MUDA, clique Conectar no Ruvia Davov na hora",
        "",
        "Dica: use o botao \"Aguardar e conectar\" para tentar por 60s apos o kick.",
    };
    std::string Text;
    for (const char* L : Lines) {
        if (!Text.empty() || L != Lines[0]) Text += "\r\n";
        Text += L;
    }
    return Text;
}

bool ConnectTCP(const std::string& Host, int32_t Port, std::unique_ptr<TTcpClient>& Sock, std::string& Err,
                std::stop_token Stop) {
    Sock.reset();
    Err.clear();
    std::string Why;
    TTcpClient C = TTcpClient::Connect(Host, static_cast<uint16_t>(Port), ShoutConnectTimeoutMs, &Why, Stop);
    if (!C.Valid()) {
        Err = "Falha ao conectar em " + Host + ":" + std::to_string(Port) + " \xE2\x80\x94 " + Why;
        return false;
    }
    Sock = std::make_unique<TTcpClient>(std::move(C));
    return true;
}

bool ConnectSource(const TStreamProfile& Profile, std::unique_ptr<TTcpClient>& Sock, std::string& Err,
                   std::stop_token Stop) {
    if (!ConnectTCP(Profile.Host, Profile.Port, Sock, Err, Stop)) return false;
    if (!Profile.UsesTls()) return true;
    std::string Why;
    if (Sock->StartTls(TrimText(Profile.Host), TrimText(Profile.TlsFingerprint), ShoutTlsTimeoutMs, &Why))
        return true;
    Sock.reset();
    Err = "Falha na conexao segura (TLS) com " + Profile.Host + ":" + std::to_string(Profile.Port) +
          " \xE2\x80\x94 " + Why;
    return false;
}

bool RecvLine(TTcpClient* Sock, std::string& Line, int32_t TimeoutMs, std::stop_token Stop) {
    Line.clear();
    if (!Sock || !Sock->Valid()) return false;
    const uint64_t Start = TickMs();
    Sock->SetReadTimeout(500);
    Sock->SetWriteTimeout(500);
    while (TickMs() - Start < static_cast<uint64_t>(std::max<int32_t>(TimeoutMs, 0))) {
        if (Stop.stop_requested()) return false;
        char C = 0;
        bool TimedOut = false;
        const long N = Sock->Recv(&C, 1, &TimedOut);
        if (N == 1) {
            if (C == '\n') return true;
            if (C != '\r') Line += C;
        } else if (N == 0 || TimedOut) {
            // Nothing yet, or the peer closed: either way the time-out decides.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    return false;
}

bool WriteAll(TTcpClient* Sock, const void* Buf, int32_t Count, const TShoutLogFn& Log) {
    if (!Sock || !Sock->Valid() || Count <= 0 || !Buf) return false;
    const char* P = static_cast<const char*>(Buf);
    size_t Left = static_cast<size_t>(Count);
    while (Left > 0) {
        std::string Err;
        const long N = Sock->Send(P, Left, &Err);
        if (N < 0) {
            Say(Log, "Write socket: " + Err);
            return false;
        }
        if (N == 0) return false;
        P += N;
        Left -= static_cast<size_t>(N);
    }
    return true;
}

bool SendStr(TTcpClient* Sock, const std::string& Data, const TShoutLogFn& Log) {
    if (!Sock || !Sock->Valid() || Data.empty()) return false;
    return WriteAll(Sock, Data.data(), static_cast<int32_t>(Data.size()), Log);
}

bool ShoutcastHandshake(TTcpClient* Sock, const TStreamProfile& Profile, const TShoutLogFn& Log,
                        std::string& Err, std::stop_token Stop) {
    Err.clear();
    std::string Resp;
    const TLogin Login = SendPassword(Sock, Profile, Log, 8000, Resp, Stop);
    if (Login != TLogin::Answered) {
        Err = Login == TLogin::NotSent
                  ? "Falha ao enviar senha ao SHOUTcast."
                  : "Servidor nao respondeu apos a senha (timeout). Verifique host/porta.";
        return false;
    }
    const std::string Shown = SafeAnswer(Resp, Profile);
    Say(Log, "Resposta SHOUTcast: " + Shown);
    switch (Classify(Resp)) {
    case TAnswer::WrongPassword:
        Err = "Senha INVALIDA no SHOUTcast. Use a senha de SOURCE do painel \"Streaming Ao Vivo\" (ex: "
              "Hx4PwqL8ze), sem usuario. SID deixe 1.";
        return false;
    case TAnswer::InUse:
        Err = ShoutcastBusyText();
        return false;
    case TAnswer::Refused:
        Err = "Servidor recusou a conexao: " + Shown;
        return false;
    case TAnswer::Accepted:
        break;
    }
    {
        std::mutex M;
        std::condition_variable_any Cv;
        std::unique_lock<std::mutex> L(M);
        if (Cv.wait_for(L, Stop, std::chrono::milliseconds(100), [] { return false; }) ||
            Stop.stop_requested()) {
            Err = "Conexao cancelada.";
            return false;
        }
    }
    if (!SendStr(Sock, IcyHeaderBlock(Profile), Log)) {
        Err = "Falha ao enviar cabecalhos ICY.";
        return false;
    }
    return true;
}

std::string ServerTarget(const TStreamProfile& Profile) {
    std::string T = std::to_string(static_cast<int>(Profile.ServerType)) + " " +
                    LowerText(TrimText(Profile.Host)) + ":" + std::to_string(Profile.Port);
    if (!Profile.IsShoutcast()) return T + " " + IcecastMountPath(Profile);
    if (Profile.ServerType == stShoutcast2) return T + " sid " + std::to_string(Profile.StreamID);
    return T;
}

bool TestServer(const TStreamProfile& Profile, const TShoutLogFn& Log, std::string& Detail,
                std::stop_token Stop) {
    Detail.clear();
    if (TrimText(Profile.Host).empty()) {
        Detail = "Host vazio.";
        return false;
    }
    if (TrimText(Profile.Password).empty()) {
        Detail = "Senha vazia.";
        return false;
    }
    Say(Log, "Teste de servidor: " + Profile.Host + ":" + std::to_string(Profile.Port) +
                 " tipo=" + Profile.ServerTypeToStr());

    std::unique_ptr<TTcpClient> Sock;
    std::string Err;
    if (!Profile.IsShoutcast()) {
        // A real source login, left at once: the server checks the password
        // and the mount as it does for a start, and says so in the same words.
        if (!ConnectSource(Profile, Sock, Err, Stop) ||
            !IcecastHandshake(Sock.get(), Profile, Log, Err, Stop)) {
            Detail = Err;
            Say(Log, "Teste falhou: " + Detail);
            return false;
        }
        Sock.reset();
        Detail = "OK! Usuario e senha aceitos e ponto de montagem " + IcecastMountPath(Profile) +
                 " LIVRE (Icecast). Pode transmitir agora.";
        return true;
    }

    if (!ConnectTCP(Profile.Host, Profile.Port, Sock, Err, Stop)) {
        Detail = Err;
        Say(Log, "Teste falhou: " + Detail);
        return false;
    }
    std::string Resp;
    const TLogin Login = SendPassword(Sock.get(), Profile, Log, 8000, Resp, Stop);
    if (Login != TLogin::Answered) {
        Detail = Login == TLogin::NotSent ? "Falha ao enviar senha."
                                          : "Sem resposta (timeout). Porta pode nao ser de source.";
        return false;
    }
    const std::string Shown = SafeAnswer(Resp, Profile);
    Say(Log, "Teste resposta: " + Shown);
    switch (Classify(Resp)) {
    case TAnswer::WrongPassword:
        Detail = "Conectou no SHOUTcast, mas a SENHA esta errada.\r\n"
                 "Use a senha do painel \"Streaming Ao Vivo\" (campo SENHA/PASSWORD).";
        return false;
    case TAnswer::InUse:
        // The server and the password work; another source holds the stream.
        Detail = "Senha CORRETA. Stream OCUPADO (AutoDJ ainda manda audio no servidor).\r\n"
                 "Use: AutoDJ Desligar + Desconectar Source (kick).\r\n"
                 "So conecte quando a radio ficar muda.";
        return true;
    case TAnswer::Accepted:
        Detail = "OK! Senha aceita e stream LIVRE. Pode transmitir agora.";
        return true;
    case TAnswer::Refused:
        break;
    }
    Detail = "Resposta: " + Shown;
    return false;
}

bool WaitForFreeSource(const TStreamProfile& Profile, int32_t TimeoutSec, std::string& Detail,
                       const TShoutLogFn& Log, const TShoutStatusFn& SetStatus, std::stop_token Stop) {
    Detail.clear();
    if (TimeoutSec < 5) TimeoutSec = 5;
    int32_t Attempt = 0;
    const uint64_t Start = TickMs();
    const uint64_t Limit = static_cast<uint64_t>(TimeoutSec) * 1000;
    auto Status = [&](const std::string& Text) {
        if (SetStatus) SetStatus(ssConnecting, Text);
    };

    Say(Log, FormatText("Aguardando stream livre por ate %d s...", static_cast<int>(TimeoutSec)));
    Status("Aguardando stream livre...");

    std::mutex M;
    std::condition_variable_any Cv;
    while (TickMs() - Start < Limit && !Stop.stop_requested()) {
        ++Attempt;
        std::unique_ptr<TTcpClient> Sock;
        std::string Err;
        if (!ConnectTCP(Profile.Host, Profile.Port, Sock, Err, Stop)) {
            Say(Log, "Tentativa " + std::to_string(Attempt) + ": " + Err);
        } else {
            std::string Resp;
            if (SendPassword(Sock.get(), Profile, Log, 5000, Resp, Stop) == TLogin::Answered) {
                Say(Log, "Tentativa " + std::to_string(Attempt) + ": " + SafeAnswer(TrimText(Resp), Profile));
                if (IsAccepted(Resp)) {
                    Detail = "Stream liberou! Conectando encoder...";
                    return true;
                }
                if (IsInvalidPassword(Resp)) {
                    Detail = "Senha invalida.";
                    return false;
                }
            }
            Sock.reset();
        }
        if (Stop.stop_requested()) break;

        const int64_t Elapsed = static_cast<int64_t>((TickMs() - Start) / 1000);
        Status(FormatText("Ocupado... aguardando (%ds)",
                          static_cast<int>(std::max<int64_t>(0, TimeoutSec - Elapsed))));

        std::unique_lock<std::mutex> L(M);
        Cv.wait_for(L, Stop, std::chrono::milliseconds(2000), [] { return false; });
    }
    if (Stop.stop_requested()) {
        Detail = "Espera cancelada.";
        return false;
    }
    Detail = "Timeout: stream continuou ocupado por " + std::to_string(TimeoutSec) +
             "s. No painel use kick e confira se a musica parou.";
    return false;
}
