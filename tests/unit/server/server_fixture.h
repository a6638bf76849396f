// A control server with a UI folder and a program folder of its own. It binds
// port 0 and reports the port it got: Port is the port of the server started
// last (StartServer).
#pragma once

#include "profile/uconfig.h"
#include "server/uwebserver.h"
#include "support/http.h"
#include "support/program.h"
#include "support/tempdir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>

class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(UIDir() + "css");
        std::filesystem::create_directories(ExeDir());
        WriteFileText(UIDir() + "index.html", "<html>index</html>");
        WriteFileText(UIDir() + "css/app.css", "body{}");
        Srv = MakeServer(0);
    }

    std::unique_ptr<TRuviaHttpServer> MakeServer(int P, TListenOptions Listen = {}) {
        auto S = std::make_unique<TRuviaHttpServer>(&Config, nullptr, nullptr, nullptr, nullptr, P, Listen);
        S->SetFolders(UIDir(), ExeDir());
        return S;
    }

    void StartServer(TRuviaHttpServer& S) {
        S.Start();
        ASSERT_TRUE(WaitUntil([&] { return S.Listening() || !S.StartError().empty(); }, 5000));
        ASSERT_EQ(S.StartError(), "");
        Port = S.Port();
        ASSERT_GT(Port, 0);
    }
    void StartServer() { StartServer(*Srv); }

    std::string UIDir() const { return Dir.Path() + "ui/"; }
    std::string ExeDir() const { return Dir.Path() + "exe/"; }

    TTempDir Dir;
    TStreamConfig Config;
    int Port = 0;
    std::unique_ptr<TRuviaHttpServer> Srv;
};
