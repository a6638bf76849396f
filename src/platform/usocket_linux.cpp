// What the system knows about the far end of a local TCP connection, asked
// through the socket diagnostics interface (the one "ss" uses).
#include "platform/usocket.h"

#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One netlink socket per thread, kept for the thread's life: the feeder asks
// many times a second.
struct TDiagSocket {
    int Fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    ~TDiagSocket() {
        if (Fd >= 0) close(Fd);
    }
};

} // namespace

bool TTcpClient::PeerQueue(long& Unread, uint32_t& Uid) const {
    if (FFd < 0) return false;
    sockaddr_in Local{}, Peer{};
    socklen_t LLen = sizeof Local, PLen = sizeof Peer;
    if (getsockname(FFd, reinterpret_cast<sockaddr*>(&Local), &LLen) != 0 || Local.sin_family != AF_INET)
        return false;
    if (getpeername(FFd, reinterpret_cast<sockaddr*>(&Peer), &PLen) != 0 || Peer.sin_family != AF_INET)
        return false;
    thread_local TDiagSocket Diag;
    if (Diag.Fd < 0) return false;

    struct {
        nlmsghdr Head;
        inet_diag_req_v2 Req;
    } Msg{};
    Msg.Head.nlmsg_len = sizeof Msg;
    Msg.Head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    Msg.Head.nlmsg_flags = NLM_F_REQUEST;
    Msg.Req.sdiag_family = AF_INET;
    Msg.Req.sdiag_protocol = IPPROTO_TCP;
    Msg.Req.idiag_states = ~0u;
    // The peer's socket: its source is our peer's address, its destination ours.
    Msg.Req.id.idiag_sport = Peer.sin_port;
    Msg.Req.id.idiag_dport = Local.sin_port;
    Msg.Req.id.idiag_src[0] = Peer.sin_addr.s_addr;
    Msg.Req.id.idiag_dst[0] = Local.sin_addr.s_addr;
    Msg.Req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    Msg.Req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl Kernel{};
    Kernel.nl_family = AF_NETLINK;
    if (sendto(Diag.Fd, &Msg, sizeof Msg, 0, reinterpret_cast<sockaddr*>(&Kernel), sizeof Kernel) < 0)
        return false;

    alignas(nlmsghdr) char Buf[8192];
    const ssize_t N = recv(Diag.Fd, Buf, sizeof Buf, 0);
    if (N <= 0) return false;
    const nlmsghdr* H = reinterpret_cast<const nlmsghdr*>(Buf);
    int Left = static_cast<int>(N);
    for (; NLMSG_OK(H, Left); H = NLMSG_NEXT(H, Left)) {
        if (H->nlmsg_type == NLMSG_ERROR || H->nlmsg_type == NLMSG_DONE) return false;
        if (H->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
        const auto* D = static_cast<const inet_diag_msg*>(NLMSG_DATA(H));
        Unread = static_cast<long>(D->idiag_rqueue);
        Uid = D->idiag_uid;
        return true;
    }
    return false;
}
