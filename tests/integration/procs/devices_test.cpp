// Capture sources as FFmpeg sees them on a real PulseAudio server.
#include "platform/uclock.h"
#include "platform/udevices.h"
#include "support/procs.h"
#include "support/pulse.h"
#include "support/tempdir.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>

TEST(Devices, NullSinkMonitorIsListedOnce) {
    TPulseServer pulse("ridizidaze_studio");
    std::vector<std::string> list;
    TAudioDeviceList::ListDShowAudioDevices(TAudioDeviceList::FindFFmpeg(), list);
    EXPECT_EQ(std::count(list.begin(), list.end(), pulse.MonitorSource()), 1)
        << ::testing::PrintToString(list);
    for (const std::string& name : list)
        EXPECT_EQ(name.find_first_of(" []()"), std::string::npos) << name;
}

TEST(Devices, NoSoundServer) {
    TTempDir dir;
    TScopedEnv server("PULSE_SERVER", "unix:" + dir.File("no-server"));
    std::vector<std::string> list;
    TAudioDeviceList::ListDShowAudioDevices(TAudioDeviceList::FindFFmpeg(), list);
    EXPECT_EQ(list, std::vector<std::string>{"(nenhum dispositivo de áudio encontrado)"});
}

TEST(Devices, MonitorCapturesWhatIsPlayedIntoTheSink) {
    // The fixture's own promise, which capture and studio-output tests rely on.
    TPulseServer pulse;
    std::string err;
    TChildProcess tone = pulse.StartPlayTone(440, 8, &err);
    ASSERT_TRUE(tone.Valid()) << err;

    // Capture a fixed amount of audio (timestamps of a live input are not
    // reliable enough for -t) and look at what follows the first 0.25 s.
    TProcessOptions opt;
    opt.Out = TStdio::Pipe;
    TChildProcess rec =
        TChildProcess::Start("ffmpeg",
                             {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "pulse", "-i",
                              pulse.MonitorSource(), "-ac", "1", "-ar", "8000", "-f", "s16le", "pipe:1"},
                             opt, &err);
    ASSERT_TRUE(rec.Valid()) << err;
    const size_t skip = 8000 * 2 / 4, want = skip + 8000 * 2;
    std::string pcm;
    const uint64_t deadline = TickMs() + 10000;
    while (pcm.size() < want && TickMs() < deadline) {
        char buf[4096];
        long got = rec.ReadSome(TPipe::Stdout, buf, std::min(sizeof buf, want - pcm.size()));
        if (got == 0) break;
        if (got > 0)
            pcm.append(buf, static_cast<size_t>(got));
        else
            rec.WaitReadable(TPipe::Stdout, 100);
    }
    ASSERT_EQ(pcm.size(), want) << "capture from the monitor stalled";
    pcm.erase(0, skip);

    // Loud enough, and about 440 sign changes upward per second.
    const size_t n = pcm.size() / 2;
    double sum = 0;
    int rising = 0;
    int16_t prev = 0;
    for (size_t i = 0; i < n; ++i) {
        int16_t s;
        std::memcpy(&s, pcm.data() + 2 * i, 2);
        sum += static_cast<double>(s) * s;
        if (i > 0 && prev < 0 && s >= 0) ++rising;
        prev = s;
    }
    const double rms = std::sqrt(sum / static_cast<double>(n));
    const double hz = rising * 8000.0 / static_cast<double>(n);
    EXPECT_GT(rms, 1000.0);
    EXPECT_NEAR(hz, 440.0, 20.0);
}
