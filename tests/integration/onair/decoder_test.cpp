// The FFmpeg decoder as a PCM source: every sample of a file, paced by its
// reads, and each kind of fault told apart without anything else touched.
#include "engine/upcmsource.h"
#include "support/audio.h"
#include "support/listener.h"
#include "support/procs.h"
#include "support/program.h"
#include "support/pulse.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// The format is 44.1 kHz stereo, so each frame is two interleaved int16 samples.
const TPcmFormat Format{44100, 2};

// Reads the source to its end (or TimeoutMs); the frames read.
size_t ReadAll(TPcmSource& S, int TimeoutMs = 20000, std::vector<int16_t>* Pcm = nullptr) {
    // The buffer holds 4410 frames, 0.1 s at 44100 Hz, times two channels.
    std::vector<int16_t> Buf(4410 * 2);
    size_t Frames = 0;
    const auto Until = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (std::chrono::steady_clock::now() < Until) {
        const size_t N = S.Read(Buf.data(), 4410);
        // Only the N frames read are copied, as N*2 interleaved samples.
        if (Pcm) Pcm->insert(Pcm->end(), Buf.begin(), Buf.begin() + static_cast<long>(N * 2));
        Frames += N;
        // Nothing buffered is not the end: the loop stops only once the state is finished.
        // Otherwise it sleeps 10 ms instead of spinning. At the timeout it returns whatever it has
        // counted so far.
        if (N == 0) {
            if (SourceFinished(S.State())) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return Frames;
}

} // namespace

TEST(DecoderSource, GivesEverySampleOfAFileAndEnds) {
    TTempDir Dir;
    struct TCase {
        std::string File;
        double StartSec;
        size_t Frames;
    } Cases[] = {
        {"one.wav", 0, 44100 * 3},
        {"one.wav", 1.0, 44100 * 2},
        // The decoder drops the delay and padding the MP3 file declares.
        {"one.mp3", 0, 44100 * 3},
    };
    MakeTone(Dir.File("one.wav"), 440, 3);
    MakeTone(Dir.File("one.mp3"), 440, 3);
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.File + " from " + std::to_string(C.StartSec));
        TDecoderSource S("ffmpeg", FileDecoderArgs(Dir.File(C.File), C.StartSec, Format), Format);
        std::vector<int16_t> Pcm;
        EXPECT_EQ(ReadAll(S, 20000, &Pcm), C.Frames);
        EXPECT_EQ(S.State(), TPcmSourceState::Ended) << S.Why();
        // A clean end leaves no reason.
        EXPECT_EQ(S.Why(), "");
        // What was decoded is the tone itself, on both channels.
        std::vector<int16_t> Left;
        // Every second sample is the left channel.
        for (size_t I = 0; I < Pcm.size(); I += 2)
            Left.push_back(Pcm[I]);
        EXPECT_NEAR(DominantFrequency(Left, 44100), 440, 5);
    }
}

TEST(DecoderSource, TheReadsPaceTheDecoderAndItsBufferStaysBounded) {
    TTempDir Dir;
    MakeTone(Dir.File("long.wav"), 440, 60);
    TDecoderOptions O;
    // The buffer is capped at 64 KiB, far less than 60 s of audio, so the decoder must wait for
    // reads.
    O.MaxBufferBytes = 64 * 1024;
    TDecoderSource S("ffmpeg", FileDecoderArgs(Dir.File("long.wav"), 0, Format), Format, O);
    ASSERT_TRUE(WaitUntil([&] { return S.BufferedFrames() > 0; }, 10000));
    // An unpaced decoder would run well ahead in this time.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_LE(S.BufferedFrames() * Format.FrameBytes(), O.MaxBufferBytes);
    EXPECT_FALSE(S.DecoderDone()) << "the decoder waits for the reads instead of running ahead";
    EXPECT_EQ(S.State(), TPcmSourceState::Playing) << "a full buffer is no stall";
    // Reading to the end then still yields all 60 s: 2646000 frames.
    EXPECT_EQ(ReadAll(S), 44100u * 60);
    EXPECT_EQ(S.State(), TPcmSourceState::Ended);
}

