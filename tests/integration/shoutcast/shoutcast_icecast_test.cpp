// The SHOUTcast source protocol against a real server: icecast2's
// SHOUTcast-compatible source socket takes our handshake, a test-tone encoder's
// output is pumped into the connection, and a listener on the mount hears it.
#include "engine/uicecast.h"
#include "engine/ushoutcast.h"
#include "platform/uprocess.h"
#include "support/icecast.h"
#include "support/listener.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

const std::string SourcePassword = "fonte-secreta";

struct TLogLines {
    std::mutex Lock;
    std::string Text;
    TShoutLogFn Fn() {
        return [this](const std::string& M) {
            std::lock_guard<std::mutex> L(Lock);
            Text += M + "\n";
        };
    }
    std::string All() {
        std::lock_guard<std::mutex> L(Lock);
        return Text;
    }
};

TStreamProfile ShoutProfile(const TIcecastServer& Ice, TAudioCodec Codec) {
    TStreamProfile P;
    P.ServerType = stShoutcast1;
    P.Host = "127.0.0.1";
    P.Port = Ice.ShoutcastSourcePort();
    P.Password = " " + SourcePassword + " ";
    P.StationName = "Davov Teste";
    P.Genre = "Teste";
    P.Codec = Codec;
    P.Bitrate = 128;
    return P;
}

// A 440 Hz test-tone encoder producing MP3 or ADTS AAC in real time on its
// standard output, which the test reads as the engine reads an encoder's.
class TToneEncoder {
  public:
    explicit TToneEncoder(TAudioCodec Codec) {
        const bool Aac = Codec == acAAC;
        TProcessOptions Opt;
        Opt.Out = TStdio::Pipe;
        Opt.Err = TStdio::Pipe;
        std::string Err;
        FProcess = TChildProcess::Start("ffmpeg",
                                        {"-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f",
                                         "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-ac", "2",
                                         "-c:a", Aac ? "aac" : "libmp3lame", "-b:a", "128k", "-f",
                                         Aac ? "adts" : "mp3", "pipe:1"},
                                        Opt, &Err);
        if (!FProcess.Valid()) throw std::runtime_error("ffmpeg did not start: " + Err);
    }
    // Waits up to TimeoutMs for encoded bytes.
    bool WaitReadable(int TimeoutMs) { return FProcess.WaitReadable(TPipe::Stdout, TimeoutMs); }
    // > 0 bytes read, 0 nothing right now, -1 the encoder has ended.
    long Read(void* Buf, size_t Count) {
        const long N = FProcess.ReadSome(TPipe::Stdout, Buf, Count);
        if (N > 0) return N;
        return N == 0 ? -1 : 0;
    }
    std::string Messages() {
        char Buf[4096];
        const long N = FProcess.ReadSome(TPipe::Stderr, Buf, sizeof Buf);
        return N > 0 ? std::string(Buf, static_cast<size_t>(N)) : std::string();
    }

  private:
    TChildProcess FProcess;
};

// Copies the encoder's output into the connection until stopped or a write fails.
class TPump {
  public:
    TPump(TToneEncoder& Encoder, TTcpClient* Sock, const TShoutLogFn& Log)
        : FThread([this, &Encoder, Sock, Log](std::stop_token Stop) {
              char Buf[8192];
              while (!Stop.stop_requested()) {
                  const long N = Encoder.Read(Buf, sizeof Buf);
                  if (N < 0) break;
                  if (N == 0) {
                      Encoder.WaitReadable(50);
                      continue;
                  }
                  if (!WriteAll(Sock, Buf, static_cast<int32_t>(N), Log)) {
                      FFailed = true;
                      break;
                  }
                  FBytes += N;
              }
          }) {}
    int64_t Bytes() const { return FBytes; }
    bool Failed() const { return FFailed; }
    void Stop() {
        FThread.request_stop();
        if (FThread.joinable()) FThread.join();
    }

  private:
    std::atomic<int64_t> FBytes{0};
    std::atomic<bool> FFailed{false};
    std::jthread FThread;
};

} // namespace

