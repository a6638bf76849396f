// A station left on air keeps its engine log within its bound.
#include "onair_support.h"

#include "support/icecast.h"

#include <sys/stat.h>

namespace {
uint64_t SizeOf(const std::string& Path) {
    struct stat St {};
    return stat(Path.c_str(), &St) == 0 ? static_cast<uint64_t>(St.st_size) : 0;
}
using EngineLog = TOnAirTest;
} // namespace

TEST_F(EngineLog, StopsGrowingPastItsBound) {
    constexpr uint64_t Limit = 3000;
    SetLogSizeLimit(Limit);
    TIcecastServer Server(OnAirPassword, "admin-pw");
    Config.Update([&](TStreamProfile& P) {
        P.ServerType = stIcecast2;
        P.Port = Server.Port();
        P.Mount = "/log.mp3";
    });
    ASSERT_TRUE(Engine->Start()) << Engine->LastError();
    const std::string Log = Data.File("ridizidaze-log.txt"), Old = Data.File("ridizidaze-log.1.txt");
    // FFmpeg's progress lines keep coming while on air: the log rotates.
    EXPECT_TRUE(WaitUntil([&] { return FileExists(Old) && SizeOf(Log) > 0; }, 30000)) << SizeOf(Log);
    uint64_t Largest = 0;
    for (int I = 0; I < 20; ++I) {
        Largest = std::max({Largest, SizeOf(Log), SizeOf(Old)});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(Engine->IsRunning());
    Engine->Stop();
    SetLogSizeLimit(0);
    // One line may end past the limit; never a second.
    EXPECT_LE(Largest, Limit + 1024);
    EXPECT_FALSE(FileExists(Data.File("ridizidaze-log.2.txt")));
}
