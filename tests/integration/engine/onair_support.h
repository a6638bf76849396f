// The fixture shared by the engine's on-air tests: a fresh data folder, a
// profile, an engine whose events are recorded, and the checks every case
// ends with (no FFmpeg left running, no password in any log).
#pragma once

#include "engine/ustreamer.h"
#include "platform/upaths.h"
#include "support/enginewatch.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <memory>

// The source password of every on-air case (with an '@', which the address
// carries percent-encoded).
inline const char* const OnAirPassword = "Fonte-S3creta@42";

class TOnAirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetDataFolder(Data.Path());
        Engine = std::make_unique<TStreamEngine>(Config);
        Rec.Attach(*Engine);
        Config.Update([](TStreamProfile& P) {
            P.Host = "127.0.0.1";
            P.Username = "source";
            P.Password = OnAirPassword;
            P.AudioSource = "test";
            P.Codec = acMP3;
            P.Bitrate = 64;
            P.SampleRate = 44100;
            P.Channels = 2;
            P.StationName = "Radio Teste";
            P.Description = "";
            P.Website = "";
        });
    }
    void TearDown() override {
        Engine->Stop();
        EXPECT_TRUE(WaitUntil([] { return ChildFFmpegs().empty(); }, 2000)) << "no FFmpeg is left running";
        // The password never reaches the engine log or the UI log.
        const std::string Everything = Rec.AllText() + LogFileText() + Engine->LastError();
        EXPECT_EQ(Everything.find(OnAirPassword), std::string::npos) << Everything;
        EXPECT_EQ(Everything.find(UrlEncode(OnAirPassword)), std::string::npos) << Everything;
    }
    std::string LogFileText() const { return ReadFileText(Data.File("ridizidaze-log.txt")); }

    TTempDir Data;
    TStreamConfig Config;
    TEngineRecorder Rec; // outlives the engine, whose destruction may still report
    std::unique_ptr<TStreamEngine> Engine;
};
