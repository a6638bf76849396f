// SHOUTcast source protocol against a scripted server: the password line, the
// server's answers, the ICY header block, the server test and the wait for a
// free source slot.
#include "engine/uicecast.h"
#include "engine/ushoutcast.h"
#include "support/fakeserver.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

namespace {

const std::string BusyText = "Senha OK, mas o stream esta OCUPADO.\r\n"
                             "\r\n"
                             "Isso NAO e falha do Ruvia Davov: o servidor ainda tem AutoDJ/source no ar.\r\n"
                             "No painel (ordem):\r\n"
                             "  1) AutoDJ \xE2\x86\x92 Desligar\r\n"
                             "  2) Streaming \xE2\x86\x92 Desconectar Source (kick)\r\n"
                             "  3) Se a musica CONTINUAR tocando, o AutoDJ ainda esta ativo no servidor\r\n"
                             "  4) Assim que a radio ficar MUDA, clique Conectar no Ruvia Davov na hora\r\n"
                             "\r\n"
                             "Dica: use o botao \"Aguardar e conectar\" para tentar por 60s apos o kick.";

const std::string InvalidPasswordText =
    "Senha INVALIDA no SHOUTcast. Use a senha de SOURCE do painel \"Streaming "
    "Ao Vivo\" (ex: Hx4PwqL8ze), sem usuario. SID deixe 1.";

// Collects log lines and status changes from any thread.
struct TRecorder {
    std::mutex Lock;
    std::vector<std::string> Lines;
    std::vector<std::pair<int32_t, std::string>> States;

    TShoutLogFn LogFn() {
        return [this](const std::string& M) {
            std::lock_guard<std::mutex> L(Lock);
            Lines.push_back(M);
        };
    }
    TShoutStatusFn StatusFn() {
        return [this](int32_t S, const std::string& D) {
            std::lock_guard<std::mutex> L(Lock);
            States.emplace_back(S, D);
        };
    }
    std::string AllLines() {
        std::lock_guard<std::mutex> L(Lock);
        std::string All;
        for (auto& Line : Lines)
            All += Line + "\n";
        return All;
    }
};

TStreamProfile ShoutProfile(int Port, const std::string& Password = "segredo42") {
    TStreamProfile P;
    P.ServerType = stShoutcast1;
    P.Host = "127.0.0.1";
    P.Port = Port;
    P.Password = Password;
    return P;
}

// A server that reads the password line and answers with Answer.
TFakeServer Answering(const std::string& Answer) {
    return TFakeServer({{TFakeStep::Line(), TFakeStep::Reply(Answer)}});
}

std::unique_ptr<TTcpClient> Connected(int Port) {
    std::unique_ptr<TTcpClient> Sock;
    std::string Err;
    EXPECT_TRUE(ConnectTCP("127.0.0.1", Port, Sock, Err)) << Err;
    return Sock;
}

// The first line the client sent on connection Index, with its line feed.
std::string FirstLine(const TFakeServer& Server, size_t Index = 0) {
    const std::string All = Server.Received(Index);
    const size_t Lf = All.find('\n');
    return Lf == std::string::npos ? All : All.substr(0, Lf + 1);
}

} // namespace

TEST(ShoutcastAuth, PasswordLineFollowsServerTypeAndStream) {
    struct TCase {
        TServerType Type;
        int32_t Sid;
        std::string Password;
        std::string Expected;
    } Cases[] = {
        {stShoutcast2, 2, "segredo", "segredo:2\n"},     {stShoutcast2, 7, "segredo", "segredo:7\n"},
        {stShoutcast2, 1, "segredo", "segredo\n"},       {stShoutcast2, 0, "segredo", "segredo\n"},
        {stShoutcast1, 2, "segredo", "segredo\n"},       {stShoutcast2, 2, "  segredo \t", "segredo:2\n"},
        {stShoutcast1, 1, "\tseg redo  ", "seg redo\n"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Expected);
        TFakeServer Server = Answering("OK2\r\nicy-caps:11\r\n\r\n");
        TStreamProfile P = ShoutProfile(Server.Port(), C.Password);
        P.ServerType = C.Type;
        P.StreamID = C.Sid;
        auto Sock = Connected(Server.Port());
        std::string Err;
        ASSERT_TRUE(ShoutcastHandshake(Sock.get(), P, nullptr, Err)) << Err;
        ASSERT_TRUE(Server.WaitReceived(0, C.Expected.size() + 1, 3000));
        EXPECT_EQ(FirstLine(Server), C.Expected);
    }
}

