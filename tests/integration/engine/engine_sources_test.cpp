// The capture and player sources with the real FFmpeg: a PulseAudio null sink
// feeds the capture line, unreadable playlist tracks are skipped at a SHOUTcast
// start, and every command line the engine builds is accepted by FFmpeg.
#include "onair_support.h"

#include "base/ustrutil.h"
#include "support/icecast.h"
#include "support/listener.h"
#include "support/procs.h"
#include "support/pulse.h"

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// An audio file of Seconds of a Hz tone, made by FFmpeg.
void MakeTone(const std::string& Path, int Hz, double Seconds) {
    const int Rc = RunToEnd("ffmpeg", {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                       "sine=frequency=" + std::to_string(Hz) + ":sample_rate=44100", "-t",
                                       std::to_string(Seconds), "-y", Path});
    ASSERT_EQ(Rc, 0) << Path;
}

class Sources : public TOnAirTest {
  protected:
    // Runs FFmpeg with Args (a line that ends in "pipe:1") until it has
    // produced MinBytes of encoded audio; its messages when it did not.
    static void ExpectFFmpegEncodes(const std::vector<std::string>& Args, size_t MinBytes,
                                    const std::vector<std::string>& Env = {}) {
        TProcessOptions O;
        O.Out = TStdio::Pipe;
        O.Err = TStdio::Pipe;
        O.Env = Env;
        std::string Err;
        TChildProcess P = TChildProcess::Start("ffmpeg", Args, O, &Err);
        ASSERT_TRUE(P.Valid()) << Err;
        size_t Got = 0;
        std::string Messages;
        char Buf[8192];
        const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (Got < MinBytes && std::chrono::steady_clock::now() < End) {
            P.WaitReadable(TPipe::Stdout, 50);
            long N;
            while ((N = P.ReadSome(TPipe::Stdout, Buf, sizeof Buf)) > 0)
                Got += static_cast<size_t>(N);
            const bool Ended = N == 0; // end of file: FFmpeg has finished
            while ((N = P.ReadSome(TPipe::Stderr, Buf, sizeof Buf)) > 0)
                Messages.append(Buf, static_cast<size_t>(N));
            if (Ended) break;
        }
        P.Kill();
        EXPECT_GE(Got, MinBytes) << Join(Args) << "\n" << Messages;
    }
    static std::string Join(const std::vector<std::string>& A) {
        std::string S = "ffmpeg";
        for (const auto& X : A)
            S += " '" + X + "'";
        return S;
    }
};

