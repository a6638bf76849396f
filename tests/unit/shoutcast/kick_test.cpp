// The source kick through a fake SHOUTcast administration page on loopback.
#include "server/ukick.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace {

const std::string Advice =
    "\r\n\r\nPara desligar AutoDJ de verdade: no painel da radio use AutoDJ \xE2\x86\x92 Desligar "
    "(e Desconectar Source/kick se precisar). O Ruvia Davov nao tem a senha de admin do painel.";

std::string Base64Decode(const std::string& In) {
    static const std::string Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string Out;
    int Val = 0, Bits = -8;
    for (char C : In) {
        const size_t Pos = Alphabet.find(C);
        if (Pos == std::string::npos) break;
        Val = (Val << 6) + static_cast<int>(Pos);
        Bits += 6;
        if (Bits >= 0) {
            Out += static_cast<char>((Val >> Bits) & 0xFF);
            Bits -= 8;
        }
    }
    return Out;
}

// What the fake admin page saw of one request.
struct TSeen {
    std::string Path, Credentials, UserAgent, Sid, Mode, Pass;
};

// A loopback HTTP server with admin.cgi answering per Answer, plus /moved
// (a redirect to admin.cgi on the same server) and /kicked.
class TAdminPage {
  public:
    std::function<void(const httplib::Request&, httplib::Response&)> Answer;

    TAdminPage() {
        auto Record = [this](const httplib::Request& Req) {
            std::lock_guard<std::mutex> L(FLock);
            TSeen S;
            S.Path = Req.path;
            const std::string Auth = Req.get_header_value("Authorization");
            if (Auth.rfind("Basic ", 0) == 0) S.Credentials = Base64Decode(Auth.substr(6));
            S.UserAgent = Req.get_header_value("User-Agent");
            S.Sid = Req.get_param_value("sid");
            S.Mode = Req.get_param_value("mode");
            S.Pass = Req.get_param_value("pass");
            FSeen.push_back(S);
        };
        FServer.Get("/admin.cgi", [this, Record](const httplib::Request& Req, httplib::Response& Res) {
            Record(Req);
            Answer(Req, Res);
        });
        FServer.Get("/kicked", [Record](const httplib::Request& Req, httplib::Response& Res) {
            Record(Req);
            Res.set_content("<html>kicked</html>", "text/html");
        });
        FPort = FServer.bind_to_any_port("127.0.0.1");
        FThread = std::thread([this] { FServer.listen_after_bind(); });
        while (!FServer.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~TAdminPage() {
        FServer.stop();
        FThread.join();
    }
    int Port() const { return FPort; }
    std::vector<TSeen> Seen() {
        std::lock_guard<std::mutex> L(FLock);
        return FSeen;
    }

  private:
    httplib::Server FServer;
    std::thread FThread;
    int FPort = 0;
    std::mutex FLock;
    std::vector<TSeen> FSeen;
};

TStreamProfile KickProfile(int Port) {
    TStreamProfile P;
    P.Host = " 127.0.0.1 ";
    P.Port = Port;
    P.Username = "";
    P.Password = " Hx&p+w#d%z ";
    P.StreamID = 0;
    return P;
}

} // namespace

TEST(KickSource, AdminPageAnswers) {
    const std::string Refused =
        "Servidor recusou kick (senha de admin diferente da senha source). Desligue o "
        "AutoDJ no painel da radio.";
    struct TCase {
        const char* Name;
        std::function<void(const httplib::Request&, httplib::Response&)> Answer;
        bool Ok;
        std::string Detail; // for failures: the text before the advice, or the prefix of it
        bool Prefix;
    } Cases[] = {
        {"200 plain", [](auto&, auto& Res) { Res.set_content("<html>Source kicked</html>", "text/html"); },
         true, "Kick enviado (HTTP 200). Se o AutoDJ religar sozinho, desligue no painel web.", false},
        {"200 with 401 in the body",
         [](auto&, auto& Res) { Res.set_content("<html>Error 401: unauthorized</html>", "text/html"); },
         false, Refused, false},
        {"401 status",
         [](auto&, auto& Res) {
             Res.status = 401;
             Res.set_content("denied", "text/plain");
         },
         false, "Kick falhou: HTTP 401", true},
        {"redirect on the same server",
         [](auto& Req, auto& Res) {
             if (Req.get_param_value("mode") == "kicksrc") Res.set_redirect("/kicked");
         },
         true, "Kick enviado (HTTP 200). Se o AutoDJ religar sozinho, desligue no painel web.", false},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TAdminPage Page;
        Page.Answer = C.Answer;
        std::string Detail;
        EXPECT_EQ(TryKickSource(KickProfile(Page.Port()), Detail), C.Ok);
        if (C.Ok) {
            EXPECT_EQ(Detail, C.Detail);
        } else if (C.Prefix) {
            EXPECT_EQ(Detail.rfind(C.Detail, 0), 0u) << Detail;
            const std::string Tail =
                ". AutoDJ so desliga no painel web da hospedagem (source password nao e admin)." + Advice;
            ASSERT_GE(Detail.size(), Tail.size());
            EXPECT_EQ(Detail.substr(Detail.size() - Tail.size()), Tail);
        } else {
            EXPECT_EQ(Detail, C.Detail + Advice);
        }
        EXPECT_EQ(Detail.find("Hx&p"), std::string::npos);

        const std::vector<TSeen> Seen = Page.Seen();
        ASSERT_GE(Seen.size(), 1u);
        const TSeen& S = Seen.front();
        EXPECT_EQ(S.Path, "/admin.cgi");
        EXPECT_EQ(S.Sid, "1");
        EXPECT_EQ(S.Mode, "kicksrc");
        EXPECT_EQ(S.Pass, "Hx&p+w#d%z"); // trimmed, every character intact
        EXPECT_EQ(S.Credentials, "admin:Hx&p+w#d%z");
        EXPECT_EQ(S.UserAgent, "RidizIdaze/1.0");
        if (std::string(C.Name) == "redirect on the same server") {
            ASSERT_EQ(Seen.size(), 2u);
            EXPECT_EQ(Seen[1].Path, "/kicked");
            EXPECT_EQ(Seen[1].Credentials, "admin:Hx&p+w#d%z");
        }
    }
}

TEST(KickSource, UserAndStreamFromTheProfile) {
    TAdminPage Page;
    Page.Answer = [](auto&, auto& Res) { Res.set_content("ok", "text/plain"); };
    TStreamProfile P = KickProfile(Page.Port());
    P.Username = " dj ";
    P.StreamID = 3;
    std::string Detail;
    EXPECT_TRUE(TryKickSource(P, Detail)) << Detail;
    const std::vector<TSeen> Seen = Page.Seen();
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0].Credentials, "dj:Hx&p+w#d%z");
    EXPECT_EQ(Seen[0].Sid, "3");
}