TEST(ShoutcastHandshake, SendsTheExactIcyBlockAfterAcceptance) {
    struct TCase {
        TAudioCodec Codec;
        std::string Website;
        bool Public;
        int32_t Bitrate;
        std::string Block;
    } Cases[] = {
        {acMP3, "", true, 128,
         "icy-name:Davov X\nicy-genre:Variado\nicy-url:\nicy-irc:#shoutcast\nicy-icq:0\nicy-aim:N/A\n"
         "icy-pub:1\nicy-br:128\nicy-reset:1\ncontent-type:audio/mpeg\n\n"},
        {acAAC, "http://radio.example/", false, 64,
         "icy-name:Davov X\nicy-genre:Variado\nicy-url:http://radio.example/\nicy-irc:#shoutcast\nicy-icq:0\n"
         "icy-aim:N/A\nicy-pub:0\nicy-br:64\nicy-reset:1\ncontent-type:audio/aacp\n\n"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Block);
        TFakeServer Server = Answering("OK2\r\nicy-caps:11\r\n\r\n");
        TStreamProfile P = ShoutProfile(Server.Port());
        P.StationName = "Davov X";
        P.Description = "nao vai no bloco";
        P.Codec = C.Codec;
        P.Website = C.Website;
        P.IsPublic = C.Public;
        P.Bitrate = C.Bitrate;
        auto Sock = Connected(Server.Port());
        std::string Err;
        ASSERT_TRUE(ShoutcastHandshake(Sock.get(), P, nullptr, Err)) << Err;
        EXPECT_EQ(Err, "");
        const std::string Expected = "segredo42\n" + C.Block;
        ASSERT_TRUE(Server.WaitReceived(0, Expected.size(), 3000));
        Sock.reset();
        ASSERT_TRUE(Server.WaitClosed(0, 3000));
        EXPECT_EQ(Server.Received(0), Expected);
    }
}

TEST(ShoutcastHandshake, ServerAnswersDecideTheOutcome) {
    struct TCase {
        std::string Answer;
        bool Ok;
        std::string Err;
    } Cases[] = {
        {"OK2\r\n", true, ""},
        {"ok\n", true, ""},
        {"Invalid Password\r\n", false, InvalidPasswordText},
        {"Stream In Use\r\n", false, BusyText},
        {"stream in use\r\n", false, BusyText},
        {"Error: go away\r\n", false, "Servidor recusou a conexao: Error: go away"},
        // A server that echoes the line it got must not carry the password further.
        {"unknown command segredo42\r\n", false, "Servidor recusou a conexao: unknown command ***"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Answer);
        TFakeServer Server = Answering(C.Answer);
        TRecorder Rec;
        auto Sock = Connected(Server.Port());
        std::string Err;
        EXPECT_EQ(ShoutcastHandshake(Sock.get(), ShoutProfile(Server.Port()), Rec.LogFn(), Err), C.Ok);
        EXPECT_EQ(Err, C.Err);
        std::string Shown = C.Answer.substr(0, C.Answer.find_first_of("\r\n"));
        if (Shown.find("segredo42") != std::string::npos) Shown = "unknown command ***";
        EXPECT_EQ(Rec.AllLines(), "Resposta SHOUTcast: " + Shown + "\n");
        Sock.reset();
        if (!C.Ok) {
            // Refused: nothing but the password line went out.
            ASSERT_TRUE(Server.WaitClosed(0, 3000));
            EXPECT_EQ(Server.Received(0), "segredo42\n");
        }
    }
}