TEST(DecoderSource, EachFaultIsToldApart) {
    TTempDir Dir;
    MakeTone(Dir.File("short.mp3"), 440, 1);
    // 20000 bytes of one repeated character, which is not audio.
    WriteFileText(Dir.File("noise.mp3"), std::string(20000, '\x5a'));
    // A FIFO that no one writes to: opening it blocks, so no data ever arrives.
    ASSERT_EQ(mkfifo(Dir.File("silent.wav").c_str(), 0600), 0);
    struct TCase {
        const char* Name;
        std::string File;
        size_t ExpectedFrames;
        TPcmSourceState Want;
    } Cases[] = {
        {"missing file", Dir.File("gone.mp3"), 0, TPcmSourceState::Failed},
        {"undecodable file", Dir.File("noise.mp3"), 0, TPcmSourceState::Failed},
        {"shorter than its length", Dir.File("short.mp3"), 44100 * 5, TPcmSourceState::EndedEarly},
        {"nothing arrives", Dir.File("silent.wav"), 0, TPcmSourceState::Stalled},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        TDecoderOptions O;
        O.StallMs = 1500;
        O.ExpectedFrames = C.ExpectedFrames;
        TDecoderSource S("ffmpeg", FileDecoderArgs(C.File, 0, Format), Format, O);
        // ReadAll's 20 s limit is well past the 1.5 s StallMs, so the stall has time to be seen.
        ReadAll(S);
        EXPECT_EQ(S.State(), C.Want) << SourceStateName(S.State()) << ": " << S.Why();
        EXPECT_NE(S.Why(), "") << "a fault says why";
    }
}

TEST(DecoderSource, ItsEndKillsTheDecoder) {
    TTempDir Dir;
    MakeTone(Dir.File("long.wav"), 440, 60);
    pid_t Pid = 0;
    {
        TDecoderSource S("ffmpeg", FileDecoderArgs(Dir.File("long.wav"), 0, Format), Format);
        Pid = S.Pid();
        ASSERT_GT(Pid, 0);
        ASSERT_TRUE(WaitUntil([&] { return S.BufferedFrames() > 0; }, 10000));
    }
    EXPECT_TRUE(WaitProcessGone(Pid, 2000));
}

TEST(DecoderSource, AnExecutableThatDoesNotExistFailsAtOnce) {
    TDecoderSource S("/nonexistent/ffmpeg", FileDecoderArgs("x.mp3", 0, Format), Format);
    std::vector<int16_t> Buf(100);
    // Asks for 50 frames, which fill all 100 samples of the buffer.
    EXPECT_EQ(S.Read(Buf.data(), 50), 0u);
    EXPECT_EQ(S.State(), TPcmSourceState::Failed);
    EXPECT_NE(S.Why(), "");
}

TEST(DecoderSource, TheCaptureDeviceIsDecodedAsItPlays) {
    TPulseServer Pulse;
    std::string Err;
    TChildProcess Tone = Pulse.StartPlayTone(660, 30, &Err);
    ASSERT_TRUE(Tone.Valid()) << Err;
    TDecoderSource S("ffmpeg", CaptureDecoderArgs(Pulse.MonitorSource(), Format), Format);
    // Two seconds of what the device hears, read as the mixer would.
    std::vector<int16_t> Pcm, Buf(441 * 2);
    const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The target is 44100*2*2 samples: 2 s of stereo.
    while (Pcm.size() < 44100u * 2 * 2 && std::chrono::steady_clock::now() < Until) {
        // Reads at most 441 frames (10 ms), but never more than the frames still missing. For
        // example, 100 samples left gives 50 frames, so Pcm ends exactly at the target.
        const size_t N = S.Read(Buf.data(), std::min<size_t>(441, (44100u * 2 * 2 - Pcm.size()) / 2));
        Pcm.insert(Pcm.end(), Buf.begin(), Buf.begin() + static_cast<long>(N * 2));
        // A live capture must not finish while it is being read.
        ASSERT_FALSE(SourceFinished(S.State())) << S.Why();
        if (N == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(Pcm.size(), 44100u * 2 * 2);
    std::vector<int16_t> Left;
    // Skips the first 44100 samples (0.5 s of stereo). It then keeps the left channel of the
    // remaining 1.5 s.
    for (size_t I = 44100; I < Pcm.size(); I += 2)
        Left.push_back(Pcm[I]);
    EXPECT_NEAR(DominantFrequency(Left, 44100), 660, 5);
}