TEST(ShoutcastOnIcecast, ListenerHearsTheToneForEachCodec) {
    for (TAudioCodec Codec : {acMP3, acAAC}) {
        SCOPED_TRACE(Codec == acMP3 ? "MP3" : "AAC");
        TIcecastOptions Opt;
        Opt.SourcePassword = SourcePassword;
        Opt.Shoutcast = true;
        TIcecastServer Ice(Opt);
        const TStreamProfile P = ShoutProfile(Ice, Codec);

        // Encoder first, so that audio is ready before the server sees the source.
        TToneEncoder Encoder(Codec);
        ASSERT_TRUE(Encoder.WaitReadable(8000)) << Encoder.Messages();

        std::unique_ptr<TTcpClient> Sock;
        std::string Err;
        ASSERT_TRUE(ConnectTCP(P.Host, P.Port, Sock, Err)) << Err;
        TLogLines Log;
        ASSERT_TRUE(ShoutcastHandshake(Sock.get(), P, Log.Fn(), Err)) << Err << "\n" << Ice.Log();
        EXPECT_EQ(Log.All(), "Resposta SHOUTcast: OK2\n");

        TPump Pump(Encoder, Sock.get(), Log.Fn());
        ASSERT_TRUE(Ice.WaitForMount(TIcecastServer::ShoutcastMount, 10000)) << Ice.Log();
        // The ICY block reached the server: it publishes the station's name
        // (its statistics fill in shortly after the mount appears).
        bool Named = false;
        for (int I = 0; I < 50 && !Named; ++I) {
            Named = Ice.StatusJson().find("Davov Teste") != std::string::npos;
            if (!Named) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(Named) << Ice.StatusJson();

        const std::vector<int16_t> Heard =
            RecordListener(Ice.ListenerUrl(TIcecastServer::ShoutcastMount), 3.0);
        EXPECT_NEAR(DominantFrequency(Heard, 16000), 440.0, 10.0);
        EXPECT_GT(Pump.Bytes(), 20000);
        EXPECT_FALSE(Pump.Failed());

        // Closing our end takes the source off the server.
        Pump.Stop();
        Sock.reset();
        bool Gone = false;
        for (int I = 0; I < 100 && !Gone; ++I) {
            Gone = !Ice.MountLive(TIcecastServer::ShoutcastMount);
            if (!Gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(Gone);
        EXPECT_EQ(Log.All().find(SourcePassword), std::string::npos);
    }
}

TEST(ShoutcastOnIcecast, ServerChecksAgainstTheRealServer) {
    TIcecastOptions Opt;
    Opt.SourcePassword = SourcePassword;
    Opt.Shoutcast = true;
    TIcecastServer Ice(Opt);
    TLogLines Log;
    std::string Detail;

    // SHOUTcast login with the right password: free stream.
    TStreamProfile P = ShoutProfile(Ice, acMP3);
    EXPECT_TRUE(TestServer(P, Log.Fn(), Detail)) << Detail;
    EXPECT_EQ(Detail, "OK! Senha aceita e stream LIVRE. Pode transmitir agora.");

    // The wait for a free source succeeds at the first probe.
    EXPECT_TRUE(WaitForFreeSource(P, 10, Detail, Log.Fn(), nullptr, {})) << Detail;
    EXPECT_EQ(Detail, "Stream liberou! Conectando encoder...");
    EXPECT_NE(Log.All().find("Tentativa 1: OK2\n"), std::string::npos) << Log.All();

    // Icecast profile: a source login on the mount, left at once, so the
    // mount is free again for the broadcast (and for the next test).
    TStreamProfile Ic = P;
    Ic.ServerType = stIcecast2;
    Ic.Port = Ice.Port();
    Ic.Mount = "/teste.mp3";
    Ic.Username = "source";
    Ic.Password = SourcePassword;
    const std::string Free =
        "OK! Usuario e senha aceitos e ponto de montagem /teste.mp3 LIVRE (Icecast). Pode transmitir agora.";
    // (The server may take a moment to free the mount the first test left.)
    for (int Round = 0; Round < 2; ++Round) {
        EXPECT_TRUE(WaitUntil([&] { return TestServer(Ic, Log.Fn(), Detail); }, 10000)) << Detail;
        EXPECT_EQ(Detail, Free);
    }
    // A wrong password and a mount held by another source: the start's words.
    TStreamProfile IcWrong = Ic;
    IcWrong.Password = "errada";
    EXPECT_FALSE(TestServer(IcWrong, Log.Fn(), Detail));
    EXPECT_EQ(Detail.rfind("Servidor Icecast recusou usuario/senha (HTTP 401", 0), 0u) << Detail;
    {
        std::unique_ptr<TTcpClient> Other;
        std::string Err;
        ASSERT_TRUE(ConnectTCP(Ic.Host, Ic.Port, Other, Err)) << Err;
        ASSERT_TRUE(IcecastHandshake(Other.get(), Ic, Log.Fn(), Err)) << Err;
        EXPECT_FALSE(TestServer(Ic, Log.Fn(), Detail));
        EXPECT_EQ(Detail.rfind("Servidor Icecast recusou o ponto de montagem /teste.mp3 (HTTP/1.", 0), 0u)
            << Detail;
        EXPECT_NE(Detail.find("em uso por outra fonte"), std::string::npos) << Detail;
    }

    // A wrong password: icecast2 hangs up without a word, which reads as no answer.
    TStreamProfile Wrong = P;
    Wrong.Password = "errada";
    std::unique_ptr<TTcpClient> Sock;
    std::string Err;
    ASSERT_TRUE(ConnectTCP(Wrong.Host, Wrong.Port, Sock, Err)) << Err;
    EXPECT_FALSE(ShoutcastHandshake(Sock.get(), Wrong, Log.Fn(), Err));
    EXPECT_EQ(Err, "Servidor nao respondeu apos a senha (timeout). Verifique host/porta.");
    EXPECT_FALSE(Ice.MountLive(TIcecastServer::ShoutcastMount));
    EXPECT_EQ(Log.All().find(SourcePassword), std::string::npos);
}
