// "Testar servidor" while the station is on air: the mount the broadcast
// holds is not logged into again (the listeners stay with the broadcast and
// the answer says the station itself uses it); another mount of the same
// server gets the real login.
#include "onair_support.h"

#include "support/icecast.h"
#include "support/listener.h"
#include "support/program.h"
#include "support/streamlistener.h"

namespace {

class ServerCheckOnAir : public TOnAirTest {};

} // namespace

TEST_F(ServerCheckOnAir, TheStationsOwnMountIsNotTakenFromTheBroadcast) {
    TIcecastServer Server(OnAirPassword, "admin-pw");
    const std::string Mount = "/radio.mp3";
    Config.Update([&](TStreamProfile& P) {
        P.ServerType = stIcecast2;
        P.Port = Server.Port();
        P.Mount = Mount;
    });
    ASSERT_TRUE(Engine->Start()) << Engine->LastError();
    ASSERT_TRUE(Server.WaitForMount(Mount, 10000)) << Server.Log();
    TStreamListener Listener(Server.Port(), Mount);
    ASSERT_TRUE(Listener.WaitFlowing(1.0, 15000));

    std::string Detail;
    EXPECT_TRUE(Engine->TestServer(Detail)) << Detail;
    EXPECT_EQ(Detail, "O ponto de montagem /radio.mp3 esta em uso por esta estacao, que esta transmitindo "
                      "nele agora. O teste nao se conecta para nao derrubar a transmissao.");

    // Another mount of the same server: a real login, left at once.
    Config.Update([](TStreamProfile& P) { P.Mount = "/outro.mp3"; });
    EXPECT_TRUE(Engine->TestServer(Detail)) << Detail;
    EXPECT_EQ(Detail, "OK! Usuario e senha aceitos e ponto de montagem /outro.mp3 LIVRE (Icecast). Pode "
                      "transmitir agora.");
    Config.Update([&](TStreamProfile& P) { P.Mount = Mount; });

    // The broadcast and its listener went on throughout.
    EXPECT_EQ(Engine->Status(), ssLive);
    const double F = DominantFrequency(RecordListener(Server.ListenerUrl(Mount), 1.5), 16000);
    EXPECT_NEAR(F, 440.0, 10.0);
    EXPECT_TRUE(Listener.JoinStillConnected()) << "the listener was never dropped";
}
