// TCP sockets on Windows: a connection carries data both ways with its
// time-outs, a closed peer is seen, a taken port cannot be bound again, and a
// connect fails with a reason or ends on a stop request.
#include "platform/usocket.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <stop_token>

TEST(WindowsSocket, DataBothWaysTimeoutsAndClosedPeers) {
    const int Port = FreeLoopbackPort();
    std::string Err;
    TTcpListener L = TTcpListener::Listen("127.0.0.1", static_cast<uint16_t>(Port), 8, &Err);
    ASSERT_TRUE(L.Valid()) << Err;
    EXPECT_FALSE(L.Accept(0).Valid()); // nobody yet

    TTcpClient C = TTcpClient::Connect("127.0.0.1", static_cast<uint16_t>(Port), 10000, &Err);
    ASSERT_TRUE(C.Valid()) << Err;
    TTcpClient A = L.Accept(10000);
    ASSERT_TRUE(A.Valid());

    EXPECT_EQ(C.Send("ping", 4, &Err), 4) << Err;
    char Buf[16] = {};
    ASSERT_TRUE(A.SetReadTimeout(10000));
    EXPECT_EQ(A.Recv(Buf, sizeof Buf), 4);
    EXPECT_EQ(std::string(Buf, 4), "ping");
    EXPECT_GT(A.SendNow("pong", 4), 0);
    ASSERT_TRUE(C.SetReadTimeout(10000));
    EXPECT_EQ(C.Recv(Buf, sizeof Buf), 4);
    EXPECT_EQ(std::string(Buf, 4), "pong");

    // Nothing to read: the read time-out says so.
    bool TimedOut = false;
    ASSERT_TRUE(C.SetReadTimeout(200));
    EXPECT_EQ(C.Recv(Buf, sizeof Buf, &TimedOut, &Err), -1);
    EXPECT_TRUE(TimedOut);
    EXPECT_FALSE(C.PeerClosed());

    // The peer goes away: end of stream, and the peer is seen closed.
    A.Close();
    ASSERT_TRUE(C.SetReadTimeout(10000));
    EXPECT_EQ(C.Recv(Buf, sizeof Buf, &TimedOut), 0);
    EXPECT_TRUE(C.PeerClosed());
}

TEST(WindowsSocket, TakenPortsAndFailedConnects) {
    const int Port = FreeLoopbackPort();
    std::string Err;
    TTcpListener First = TTcpListener::Listen("127.0.0.1", static_cast<uint16_t>(Port), 8, &Err);
    ASSERT_TRUE(First.Valid()) << Err;
    int ErrNo = 0;
    TTcpListener Second = TTcpListener::Listen("127.0.0.1", static_cast<uint16_t>(Port), 8, &Err, &ErrNo);
    EXPECT_FALSE(Second.Valid());
    EXPECT_NE(ErrNo, 0);
    EXPECT_FALSE(Err.empty());
    EXPECT_FALSE(TTcpListener::Listen("not-an-address", 1, 8, &Err).Valid());
    First.Close();

    // Nobody listens there now.
    TTcpClient Refused = TTcpClient::Connect("127.0.0.1", static_cast<uint16_t>(Port), 10000, &Err);
    EXPECT_FALSE(Refused.Valid());
    EXPECT_FALSE(Err.empty());
    EXPECT_FALSE(TTcpClient::Connect("no-such-host.invalid", 80, 10000, &Err).Valid());
    EXPECT_FALSE(Err.empty());

    std::stop_source Stop;
    Stop.request_stop();
    // A stop request ends an attempt that would otherwise wait (a
    // non-routable address does not answer).
    TTcpClient Stopped = TTcpClient::Connect("10.255.255.1", 9, 60000, &Err, Stop.get_token());
    EXPECT_FALSE(Stopped.Valid());
    EXPECT_TRUE(Err == "cancelado" || !Err.empty()) << Err;
}
