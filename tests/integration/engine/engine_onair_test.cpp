// The engine against a real icecast2 on a loopback port, with the real FFmpeg:
// what a listener on the mount hears, the status the engine reports, and what
// is left behind after Stop.
#include "onair_support.h"

#include "base/ustrutil.h"
#include "support/icecast.h"
#include "support/listener.h"

#include <gtest/gtest.h>

namespace {

// Fixture that varies only the server type, port, password, codec and mount of the profile between
// cases.
class OnAir : public TOnAirTest {
  protected:
    void Profile(TServerType Type, int Port, const std::string& Password, TAudioCodec Codec,
                 const std::string& Mount) {
        Config.Update([&](TStreamProfile& P) {
            P.ServerType = Type;
            P.Port = Port;
            P.Password = Password;
            P.Mount = Mount;
            P.Codec = Codec;
        });
    }
    // The listener hears the 440 Hz tone on Url.
    static void ExpectTone(const std::string& Url) {
        // Records 1.5 from Url and requires the dominant frequency to be within 10 Hz of 440.
        const std::vector<int16_t> Samples = RecordListener(Url, 1.5);
        const double F = DominantFrequency(Samples, 16000);
        EXPECT_NEAR(F, 440.0, 10.0) << Url;
    }
};

} // namespace

TEST_F(OnAir, TestToneOnIcecastIsHeardAndStopEndsTheSource) {
    struct TCase {
        TAudioCodec Codec;
        std::string Mount;
    } Cases[] = {{acMP3, "/live.mp3"}, {acAAC, "/live.aac"}};
    // One server serves both codec cases, each on its own mount; the Stop at the end of each pass
    // means the next Start begins from nothing running.
    TIcecastServer Server(OnAirPassword, "admin-pw");
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Mount);
        Profile(stIcecast2, Server.Port(), OnAirPassword, C.Codec, C.Mount);
        ASSERT_TRUE(Engine->Start()) << Engine->LastError();
        EXPECT_TRUE(Rec.HadStatus(ssLive, "Transmitindo (Icecast)"));
        ASSERT_TRUE(Server.WaitForMount(C.Mount, 10000)) << Server.Log();
        EXPECT_TRUE(Server.MountLive(C.Mount)) << "on air as soon as the start answers";
        // The password is on no encoder's command line.
        for (pid_t Pid : ChildFFmpegs()) {
            const std::string Cmd = ReadFileText("/proc/" + std::to_string(Pid) + "/cmdline");
            EXPECT_EQ(Cmd.find(OnAirPassword), std::string::npos) << Cmd;
            EXPECT_EQ(Cmd.find(TStreamEngine::UrlEncode(OnAirPassword)), std::string::npos) << Cmd;
            EXPECT_NE(Cmd.find("pipe:1"), std::string::npos) << Cmd;
        }
        ExpectTone(Server.ListenerUrl(C.Mount));
        EXPECT_EQ(Engine->Status(), ssLive);
        EXPECT_TRUE(Engine->IsRunning());
        EXPECT_NE(Engine->UptimeText(), "");
        // After 1.5 seconds of listening the track clock must have advanced past half a second.
        EXPECT_GT(Engine->TrackElapsedSec(), 0.5);

        // a second start keeps the running stream
        ASSERT_TRUE(Engine->Start());
        EXPECT_TRUE(Rec.Logged("Transmissao ja ativa — mantendo conexao atual."));
        EXPECT_TRUE(Rec.HadStatus(ssLive, "Ja esta ao vivo"));

        Engine->Stop();
        EXPECT_EQ(Rec.LastStatus(), std::make_pair(ssIdle, std::string("Desconectado")));
        EXPECT_FALSE(Engine->IsRunning());
        EXPECT_FALSE(Engine->UserWantLive());
        EXPECT_TRUE(ChildFFmpegs().empty());
        EXPECT_TRUE(WaitUntil([&] { return !Server.MountLive(C.Mount); }, 5000)) << "the mount disappears";
        // The uptime text returns to zero once the stream has stopped.
        EXPECT_EQ(Engine->UptimeText(), "00:00:00");
    }
}

