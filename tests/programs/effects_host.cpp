// A stand-in for the program with the player on air and an effect playing,
// for the helper-containment tests of the effects bus.
//
//   effects_host DATA_DIR TRACK EFFECT ICECAST_PORT PASSWORD
//       puts TRACK on air through the effects bus to icecast2 on
//       127.0.0.1:ICECAST_PORT (mount /fx.mp3), plays EFFECT on air, prints
//       "effect" and waits to be killed.
#include "engine/ustreamer.h"
#include "platform/upaths.h"
#include "profile/uconfig.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>

int main(int Argc, char** Argv) {
    if (Argc != 6) {
        std::fprintf(stderr, "usage: effects_host DATA_DIR TRACK EFFECT ICECAST_PORT PASSWORD\n");
        return 2;
    }
    SetDataFolder(Argv[1]);
    const std::string Track = Argv[2], Effect = Argv[3];
    TStreamConfig Config;
    Config.Update([&](TStreamProfile& P) {
        P.ServerType = stIcecast2;
        P.Host = "127.0.0.1";
        P.Port = std::atoi(Argv[4]);
        P.Username = "source";
        P.Password = Argv[5];
        P.Mount = "/fx.mp3";
        P.AudioSource = "player";
        P.TestTone = false;
    });
    TStreamEngine Engine(Config);
    std::atomic<bool> Connected{false};
    Engine.OnLog = [&](TStreamEngine*, const std::string& Msg) {
        if (Msg.rfind("FX bus: encoder conectado", 0) == 0) Connected = true;
    };
    Engine.OnGetPlayerFile = [&](TStreamEngine*) { return Track; };
    if (!Engine.Start()) {
        std::fprintf(stderr, "effects_host: %s\n", Engine.LastError().c_str());
        return 1;
    }
    for (int I = 0; I < 500 && !Connected; ++I)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!Connected || !Engine.PlayEffectOnAir(Effect)) {
        std::fprintf(stderr, "effects_host: the effect did not go on air\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::printf("effect\n");
    std::fflush(stdout);
    for (;;)
        pause();
}
