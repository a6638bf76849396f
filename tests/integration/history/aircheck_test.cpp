// The aircheck recorder with real MP3 bytes: one file per stretch of the
// clock, cut between frames so each file decodes on its own and the files
// joined hold the tones in order; a second file of a stretch never replaces
// the first; old files go, the one being written stays; a folder that cannot
// be written stops the recording with one log line and one alarm.
#include "engine/uaircheck.h"

#include "platform/uclock.h"
#include "platform/upaths.h"
#include "support/listener.h"
#include "support/program.h"
#include "support/spawn.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;

namespace {

// Seconds of a sine of Hz as 64 kbit/s MP3 bytes.
std::string ToneMp3(const TTempDir& Dir, int Hz, double Seconds) {
    const std::string Out = Dir.File("tone" + std::to_string(Hz) + ".mp3");
    TProgram Ff(
        FindInPath("ffmpeg"),
        {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         "sine=frequency=" + std::to_string(Hz) + ":sample_rate=44100:duration=" + std::to_string(Seconds),
         "-c:a", "libmp3lame", "-b:a", "64k", "-write_xing", "0", "-id3v2_version", "0", Out});
    EXPECT_EQ(Ff.WaitExit(30000), 0) << Ff.Stderr();
    return ReadFileText(Out);
}

struct TLogged {
    std::mutex Lock;
    std::vector<std::string> Lines, Alarms;
    TAircheckRecorder::TLogFn LogFn() {
        return [this](const std::string& S) {
            std::lock_guard<std::mutex> L(Lock);
            Lines.push_back(S);
        };
    }
    std::function<void(const std::string&)> AlarmFn() {
        return [this](const std::string& W) {
            std::lock_guard<std::mutex> L(Lock);
            Alarms.push_back(W);
        };
    }
    size_t Count(const std::string& Start) {
        std::lock_guard<std::mutex> L(Lock);
        size_t N = 0;
        for (const auto& S : Lines)
            N += S.rfind(Start, 0) == 0;
        return N;
    }
};

} // namespace

TEST(Aircheck, OneFilePerStretchThatDecodesOnItsOwn) {
    TTempDir Dir;
    const std::string Folder = Dir.File("rec");
    TLogged Log;
    int64_t T0 = 0;
    ASSERT_TRUE(LocalDayStartMs("2026-03-10", T0));
    T0 += 14 * 3600 * 1000; // 14:00
    const int Hz[] = {440, 880, 1320};
    {
        TAircheckRecorder R({Folder, "mp3", 60, 31}, Log.LogFn(), Log.AlarmFn());
        for (int I = 0; I < 3; ++I) {
            // Each minute's tone handed over in uneven pieces, as an output sends it.
            const std::string Bytes = ToneMp3(Dir, Hz[I], 2.0);
            for (size_t At = 0; At < Bytes.size(); At += 1000)
                R.Write(Bytes.data() + At, std::min<size_t>(1000, Bytes.size() - At), T0 + I * 60000LL + 500);
        }
        ASSERT_TRUE(R.WaitWritten(10000));
        EXPECT_TRUE(fs::exists(Folder + "/2026-03-10/14-02.mp3.part")) << "the file being written";
        R.Close();
        ASSERT_TRUE(R.WaitWritten(10000));
    }
    for (int I = 0; I < 3; ++I) {
        const std::string File = Folder + "/2026-03-10/14-0" + std::to_string(I) + ".mp3";
        ASSERT_TRUE(fs::exists(File)) << File;
        const auto Samples = RecordListener(File, 10.0);
        EXPECT_NEAR(Samples.size() / 16000.0, 2.0, 0.1) << File;
        EXPECT_NEAR(DominantFrequency(Samples, 16000), Hz[I], 10.0) << File;
    }
    EXPECT_EQ(Log.Count("Gravacao: "), 3u);
    EXPECT_TRUE(Log.Alarms.empty());

    // A restart in the same minute: a second file beside the first.
    {
        TAircheckRecorder R({Folder, "mp3", 60, 31}, nullptr, nullptr);
        const std::string Bytes = ToneMp3(Dir, 440, 1.0);
        R.Write(Bytes.data(), Bytes.size(), T0 + 10000);
    }
    EXPECT_TRUE(fs::exists(Folder + "/2026-03-10/14-00-2.mp3"));
    EXPECT_NEAR(RecordListener(Folder + "/2026-03-10/14-00.mp3", 10.0).size() / 16000.0, 2.0, 0.1)
        << "the first file is whole";
}

TEST(Aircheck, OldFilesGoTheFileBeingWrittenStays) {
    TTempDir Dir;
    const std::string Folder = Dir.File("rec");
    fs::create_directories(Folder + "/2020-01-01");
    WriteFileText(Folder + "/2020-01-01/10.mp3", "old");
    fs::last_write_time(Folder + "/2020-01-01/10.mp3",
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 40));
    TAircheckRecorder R({Folder, "mp3", 3600, 31}, nullptr, nullptr);
    const std::string Bytes = ToneMp3(Dir, 440, 1.0);
    const int64_t Now = UnixMs();
    R.Write(Bytes.data(), Bytes.size(), Now);
    ASSERT_TRUE(R.WaitWritten(10000));
    const std::string Part =
        Folder + "/" + TAircheckRecorder::SlotName(Now - Now % 3600000, 3600, "mp3") + ".part";
    ASSERT_TRUE(fs::exists(Part)) << Part;
    // Forty days on, everything older than 31 days goes but the open file.
    fs::last_write_time(Part, fs::file_time_type::clock::now() - std::chrono::hours(24 * 40));
    R.DeleteOld(Now);
    ASSERT_TRUE(R.WaitWritten(10000));
    EXPECT_FALSE(fs::exists(Folder + "/2020-01-01")) << "old file and its emptied day folder";
    EXPECT_TRUE(fs::exists(Part));
}

TEST(Aircheck, AWriteErrorStopsTheRecordingOnce) {
    TTempDir Dir;
    WriteFileText(Dir.File("rec"), "a file where the folder should be");
    TLogged Log;
    TAircheckRecorder R({Dir.File("rec"), "mp3", 60, 31}, Log.LogFn(), Log.AlarmFn());
    const std::string Bytes = ToneMp3(Dir, 440, 1.0);
    for (int I = 0; I < 5; ++I)
        R.Write(Bytes.data(), Bytes.size(), UnixMs());
    ASSERT_TRUE(R.WaitWritten(10000));
    EXPECT_TRUE(R.Stopped());
    EXPECT_EQ(Log.Count("ERRO: gravacao parada: "), 1u);
    EXPECT_EQ(Log.Alarms.size(), 1u);
}