TEST(ShoutcastHandshake, SilentServerRunsIntoTheTimeoutAndTestSaysSo) {
    // Handshake and server test against servers that never answer, side by side.
    TFakeServer Quiet1({{TFakeStep::Line(), TFakeStep::Quiet(15000)}});
    TFakeServer Quiet2({{TFakeStep::Line(), TFakeStep::Quiet(15000)}});
    auto Test = std::async(std::launch::async, [&] {
        std::string Detail;
        const bool Ok = TestServer(ShoutProfile(Quiet2.Port()), nullptr, Detail);
        return std::make_pair(Ok, Detail);
    });
    auto Sock = Connected(Quiet1.Port());
    std::string Err;
    const auto Start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ShoutcastHandshake(Sock.get(), ShoutProfile(Quiet1.Port()), nullptr, Err));
    EXPECT_GE(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(7900));
    EXPECT_EQ(Err, "Servidor nao respondeu apos a senha (timeout). Verifique host/porta.");
    const auto [Ok, Detail] = Test.get();
    EXPECT_FALSE(Ok);
    EXPECT_EQ(Detail, "Sem resposta (timeout). Porta pode nao ser de source.");
}

TEST(ShoutcastSocket, RecvLineDropsCarriageReturnsAndKeepsBlanks) {
    TFakeServer Server({{TFakeStep::Reply("  OK2 \r\nicy-caps:11\r\npartial")}});
    auto Sock = Connected(Server.Port());
    std::string Line;
    ASSERT_TRUE(RecvLine(Sock.get(), Line, 3000));
    EXPECT_EQ(Line, "  OK2 ");
    ASSERT_TRUE(RecvLine(Sock.get(), Line, 3000));
    EXPECT_EQ(Line, "icy-caps:11");
    EXPECT_FALSE(RecvLine(Sock.get(), Line, 700));
    EXPECT_EQ(Line, "partial");
    EXPECT_FALSE(RecvLine(nullptr, Line, 100));
    EXPECT_EQ(Line, "");
}

TEST(ShoutcastSocket, RecvLineEndsOnStopRequest) {
    TFakeServer Server({{TFakeStep::Quiet(20000)}});
    auto Sock = Connected(Server.Port());
    std::stop_source Stop;
    std::thread Stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        Stop.request_stop();
    });
    std::string Line;
    const auto Start = std::chrono::steady_clock::now();
    EXPECT_FALSE(RecvLine(Sock.get(), Line, 15000, Stop.get_token()));
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(5));
    Stopper.join();
}

