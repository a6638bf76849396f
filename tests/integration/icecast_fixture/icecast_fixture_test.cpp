#include "support/icecast.h"
#include "support/listener.h"
#include "support/spawn.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <future>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <numbers>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A connected TCP socket to 127.0.0.1:Port with a 3 s receive time-out; -1 when refused.
int ConnectLoopback(int Port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(Port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    timeval tv{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Sends Text and returns everything received until the peer closes or goes quiet.
std::string Exchange(int Port, const std::string& Text) {
    int fd = ConnectLoopback(Port);
    if (fd < 0) return "<refused>";
    send(fd, Text.data(), Text.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[256];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        if (got.find("\r\n\r\n") != std::string::npos) break;
    }
    close(fd);
    return got;
}

std::vector<std::string> ToneSource(const std::string& Url, int Seconds) {
    return {"ffmpeg",   "-hide_banner",
            "-nostdin", "-loglevel",
            "error",    "-re",
            "-f",       "lavfi",
            "-i",       "sine=frequency=440",
            "-t",       std::to_string(Seconds),
            "-c:a",     "libmp3lame",
            "-f",       "mp3",
            Url};
}

} // namespace

TEST(IcecastFixture, ServesToneFromFfmpegSourceAndStopsCleanly) {
    pid_t pid = 0;
    int port = 0;
    {
        TIcecastServer ice("tone-pass", "admin-pass");
        pid = ice.Pid();
        port = ice.Port();
        ASSERT_GT(pid, 0);
        EXPECT_EQ(ice.BaseUrl(), "http://127.0.0.1:" + std::to_string(port));
        EXPECT_FALSE(ice.MountLive("/test.mp3"));
        EXPECT_EQ(ice.Listeners("/test.mp3"), -1);

        // Wrong source password: the mount never appears.
        TTestProcess wrong;
        wrong.Start(ToneSource("icecast://source:nope@127.0.0.1:" + std::to_string(port) + "/bad.mp3", 2));
        EXPECT_TRUE(wrong.Wait(10000));
        EXPECT_NE(wrong.ExitCode(), 0);
        EXPECT_FALSE(ice.MountLive("/bad.mp3"));

        TTestProcess source;
        source.Start(ToneSource(ice.SourceUrl("/test.mp3"), 5));
        ASSERT_TRUE(ice.WaitForMount("/test.mp3", 8000)) << ice.Log();
        EXPECT_EQ(ice.ListenerUrl("/test.mp3"), ice.BaseUrl() + "/test.mp3");

        auto recording =
            std::async(std::launch::async, [&] { return RecordListener(ice.ListenerUrl("/test.mp3"), 2); });
        EXPECT_TRUE(ice.WaitForListeners("/test.mp3", 1, 8000));
        std::vector<int16_t> samples = recording.get();
        EXPECT_GE(samples.size(), 16000u); // at least one of the two seconds
        EXPECT_NEAR(DominantFrequency(samples, 16000), 440.0, 5.0);

        // The admin pages accept the admin password and refuse others.
        httplib::Client cli("127.0.0.1", port);
        cli.set_basic_auth(ice.AdminUser().c_str(), ice.AdminPassword().c_str());
        auto ok = cli.Get("/admin/stats");
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->status, 200);
        cli.set_basic_auth("admin", "wrong");
        auto no = cli.Get("/admin/stats");
        ASSERT_TRUE(no);
        EXPECT_EQ(no->status, 401);

        EXPECT_TRUE(source.Wait(10000));
    }
    // Gone and reaped, port closed.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(ConnectLoopback(port), -1);
}

TEST(IcecastFixture, ShoutcastSourceSocket) {
    TIcecastServer ice("sc-pass", "admin-pass", true);
    ASSERT_EQ(ice.ShoutcastSourcePort(), ice.Port() + 1);
    EXPECT_EQ(Exchange(ice.ShoutcastSourcePort(), "sc-pass\r\n"), "OK2\r\nicy-caps:11\r\n\r\n");
    EXPECT_EQ(Exchange(ice.ShoutcastSourcePort(), "wrong\r\n"), "");
    TIcecastServer plain("p", "a");
    EXPECT_EQ(plain.ShoutcastSourcePort(), 0);
}

TEST(IcecastFixture, FailsLoudlyWhenItCannotStart) {
    // Someone else holds the port.
    int port = FreeLoopbackPort();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    TIcecastOptions o;
    o.Port = port;
    try {
        TIcecastServer ice(o);
        ADD_FAILURE() << "started on a taken port";
    } catch (const std::runtime_error& e) {
        std::string what = e.what();
        EXPECT_NE(what.find("icecast2 did not start"), std::string::npos) << what;
        EXPECT_NE(what.find("--- icecast2 log ---"), std::string::npos) << what;
        EXPECT_NE(what.find("Could not create listener socket"), std::string::npos)
            << what; // icecast's own words
    }
    close(fd);
}

TEST(Listener, DominantFrequencyOfSyntheticTones) {
    const int rate = 16000;
    for (double f : {60.0, 440.0, 1000.0, 4800.0}) {
        std::vector<int16_t> s(rate);
        for (size_t i = 0; i < s.size(); ++i)
            s[i] = static_cast<int16_t>(
                8000 * std::sin(2 * std::numbers::pi * f * static_cast<double>(i) / rate) +
                500 * std::sin(2 * std::numbers::pi * 97.0 * static_cast<double>(i) / rate));
        EXPECT_NEAR(DominantFrequency(s, rate), f, 1.0) << f;
    }
    EXPECT_EQ(DominantFrequency(std::vector<int16_t>(rate, 0), rate), 0.0);
    EXPECT_EQ(DominantFrequency({}, rate), 0.0);
}