TEST(KickSource, RedirectToAnotherServerIsNotFollowed) {
    TAdminPage Elsewhere;
    Elsewhere.Answer = [](auto&, auto& Res) { Res.set_content("ok", "text/plain"); };
    TAdminPage Page;
    const std::string Target = "http://127.0.0.1:" + std::to_string(Elsewhere.Port()) + "/admin.cgi?x=1";
    Page.Answer = [Target](auto&, auto& Res) { Res.set_redirect(Target); };
    std::string Detail;
    EXPECT_FALSE(TryKickSource(KickProfile(Page.Port()), Detail));
    EXPECT_EQ(Detail.rfind("Kick falhou: ", 0), 0u) << Detail;
    EXPECT_TRUE(Elsewhere.Seen().empty());
    EXPECT_EQ(Detail.find("Hx&p"), std::string::npos);
}

TEST(KickSource, MissingInputsAndUnreachableServer) {
    std::string Detail;
    TStreamProfile P = KickProfile(8000);
    P.Host = "  ";
    EXPECT_FALSE(TryKickSource(P, Detail));
    EXPECT_EQ(Detail, "Host/senha vazios.");
    P = KickProfile(8000);
    P.Password = " ";
    EXPECT_FALSE(TryKickSource(P, Detail));
    EXPECT_EQ(Detail, "Host/senha vazios.");

    const int Port = FreeLoopbackPort();
    EXPECT_FALSE(TryKickSource(KickProfile(Port), Detail));
    EXPECT_EQ(Detail.rfind("Kick falhou: falha de conexao", 0), 0u) << Detail;
    EXPECT_NE(Detail.find(". AutoDJ so desliga no painel web da hospedagem (source password nao e admin)." +
                          Advice),
              std::string::npos)
        << Detail;
    EXPECT_EQ(Detail.find("Hx&p"), std::string::npos);
    EXPECT_EQ(Detail.find("admin.cgi"), std::string::npos);
}
