// Icecast over TLS against a real icecast2 with a TLS listen socket and a
// certificate the test makes: the broadcast, the title and the statistics go
// over TLS; a certificate the system does not trust is refused with a clear
// error, and accepted when its SHA-256 fingerprint is pinned.
#include "onair_support.h"

#include "engine/umetadata.h"
#include "engine/ushoutcast.h"
#include "engine/ustats.h"
#include "support/icecast.h"
#include "support/listener.h"
#include "support/program.h"
#include "support/streamlistener.h"

namespace {

// Each test gets a fresh certificate and an icecast2 server that serves it; the profile points at
// the server's TLS port with TLS on, so the tests only choose the fingerprint.
class IcecastTls : public TOnAirTest {
  protected:
    void SetUp() override {
        TOnAirTest::SetUp();
        Cert = MakeTestCertificate(Certs.Path());
        TIcecastOptions O;
        O.SourcePassword = OnAirPassword;
        O.TlsCertificate = Cert.PemFile;
        Server = std::make_unique<TIcecastServer>(O);
        Config.Update([&](TStreamProfile& P) {
            P.ServerType = stIcecast2;
            P.Port = Server->TlsPort();
            P.Mount = Mount;
            P.Tls = true;
        });
    }

    const std::string Mount = "/seguro.mp3";
    TTempDir Certs;
    TTestCertificate Cert;
    // Members are destroyed in reverse order, so the server stops before the certificate and its
    // temporary directory go away.
    std::unique_ptr<TIcecastServer> Server;
};

} // namespace

TEST_F(IcecastTls, AnUntrustedCertificateIsRefusedWithAClearError) {
    // Both Start's error and TestServer's detail begin with this location text.
    const std::string Where =
        "Falha na conexao segura (TLS) com 127.0.0.1:" + std::to_string(Server->TlsPort());
    // Every case leaves the self-signed certificate untrusted: an empty fingerprint falls back to
    // the system store, 64 'a's are well formed but wrong, and "12:34" is not a fingerprint at
    // all.
    struct TCase {
        const char* Name;
        std::string Fingerprint;
        std::string Why;
    } Cases[] = {
        {"system store", "", "certificado do servidor recusado: self-signed certificate"},
        {"another fingerprint", std::string(64, 'a'),
         "certificado do servidor recusado: a impressao digital SHA-256 e "},
        {"not a fingerprint", "12:34", "impressao digital invalida"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        Config.Update([&](TStreamProfile& P) { P.TlsFingerprint = C.Fingerprint; });
        EXPECT_FALSE(Engine->Start());
        // rfind at position 0 is a prefix check; the wrong-fingerprint reason is cut short before
        // the fingerprints the message goes on to name.
        EXPECT_EQ(Engine->LastError().rfind(Where + " \xE2\x80\x94 " + C.Why, 0), 0u) << Engine->LastError();
        // A refused handshake must leave the mount unclaimed.
        EXPECT_FALSE(Server->MountLive(Mount));
        Engine->Stop();
        std::string Detail;
        // The server test meets the same refusal and reports it with the same location prefix.
        EXPECT_FALSE(Engine->TestServer(Detail));
        EXPECT_EQ(Detail.rfind(Where, 0), 0u) << Detail;
    }
}

TEST_F(IcecastTls, APinnedCertificateCarriesTheBroadcastTitlesAndStatistics) {
    // Pinning the certificate's own fingerprint is what lets both the server test and the
    // broadcast through.
    Config.Update([&](TStreamProfile& P) { P.TlsFingerprint = Cert.Fingerprint; });
    std::string Detail;
    EXPECT_TRUE(Engine->TestServer(Detail)) << Detail;
    EXPECT_EQ(Detail, "OK! Usuario e senha aceitos e ponto de montagem /seguro.mp3 LIVRE (Icecast). Pode "
                      "transmitir agora.");

    ASSERT_TRUE(Engine->Start()) << Engine->LastError();
    ASSERT_TRUE(Server->WaitForMount(Mount, 10000)) << Server->Log();
    // A listener on the plain port hears the tone that went out over TLS.
    TStreamListener Listener(Server->Port(), Mount);
    ASSERT_TRUE(Listener.WaitFlowing(1.0, 15000));
    EXPECT_NEAR(DominantFrequency(RecordListener(Server->ListenerUrl(Mount), 1.5), 16000), 440.0, 10.0);

    // The title update and the statistics fetch read this profile, so they also go over TLS with
    // the pinned fingerprint.
    const TStreamProfile P = Config.Get();
    std::string Err;
    // The non-ASCII title shows that the text reaches the server intact.
    EXPECT_EQ(SendMetadataUpdate(P, "Zé do Teste - Canção", Err), TMetadataAnswer::Taken) << Err;
    EXPECT_TRUE(WaitUntil([&] { return Server->MountTitle(Mount) == "Zé do Teste - Canção"; }, 5000))
        << Server->MountTitle(Mount);
    const TStreamStats Stats = TStatsFetcher::Fetch(P);
    EXPECT_TRUE(Stats.Ok) << Stats.ErrorMsg;
    EXPECT_GE(Stats.CurrentListeners, 1);

    EXPECT_TRUE(Listener.JoinStillConnected());
    // Neither the UI log nor the log file may hold the source password.
    const std::string Everything = Rec.AllText() + LogFileText();
    EXPECT_EQ(Everything.find(OnAirPassword), std::string::npos);
}
