// The source kick through a fake SHOUTcast administration page on loopback.
#include "server/ukick.h"
#include "support/fakehttp.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

namespace {

const std::string Advice =
    "\r\n\r\nPara desligar AutoDJ de verdade: no painel da radio use AutoDJ \xE2\x86\x92 Desligar "
    "(e Desconectar Source/kick se precisar). O Ruvia Davov nao tem a senha de admin do painel.";

using TAnswerFn = TFakeHttpServer::TAnswerFn;

// A fake administration page: admin.cgi answers per Answer, /kicked is the
// target of a redirect on the same server.
TAnswerFn AdminPage(TAnswerFn Answer) {
    return [Answer](const httplib::Request& Req, httplib::Response& Res) {
        if (Req.path == "/kicked")
            Res.set_content("<html>kicked</html>", "text/html");
        else if (Req.path == "/admin.cgi")
            Answer(Req, Res);
        else
            Res.status = 404;
    };
}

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
        TAnswerFn Answer;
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
        TFakeHttpServer Page(AdminPage(C.Answer));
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

        const std::vector<TSeenRequest> Seen = Page.Requests();
        ASSERT_GE(Seen.size(), 1u);
        const TSeenRequest& S = Seen.front();
        EXPECT_EQ(S.Method, "GET");
        EXPECT_EQ(S.Path, "/admin.cgi");
        EXPECT_EQ(S.Param("sid"), "1");
        EXPECT_EQ(S.Param("mode"), "kicksrc");
        EXPECT_EQ(S.Param("pass"), "Hx&p+w#d%z"); // trimmed, every character intact
        EXPECT_EQ(S.BasicCredentials(), "admin:Hx&p+w#d%z");
        EXPECT_EQ(S.Header("User-Agent"), "RidizIdaze/1.0");
        if (std::string(C.Name) == "redirect on the same server") {
            ASSERT_EQ(Seen.size(), 2u);
            EXPECT_EQ(Seen[1].Path, "/kicked");
            EXPECT_EQ(Seen[1].BasicCredentials(), "admin:Hx&p+w#d%z");
        }
    }
}

TEST(KickSource, UserAndStreamFromTheProfile) {
    TFakeHttpServer Page(AdminPage([](auto&, auto& Res) { Res.set_content("ok", "text/plain"); }));
    TStreamProfile P = KickProfile(Page.Port());
    P.Username = " dj ";
    P.StreamID = 3;
    std::string Detail;
    EXPECT_TRUE(TryKickSource(P, Detail)) << Detail;
    const std::vector<TSeenRequest> Seen = Page.Requests();
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0].BasicCredentials(), "dj:Hx&p+w#d%z");
    EXPECT_EQ(Seen[0].Param("sid"), "3");
}

// A SHOUTcast v1 server serves admin.cgi on its base port, one below the
// source port the profile holds; a redirect to that base port is the same server.
TEST(KickSource, ShoutcastV1AsksTheBasePort) {
    int BasePort = 0;
    TFakeHttpServer Page(AdminPage([&](auto& Req, auto& Res) {
        if (Req.get_param_value("mode") == "kicksrc")
            Res.set_redirect("http://127.0.0.1:" + std::to_string(BasePort) + "/kicked");
        else
            Res.set_content("ok", "text/plain");
    }));
    BasePort = Page.Port();
    TStreamProfile P = KickProfile(BasePort + 1);
    P.ServerType = stShoutcast1;
    std::string Detail;
    EXPECT_TRUE(TryKickSource(P, Detail)) << Detail;
    const std::vector<TSeenRequest> Seen = Page.Requests();
    ASSERT_EQ(Seen.size(), 2u);
    EXPECT_EQ(Seen[0].Param("mode"), "kicksrc");
}

TEST(KickSource, RedirectToAnotherServerIsNotFollowed) {
    TFakeHttpServer Elsewhere(AdminPage([](auto&, auto& Res) { Res.set_content("ok", "text/plain"); }));
    const std::string Target = "http://127.0.0.1:" + std::to_string(Elsewhere.Port()) + "/admin.cgi?x=1";
    TFakeHttpServer Page(AdminPage([Target](auto&, auto& Res) { Res.set_redirect(Target); }));
    std::string Detail;
    EXPECT_FALSE(TryKickSource(KickProfile(Page.Port()), Detail));
    EXPECT_EQ(Detail.rfind("Kick falhou: ", 0), 0u) << Detail;
    EXPECT_TRUE(Elsewhere.Requests().empty());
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