// Raw PCM silence for the effects bus input, served on a loopback port.
class TSilenceBus {
  public:
    TSilenceBus() {
        FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        FPort = FreeLoopbackPort();
        A.sin_port = htons(static_cast<uint16_t>(FPort));
        const int One = 1;
        setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
        if (bind(FListen, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || listen(FListen, 2) != 0)
            throw std::runtime_error("bus listen failed");
        FThread = std::thread([this] {
            const int C = accept(FListen, nullptr, nullptr);
            if (C < 0) return;
            std::vector<char> Zero(7056, 0);
            while (!FStop && send(C, Zero.data(), Zero.size(), MSG_NOSIGNAL) > 0) {
            }
            close(C);
        });
    }
    ~TSilenceBus() {
        FStop = true;
        shutdown(FListen, SHUT_RDWR);
        close(FListen);
        FThread.join();
    }
    int Port() const { return FPort; }

  private:
    int FListen = -1, FPort = 0;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

} // namespace

TEST_F(Sources, CaptureFromAPulseAudioSinkIsWhatTheListenerHears) {
    TPulseServer Pulse;
    TIcecastServer Server(OnAirPassword, "admin-pw");
    Config.Update([&](TStreamProfile& P) {
        P.ServerType = stIcecast2;
        P.Port = Server.Port();
        P.Mount = "/estudio.mp3";
        P.AudioSource = "device";
        P.AudioDevice = Pulse.MonitorSource();
    });
    // The encoder starts first: a start clears the program's other audio helpers.
    ASSERT_TRUE(Engine->Start()) << Engine->LastError();
    std::string Err;
    TChildProcess Tone = Pulse.StartPlayTone(660, 8, &Err);
    ASSERT_TRUE(Tone.Valid()) << Err;
    ASSERT_TRUE(Server.WaitForMount("/estudio.mp3", 10000)) << Server.Log() << Rec.AllText();
    EXPECT_TRUE(Rec.Logged("Fonte: " + Pulse.MonitorSource()));
    // 660 Hz, not the engine's own 440 Hz test tone: this is the captured sound.
    // The server's burst for a new listener holds what was captured before
    // the tone began: the last second and a half counts.
    const std::vector<int16_t> Heard = RecordListener(Server.ListenerUrl("/estudio.mp3"), 4.0);
    ASSERT_GT(Heard.size(), 24000u);
    const double F = DominantFrequency(std::vector<int16_t>(Heard.end() - 24000, Heard.end()), 16000);
    EXPECT_NEAR(F, 660.0, 10.0) << Rec.AllText();
    EXPECT_EQ(Engine->Status(), ssLive);
    Engine->Stop();
    EXPECT_TRUE(WaitUntil([&] { return !Server.MountLive("/estudio.mp3"); }, 5000));
}

TEST_F(Sources, CaptureDeviceThatDoesNotExistGivesTheCaptureAdvice) {
    TPulseServer Pulse;
    Config.Update([&](TStreamProfile& P) {
        P.ServerType = stShoutcast1;
        P.Port = FreeLoopbackPort();
        P.AudioSource = "device";
        P.AudioDevice = "nao_existe.monitor";
    });
    EXPECT_FALSE(Engine->Start());
    const std::string Err = Engine->LastError();
    EXPECT_EQ(
        Err.rfind(
            "Nao foi possivel capturar audio do dispositivo.\r\n\r\nDispositivo: nao_existe.monitor\r\n", 0),
        0u)
        << Err;
    EXPECT_TRUE(Contains(Err, "Para testar so o servidor, marque Tom de teste (bip)."));
    EXPECT_EQ(Rec.LastStatus().first, ssError);
    EXPECT_TRUE(Rec.Logged("Encoder buffer=0 bytes, running=False")) << Rec.AllText();
    EXPECT_TRUE(ChildFFmpegs().empty());
}

TEST_F(Sources, ShoutcastStartSkipsUnreadablePlaylistTracks) {
    const std::string Bad1 = Data.File("ruim1.mp3"), Bad2 = Data.File("ruim2.mp3");
    const std::string Good = Data.File("boa.mp3"), Next = Data.File("proxima.mp3");
    WriteFileText(Bad1, "isto nao e audio");
    WriteFileText(Bad2, "isto tambem nao");
    MakeTone(Good, 440, 3);
    MakeTone(Next, 440, 3);

    struct TCase {
        std::vector<std::string> Files;
        bool Starts;
        int Skips;
    } Cases[] = {
        {{Bad1, Bad2, Good, Next}, true, 2},
        {{Bad1, Bad2, Bad1, Bad2, Bad1, Bad2, Good}, false, 5},
    };
    TIcecastServer Server(TIcecastOptions{OnAirPassword, "admin-pw", true});
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Files.size());
        Config.Update([&](TStreamProfile& P) {
            P.ServerType = stShoutcast1;
            P.Port = Server.ShoutcastSourcePort();
            P.AudioSource = "player";
        });
        Engine->SetMixerEnabled(false);
        std::atomic<size_t> Index{0};
        Engine->OnGetPlayerFile = [&](TStreamEngine*) { return C.Files[Index]; };
        Engine->OnPlayerAdvance = [&](TStreamEngine*) {
            if (Index + 1 >= C.Files.size()) return false;
            ++Index;
            return true;
        };
        {
            std::lock_guard<std::mutex> L(Rec.Lock);
            Rec.UiLog.clear();
        }
        EXPECT_EQ(Engine->Start(), C.Starts) << Engine->LastError();
        for (int I = 1; I <= 5; ++I)
            EXPECT_EQ(Rec.Logged("Faixa ilegivel — tentando proxima (" + std::to_string(I) + ")..."),
                      I <= C.Skips)
                << I;
        if (!C.Starts) {
            EXPECT_EQ(Engine->LastError(),
                      "Nao foi possivel ler a musica da playlist.\r\n"
                      "Confira se o arquivo existe e e um audio valido (mp3/aac/wav/flac).\r\n"
                      "Confira tambem se o arquivo e a pasta podem ser lidos pelo seu usuario.");
            EXPECT_TRUE(ChildFFmpegs().empty());
            continue;
        }
        EXPECT_EQ(Index.load(), 2u);
        // The skipped tracks' errors are cleared, so the good track's end is not
        // reported as a failure by whichever output thread sees it first.
        EXPECT_EQ(Engine->LastError(), "");
        {
            std::lock_guard<std::mutex> L(Rec.Lock);
            EXPECT_TRUE(std::any_of(Rec.UiLog.begin(), Rec.UiLog.end(), [](const std::string& M) {
                return M.rfind("Encoder OK apos pular faixa (buffer=", 0) == 0;
            }));
        }
        ASSERT_TRUE(Server.WaitForMount(TIcecastServer::ShoutcastMount, 10000)) << Server.Log();
        // The good track ends after 3 s: the pump advances the player and flags
        // the track change for the host.
        ASSERT_TRUE(WaitUntil([&] { return Engine->NeedPlayerRestart(); }, 10000)) << Rec.AllText();
        EXPECT_EQ(Index.load(), 3u);
        EXPECT_TRUE(Rec.Logged("Faixa terminou — proxima musica...")) << Rec.AllText();
        EXPECT_EQ(Engine->LastError(), "");
        EXPECT_FALSE(Engine->PlayerTrackEnding()) << "handed over to the track switch";
        EXPECT_EQ(Engine->Status(), ssLive) << "the switch takes over; the station is not reported down";
        Engine->Stop();
    }
}