TEST(ShoutcastSocket, WritesReachTheServerAndFailCleanlyWhenItIsGone) {
    TFakeServer Server({{TFakeStep::Line(), TFakeStep::Close()}});
    TRecorder Rec;
    auto Sock = Connected(Server.Port());
    const char Bytes[] = "abc";
    EXPECT_FALSE(WriteAll(nullptr, Bytes, 3, Rec.LogFn()));
    EXPECT_FALSE(WriteAll(Sock.get(), Bytes, 0, Rec.LogFn()));
    EXPECT_FALSE(SendStr(Sock.get(), "", Rec.LogFn()));
    EXPECT_FALSE(SendStr(nullptr, "x\n", Rec.LogFn()));
    EXPECT_EQ(Rec.AllLines(), "");

    ASSERT_TRUE(SendStr(Sock.get(), "linha\n", Rec.LogFn()));
    ASSERT_TRUE(Server.WaitClosed(0, 3000));
    EXPECT_EQ(Server.Received(0), "linha\n");

    // The server hung up: writing goes on failing without a signal killing us.
    const std::string Block(8192, 'x');
    bool Failed = false;
    for (int I = 0; I < 200 && !Failed; ++I) {
        Failed = !WriteAll(Sock.get(), Block.data(), static_cast<int32_t>(Block.size()), Rec.LogFn());
        if (!Failed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(Failed);
    EXPECT_EQ(Rec.AllLines().rfind("Write socket: ", 0), 0u) << Rec.AllLines();
}

TEST(ShoutcastConnect, FailureNamesHostAndPort) {
    TFakeServer Probe({});
    const int Port = Probe.Port();
    std::unique_ptr<TTcpClient> Sock;
    std::string Err;
    // A port nothing listens on.
    const int Closed = FreeLoopbackPort();
    EXPECT_FALSE(ConnectTCP("127.0.0.1", Closed, Sock, Err));
    EXPECT_EQ(Sock, nullptr);
    EXPECT_EQ(Err.rfind("Falha ao conectar em 127.0.0.1:" + std::to_string(Closed) + " \xE2\x80\x94 ", 0), 0u)
        << Err;
    EXPECT_GT(Err.size(),
              std::string("Falha ao conectar em 127.0.0.1:" + std::to_string(Closed) + " — ").size());

    EXPECT_TRUE(ConnectTCP("localhost", Port, Sock, Err)) << Err;
    EXPECT_NE(Sock, nullptr);
    EXPECT_EQ(Err, "");
}

TEST(ShoutcastTestServer, SourceLoginAnswers) {
    struct TCase {
        std::string Answer;
        bool Ok;
        std::string Detail;
    } Cases[] = {
        {"OK2\r\n", true, "OK! Senha aceita e stream LIVRE. Pode transmitir agora."},
        {"Invalid Password\r\n", false,
         "Conectou no SHOUTcast, mas a SENHA esta errada.\r\nUse a senha do painel \"Streaming Ao Vivo\" "
         "(campo "
         "SENHA/PASSWORD)."},
        {"Stream In Use\r\n", true,
         "Senha CORRETA. Stream OCUPADO (AutoDJ ainda manda audio no servidor).\r\nUse: AutoDJ Desligar + "
         "Desconectar Source (kick).\r\nSo conecte quando a radio ficar muda."},
        {"stream in use\r\n", true,
         "Senha CORRETA. Stream OCUPADO (AutoDJ ainda manda audio no servidor).\r\nUse: AutoDJ Desligar + "
         "Desconectar Source (kick).\r\nSo conecte quando a radio ficar muda."},
        {"HTTP/1.0 400 Bad Request\r\n", false, "Resposta: HTTP/1.0 400 Bad Request"},
        {"what is  segredo42?\r\n", false, "Resposta: what is  ***?"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Answer);
        TFakeServer Server = Answering(C.Answer);
        TRecorder Rec;
        TStreamProfile P = ShoutProfile(Server.Port(), " segredo42 ");
        P.ServerType = stShoutcast2;
        P.StreamID = 2;
        std::string Detail;
        EXPECT_EQ(TestServer(P, Rec.LogFn(), Detail), C.Ok);
        EXPECT_EQ(Detail, C.Detail);
        // The test logs in and leaves: password line only, connection closed.
        ASSERT_TRUE(Server.WaitClosed(0, 3000));
        EXPECT_EQ(Server.Received(0), "segredo42:2\n");
        const std::string Log = Rec.AllLines();
        EXPECT_EQ(Log.rfind("Teste de servidor: 127.0.0.1:" + std::to_string(Server.Port()) +
                                " tipo=Shoutcast2\n"
                                "Teste resposta: ",
                            0),
                  0u)
            << Log;
        EXPECT_EQ(Log.find("segredo42"), std::string::npos) << Log;
    }
}

TEST(ShoutcastTestServer, ChecksInputsAndIcecastPort) {
    TFakeServer Server({});
    TRecorder Rec;
    std::string Detail;

    TStreamProfile P = ShoutProfile(Server.Port());
    P.Host = "  ";
    EXPECT_FALSE(TestServer(P, Rec.LogFn(), Detail));
    EXPECT_EQ(Detail, "Host vazio.");
    P = ShoutProfile(Server.Port(), " \t");
    P.Host = "";
    EXPECT_FALSE(TestServer(P, Rec.LogFn(), Detail));
    EXPECT_EQ(Detail, "Host vazio.");
    EXPECT_FALSE(TestServer(ShoutProfile(Server.Port(), " \t"), Rec.LogFn(), Detail));
    EXPECT_EQ(Detail, "Senha vazia.");
    EXPECT_EQ(Rec.AllLines(), "");

    const int Closed = FreeLoopbackPort();
    for (TServerType T : {stIcecast1, stShoutcast1}) {
        TRecorder R;
        P = ShoutProfile(Closed);
        P.ServerType = T;
        EXPECT_FALSE(TestServer(P, R.LogFn(), Detail));
        EXPECT_EQ(Detail.rfind("Falha ao conectar em 127.0.0.1:" + std::to_string(Closed), 0), 0u) << Detail;
        EXPECT_NE(R.AllLines().find("Teste falhou: " + Detail), std::string::npos) << R.AllLines();
    }
}

// Icecast: a real source login that leaves as soon as the server has
// answered; its refusals read as they do at a start.
TEST(ShoutcastTestServer, IcecastSourceLoginAnswers) {
    struct TCase {
        std::string Answer;
        bool Ok;
        std::string Detail;
    } Cases[] = {
        {"HTTP/1.0 200 OK\r\n\r\n", true,
         "OK! Usuario e senha aceitos e ponto de montagem /radio LIVRE (Icecast). Pode transmitir agora."},
        {"HTTP/1.1 401 Authentication Required\r\n\r\n", false,
         "Servidor Icecast recusou usuario/senha (HTTP 401 Unauthorized). Confira o usuario (normalmente "
         "\"source\") e a senha de source do servidor."},
        {"HTTP/1.1 403 Mountpoint in use\r\n\r\n", false,
         "Servidor Icecast recusou o ponto de montagem /radio (HTTP/1.1 403 Mountpoint in use). O mount "
         "pode estar em uso por outra fonte, ou o formato nao e aceito."},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Answer);
        TFakeServer Server({{TFakeStep::Line(), TFakeStep::Reply(C.Answer)}});
        TRecorder Rec;
        TStreamProfile P = ShoutProfile(Server.Port(), "segredo42");
        P.ServerType = stIcecast2;
        P.Mount = "radio";
        std::string Detail;
        EXPECT_EQ(TestServer(P, Rec.LogFn(), Detail), C.Ok);
        EXPECT_EQ(Detail, C.Detail);
        // The test leaves at once: the source request and nothing after it.
        ASSERT_TRUE(Server.WaitClosed(0, 3000));
        EXPECT_EQ(Server.Received(0), IcecastSourceRequest(P));
        const std::string Log = Rec.AllLines();
        EXPECT_EQ(Log.find("segredo42"), std::string::npos) << Log;
        EXPECT_EQ(Log.find("Teste falhou: " + Detail) != std::string::npos, !C.Ok) << Log;
    }
}

namespace {

// "Ocupado... aguardando (Ns)" counts.
std::vector<int> Countdown(TRecorder& Rec) {
    std::vector<int> Left;
    std::lock_guard<std::mutex> L(Rec.Lock);
    const std::regex Re(R"(Ocupado\.\.\. aguardando \((-?\d+)s\))");
    for (auto& [S, D] : Rec.States) {
        EXPECT_EQ(S, 1) << D; // ssConnecting throughout
        std::smatch M;
        if (std::regex_match(D, M, Re)) Left.push_back(std::stoi(M[1]));
    }
    return Left;
}

} // namespace

TEST(ShoutcastWaitForFreeSource, BusyTwiceThenFree) {
    const TFakeScript Busy = {TFakeStep::Line(), TFakeStep::Reply("Stream In Use\r\n")};
    TFakeServer Server({Busy, Busy, {TFakeStep::Line(), TFakeStep::Reply("OK2\r\nicy-caps:11\r\n\r\n")}});
    TRecorder Rec;
    std::string Detail;
    EXPECT_TRUE(WaitForFreeSource(ShoutProfile(Server.Port(), "segredo42 "), 60, Detail, Rec.LogFn(),
                                  Rec.StatusFn(), {}));
    EXPECT_EQ(Detail, "Stream liberou! Conectando encoder...");
    ASSERT_EQ(Server.Connections(), 3u);
    for (size_t I = 0; I < 3; ++I) {
        // Each probe logs in and leaves at once: no ICY headers.
        ASSERT_TRUE(Server.WaitClosed(I, 3000));
        EXPECT_EQ(Server.Received(I), "segredo42\n");
    }
    EXPECT_EQ(Rec.AllLines(), "Aguardando stream livre por ate 60 s...\n"
                              "Tentativa 1: Stream In Use\n"
                              "Tentativa 2: Stream In Use\n"
                              "Tentativa 3: OK2\n");
    {
        std::lock_guard<std::mutex> L(Rec.Lock);
        ASSERT_FALSE(Rec.States.empty());
        EXPECT_EQ(Rec.States.front(), std::make_pair(1, std::string("Aguardando stream livre...")));
    }
    const std::vector<int> Left = Countdown(Rec);
    ASSERT_EQ(Left.size(), 2u);
    EXPECT_EQ(Left[0], 60);
    EXPECT_LT(Left[1], Left[0]);
    EXPECT_GE(Left[1], 50);
}

TEST(ShoutcastWaitForFreeSource, WrongPasswordEndsTheWait) {
    TFakeServer Server = Answering("Invalid Password\r\n");
    TRecorder Rec;
    std::string Detail;
    EXPECT_FALSE(WaitForFreeSource(ShoutProfile(Server.Port()), 60, Detail, Rec.LogFn(), Rec.StatusFn(), {}));
    EXPECT_EQ(Detail, "Senha invalida.");
    EXPECT_EQ(Server.Connections(), 1u);
    EXPECT_TRUE(Countdown(Rec).empty());
}

TEST(ShoutcastWaitForFreeSource, StaysBusyUntilTheMinimumTimeout) {
    TFakeServer Server = Answering("stream in use\r\n");
    TRecorder Rec;
    std::string Detail;
    const auto Start = std::chrono::steady_clock::now();
    EXPECT_FALSE(WaitForFreeSource(ShoutProfile(Server.Port()), 3, Detail, Rec.LogFn(), Rec.StatusFn(), {}));
    EXPECT_GE(std::chrono::steady_clock::now() - Start, std::chrono::seconds(5));
    EXPECT_EQ(Detail,
              "Timeout: stream continuou ocupado por 5s. No painel use kick e confira se a musica parou.");
    EXPECT_EQ(Rec.AllLines().rfind("Aguardando stream livre por ate 5 s...\nTentativa 1: stream in use\n", 0),
              0u);
    const std::vector<int> Left = Countdown(Rec);
    ASSERT_GE(Left.size(), 3u);
    EXPECT_EQ(Left.front(), 5);
    for (size_t I = 1; I < Left.size(); ++I)
        EXPECT_LT(Left[I], Left[I - 1]);
    EXPECT_GE(Left.back(), 0);
    std::lock_guard<std::mutex> L(Rec.Lock);
    EXPECT_EQ(Rec.States.back().second.rfind("Ocupado... aguardando (", 0), 0u);
}

TEST(ShoutcastWaitForFreeSource, StopEndsEveryWait) {
    // A silent server (the read), then an unreachable port (the pause between attempts).
    TFakeServer Silent({{TFakeStep::Line(), TFakeStep::Quiet(20000)}});
    const int Closed = FreeLoopbackPort();
    for (int Port : {Silent.Port(), Closed}) {
        SCOPED_TRACE(Port);
        TRecorder Rec;
        std::string Detail;
        std::stop_source Stop;
        auto Waiting = std::async(std::launch::async, [&] {
            return WaitForFreeSource(ShoutProfile(Port), 60, Detail, Rec.LogFn(), Rec.StatusFn(),
                                     Stop.get_token());
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        Stop.request_stop();
        ASSERT_EQ(Waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_FALSE(Waiting.get());
        EXPECT_EQ(Detail, "Espera cancelada.");
        if (Port == Closed) {
            EXPECT_NE(
                Rec.AllLines().find("Tentativa 1: Falha ao conectar em 127.0.0.1:" + std::to_string(Closed)),
                std::string::npos)
                << Rec.AllLines();
        }
    }
}
