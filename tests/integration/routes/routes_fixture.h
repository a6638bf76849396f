// The real program, headless on a fresh data folder, reached over HTTP.
#pragma once

#include "support/http.h"
#include "support/icecast.h"
#include "support/program.h"
#include "support/tempdir.h"

#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

inline constexpr const char* CUtf8 = "application/json; charset=utf-8";
inline constexpr const char* CPlain = "application/json";

class RoutesTest : public ::testing::Test {
  protected:
    void SetUp() override { Port = FreeLoopbackPort(11); }
    void TearDown() override { StopProgram(); }

    // Asks the program to quit, as the system would, and waits for it.
    void StopProgram() {
        if (Prog && Prog->Running()) {
            Prog->Signal(SIGTERM);
            const auto Rc = Prog->WaitExit(10000);
            EXPECT_TRUE(Rc.has_value()) << "the program did not quit";
            EXPECT_EQ(Rc.value_or(0), 0) << Prog->Stderr();
        }
        Prog.reset();
    }

    // Starts the program with extra environment entries and waits until it serves.
    void StartProgram(const std::vector<std::string>& Env = {}) {
        Prog = std::make_unique<TProgram>(
            RIDIZIDAZE_BINARY,
            std::vector<std::string>{"--headless", "--data-dir", Data.Path(), "--port", std::to_string(Port)},
            Env);
        const std::string Url = "interface em http://127.0.0.1:" + std::to_string(Port) + "/";
        ASSERT_TRUE(Prog->WaitForStdout(Url, 15000))
            << "stdout: " << Prog->Stdout() << "\nstderr: " << Prog->Stderr() << "\nboot log:\n"
            << BootLog();
    }

    // Asks the running program to go on air to Ice's Mount with the player
    // source (MP3 at 128 kbit/s, 44.1 kHz, no fades) and waits for the mount.
    void PlayerOnAir(const TIcecastServer& Ice, const std::string& Mount) {
        ASSERT_EQ(Post("/api/start", R"({"serverType":"Icecast2","host":"127.0.0.1","port":)" +
                                         std::to_string(Ice.Port()) + R"(,"password":)" +
                                         nlohmann::json(Ice.SourcePassword()).dump() + R"(,"mount":")" +
                                         Mount +
                                         R"(","audioSource":"player","codec":"MP3","bitrate":128,)"
                                         R"("sampleRate":44100,"fadeSec":0})")
                      .Body,
                  R"({"ok":true})")
            << BootLog();
        ASSERT_TRUE(Ice.WaitForMount(Mount, 15000)) << Ice.Log();
    }

    THttpReply Get(const std::string& Path) { return HttpGet(Port, Path); }
    THttpReply Post(const std::string& Path, const std::string& Body = "") {
        return HttpRequest(Port, "POST", Path, Body);
    }

    // Checks status, Content-Type and that the answer is one JSON document.
    static void ExpectJson(const THttpReply& R, int Status, const std::string& ContentType,
                           const std::string& What) {
        ASSERT_TRUE(R.Ok) << What;
        EXPECT_EQ(R.Status, Status) << What << ": " << R.Body;
        EXPECT_EQ(R.Header("content-type"), ContentType) << What;
        EXPECT_TRUE(nlohmann::json::accept(R.Body)) << What << ": " << R.Body;
    }

    // The UI log ring as the status document shows it, without the times.
    std::vector<std::string> LogTail() {
        std::vector<std::string> Out;
        const auto Doc = nlohmann::json::parse(Get("/api/status").Body);
        for (const auto& L : Doc["logTail"])
            Out.push_back(
                std::regex_replace(L.get<std::string>(), std::regex(R"(^\[\d\d:\d\d:\d\d\]  )"), ""));
        return Out;
    }

    std::string BootLog() const { return ReadFileText(Data.File("ridizidaze-boot.log")); }
    std::string Ini() const { return ReadFileText(Data.File("ridizidaze.ini")); }

    TTempDir Data;
    int Port = 0;
    std::unique_ptr<TProgram> Prog;
};