TEST_F(Sources, EveryBuiltLineIsAcceptedByFFmpeg) {
    const std::string A = Data.File("a faixa.mp3"), B = Data.File("b faixa.wav");
    MakeTone(A, 440, 4);
    MakeTone(B, 880, 4);
    std::vector<std::string> Args;

    // player, with fades, both codecs
    for (TAudioCodec Codec : {acMP3, acAAC}) {
        Config.Update([&](TStreamProfile& P) {
            P.AudioSource = "player";
            P.Codec = Codec;
            P.FadeSec = 1;
        });
        Engine->SetMixerEnabled(false);
        Engine->OnGetPlayerFile = [&](TStreamEngine*) { return A; };
        Engine->SetCurrentTrackDur(4);
        ASSERT_TRUE(Engine->BuildEncodeParams(Args, true));
        ExpectFFmpegEncodes(Args, 8192);
    }

    // player with the effects bus as second input
    {
        TSilenceBus Bus;
        Engine->SetMixerEnabled(true);
        Config.Update([](TStreamProfile& P) { P.Codec = acMP3; });
        // the line names the engine's bus port; point it at the test's bus
        ASSERT_TRUE(Engine->BuildEncodeParams(Args, true));
        const std::string Wanted = "tcp://127.0.0.1:" + std::to_string(Engine->FxPort()) + "?tcp_nodelay=1";
        auto It = std::find(Args.begin(), Args.end(), Wanted);
        ASSERT_NE(It, Args.end());
        *It = "tcp://127.0.0.1:" + std::to_string(Bus.Port()) + "?tcp_nodelay=1";
        ExpectFFmpegEncodes(Args, 8192);
    }

    // crossfade from A at 2.5 s into B
    Engine->SetMixerEnabled(false);
    Engine->OnGetPlayerFile = [&](TStreamEngine*) { return B; };
    Engine->PrepareCrossfade(A, 2.5);
    ASSERT_TRUE(Engine->BuildCrossfadeParams(Args, true));
    ExpectFFmpegEncodes(Args, 8192);

    // test tone, AAC
    Config.Update([](TStreamProfile& P) {
        P.AudioSource = "test";
        P.Codec = acAAC;
    });
    ASSERT_TRUE(Engine->BuildEncodeParams(Args, true));
    ExpectFFmpegEncodes(Args, 8192);

    // capture from a PulseAudio monitor
    TPulseServer Pulse;
    Config.Update([&](TStreamProfile& P) {
        P.AudioSource = "device";
        P.AudioDevice = Pulse.MonitorSource();
    });
    ASSERT_TRUE(Engine->BuildEncodeParams(Args, true));
    ExpectFFmpegEncodes(Args, 1024, Pulse.Env()); // silence: AAC makes little of it
}