TEST_F(OnAir, TestToneOnShoutcastGoesThroughThePump) {
    TIcecastServer Server(TIcecastOptions{OnAirPassword, "admin-pw", true});
    for (TAudioCodec Codec : {acMP3, acAAC}) {
        SCOPED_TRACE(Codec == acMP3 ? "MP3" : "AAC");
        // Cleared per codec, so the status count checked below covers only this pass.
        Rec.Clear();
        // The Shoutcast v1 source port of the same Icecast server, with mount "/".
        Profile(stShoutcast1, Server.ShoutcastSourcePort(), OnAirPassword, Codec, "/");
        ASSERT_TRUE(Engine->Start()) << Engine->LastError();
        EXPECT_TRUE(Rec.Logged("Handshake SHOUTcast OK. Enviando audio imediatamente..."));
        EXPECT_TRUE(Rec.HadStatus(ssLive, "Ao vivo — enviando audio"));
        ASSERT_TRUE(Server.WaitForMount(TIcecastServer::ShoutcastMount, 10000)) << Server.Log();
        const int64_t Before = Engine->BytesSent();
        ExpectTone(Server.ListenerUrl(TIcecastServer::ShoutcastMount));
        // More than 8000 bytes must leave during the 1.5 seconds of listening.
        EXPECT_GT(Engine->BytesSent(), Before + 8000) << "the pump keeps sending";
        EXPECT_TRUE(Rec.HadStatus(ssLive, "Ao vivo (")) << "the pump reports the bytes it sent";
        {
            // ... without flooding the UI log: a few status events, not one per block
            std::lock_guard<std::mutex> L(Rec.Lock);
            // A limit of eight status events over the whole pass keeps the pump from reporting per
            // block.
            EXPECT_LE(Rec.Statuses.size(), 8u) << Rec.Statuses.size();
        }
        EXPECT_EQ(Engine->Status(), ssLive);

        Engine->Stop();
        EXPECT_EQ(Rec.LastStatus(), std::make_pair(ssIdle, std::string("Desconectado")));
        // The sent-bytes counter is reset by Stop.
        EXPECT_EQ(Engine->BytesSentText(), "0 B");
        EXPECT_TRUE(ChildFFmpegs().empty());
        EXPECT_TRUE(WaitUntil([&] { return !Server.MountLive(TIcecastServer::ShoutcastMount); }, 5000))
            << "Stop closes the connection";
    }
}

TEST_F(OnAir, WrongPasswordIsRefusedBeforeTheStartAnswers) {
    TIcecastServer Server(OnAirPassword, "admin-pw");
    // The profile holds a wrong password that looks like the real one; the
    // server's real password must not appear anywhere either.
    const std::string Wrong = std::string(OnAirPassword) + "-errada";
    for (TServerType Type : {stIcecast2, stIcecast1}) {
        SCOPED_TRACE(static_cast<int>(Type));
        Profile(Type, Server.Port(), Wrong, acMP3, "/live.mp3");
        // Start returns only after the server has answered, so the refusal is already in
        // LastError.
        EXPECT_FALSE(Engine->Start()) << "the start answers once the server has refused";
        const std::string Err = Engine->LastError();
        EXPECT_TRUE(Contains(Err, "401") && Contains(Err, "senha de source")) << Err;
        EXPECT_EQ(Engine->Status(), ssError);
        EXPECT_EQ(Rec.LastStatus(), std::make_pair(ssError, Err));
        EXPECT_FALSE(Engine->IsRunning());
        // A refused start keeps the user's wish to be live, while nothing runs.
        EXPECT_TRUE(Engine->UserWantLive()) << "the host keeps retrying";
        EXPECT_TRUE(ChildFFmpegs().empty());
        // Either HTTP version of the 401 reply is accepted.
        EXPECT_TRUE(Rec.Logged("Resposta Icecast: HTTP/1.0 401 Authentication Required") ||
                    Rec.Logged("Resposta Icecast: HTTP/1.1 401 Authentication Required"))
            << Rec.AllText();
        const std::string Everything = Rec.AllText() + LogFileText();
        // The wrong password must appear in neither the UI log text nor the log file.
        EXPECT_EQ(Everything.find(Wrong), std::string::npos) << Everything;
        // Clears the wish to be live before the next server type is tried.
        Engine->Stop();
    }
}

TEST_F(OnAir, NoServerListeningEndsInErrorWithNothingRunning) {
    // A free loopback port on which nothing listens, so each connect is refused.
    const int Port = FreeLoopbackPort();
    struct TCase {
        TServerType Type;
        bool StartResult;
        std::string ErrorStart;
    } Cases[] = {
        {stIcecast2, false, "Falha ao conectar em 127.0.0.1:" + std::to_string(Port) + " — "},
        {stShoutcast1, false, "Falha ao conectar em 127.0.0.1:" + std::to_string(Port) + " — "},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(static_cast<int>(C.Type));
        Profile(C.Type, Port, OnAirPassword, acMP3, "/live.mp3");
        EXPECT_EQ(Engine->Start(), C.StartResult) << Engine->LastError();
        ASSERT_TRUE(WaitUntil([&] { return Engine->Status() == ssError; }, 10000)) << Rec.AllText();
        EXPECT_FALSE(Engine->IsRunning());
        // Accepts either "refused" in the lowercased error or the connect-failure prefix; the
        // check below then demands the prefix, which every case sets.
        EXPECT_TRUE(Contains(LowerText(Engine->LastError()), "refused") ||
                    Engine->LastError().rfind(C.ErrorStart, 0) == 0)
            << Engine->LastError();
        if (!C.ErrorStart.empty()) {
            EXPECT_EQ(Engine->LastError().rfind(C.ErrorStart, 0), 0u) << Engine->LastError();
        }
        // Encoder children may take up to 2 seconds to be gone after the failure.
        EXPECT_TRUE(WaitUntil([] { return ChildFFmpegs().empty(); }, 2000));
        Engine->Stop();
    }
}
