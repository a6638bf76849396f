// The bounded HTTP/1.1 server on POSIX sockets: one poll loop reads every
// request without blocking, a small pool of handler threads answers the
// complete ones.
#include "platform/uhttpserver.h"

#include "base/utext.h"
#include "platform/uclock.h"
#include "platform/usignals.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <list>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr size_t CReadChunk = 16 * 1024;
constexpr int CDrainMs = 1000;              // a refused client's last bytes are read for this long
constexpr size_t CDrainBytes = 1024 * 1024; // ... and at most this much
constexpr int CAcceptPerTurn = 32;          // connections accepted per turn of the poll loop

std::string TrimBlanks(const std::string& S) {
    const size_t B = S.find_first_not_of(" \t");
    if (B == std::string::npos) return {};
    const size_t E = S.find_last_not_of(" \t");
    return S.substr(B, E - B + 1);
}

// A token character of RFC 9110 (method and header names).
bool IsTokenChar(unsigned char C) {
    return (C >= '0' && C <= '9') || (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') ||
           std::strchr("!#$%&'*+-.^_`|~", C) != nullptr;
}

bool IsToken(const std::string& S) {
    return !S.empty() && std::all_of(S.begin(), S.end(), [](char C) { return C != 0 && IsTokenChar(C); });
}

// Digits only, no sign, no overflow.
bool ParseLength(const std::string& S, size_t& Out) {
    if (S.empty() || S.size() > 18) return false;
    size_t V = 0;
    for (char C : S) {
        if (C < '0' || C > '9') return false;
        V = V * 10 + static_cast<size_t>(C - '0');
    }
    Out = V;
    return true;
}

std::string Serialize(const THttpAnswer& R, bool HeadOnly) {
    std::string Out = "HTTP/1.1 " + std::to_string(R.Status) + " " + HttpReasonPhrase(R.Status) + "\r\n";
    for (const auto& [Name, Value] : R.Headers) {
        const std::string N = LowerText(Name);
        if (N == "content-length" || N == "connection" || N == "transfer-encoding") continue;
        Out += Name + ": " + Value + "\r\n";
    }
    const bool NoBody = R.Status == 204 || R.Status == 304 || R.Status < 200;
    if (!NoBody) Out += "Content-Length: " + std::to_string(R.Body.size()) + "\r\n";
    Out += "Connection: close\r\n\r\n";
    if (!NoBody && !HeadOnly) Out += R.Body;
    return Out;
}

// One "bytes=" range of a GET answered 200: 206 with that part, 416 when it
// lies outside the content. Several ranges (beyond MaxRanges) or a form not
// understood leave the whole answer, as a server may.
void ApplyRange(const THttpServerRequest& Req, THttpAnswer& R, size_t MaxRanges) {
    if (Req.Method != "GET" || R.Status != 200) return;
    const std::string Range = LowerText(TrimBlanks(Req.Header("range")));
    if (Range.compare(0, 6, "bytes=") != 0) return;
    const std::string Wanted = Range.substr(6);
    if (static_cast<size_t>(std::count(Wanted.begin(), Wanted.end(), ',')) + 1 > MaxRanges) return;
    const size_t Dash = Wanted.find('-');
    if (Dash == std::string::npos) return;
    const std::string A = TrimBlanks(Wanted.substr(0, Dash)), B = TrimBlanks(Wanted.substr(Dash + 1));
    const size_t Len = R.Body.size();
    size_t First = 0, Last = 0;
    if (A.empty()) {
        size_t Suffix = 0;
        if (!ParseLength(B, Suffix) || Suffix == 0) return;
        First = Suffix >= Len ? 0 : Len - Suffix;
        Last = Len == 0 ? 0 : Len - 1;
        if (Len == 0) First = 1; // nothing to give
    } else {
        if (!ParseLength(A, First)) return;
        if (B.empty()) {
            Last = Len == 0 ? 0 : Len - 1;
        } else if (!ParseLength(B, Last) || Last < First) {
            return;
        }
        Last = std::min(Last, Len == 0 ? 0 : Len - 1);
    }
    if (First >= Len) {
        R.Status = 416;
        R.Body.clear();
        R.Headers.emplace_back("Content-Range", "bytes */" + std::to_string(Len));
        return;
    }
    R.Status = 206;
    R.Headers.emplace_back("Content-Range", "bytes " + std::to_string(First) + "-" + std::to_string(Last) +
                                                "/" + std::to_string(Len));
    R.Body = R.Body.substr(First, Last - First + 1);
}

bool SendAll(int Fd, const std::string& Data) {
    size_t Done = 0;
    while (Done < Data.size()) {
        const ssize_t N = send(Fd, Data.data() + Done, Data.size() - Done, MSG_NOSIGNAL);
        if (N < 0 && errno == EINTR) continue;
        if (N <= 0) return false;
        Done += static_cast<size_t>(N);
    }
    return true;
}

} // namespace

std::string THttpServerRequest::Header(const std::string& Name) const {
    for (const auto& [N, V] : Headers)
        if (N == Name) return V;
    return {};
}

size_t THttpServerRequest::HeaderCount(const std::string& Name) const {
    return static_cast<size_t>(
        std::count_if(Headers.begin(), Headers.end(), [&](const auto& H) { return H.first == Name; }));
}

const char* HttpReasonPhrase(int Status) {
    static const std::map<int, const char*> Phrases = {
        {100, "Continue"},
        {200, "OK"},
        {204, "No Content"},
        {206, "Partial Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {304, "Not Modified"},
        {400, "Bad Request"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {411, "Length Required"},
        {413, "Content Too Large"},
        {416, "Range Not Satisfiable"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {503, "Service Unavailable"},
    };
    auto It = Phrases.find(Status);
    return It == Phrases.end() ? "Unknown" : It->second;
}

struct THttpListener::TImpl {
    enum class TPhase { Head, Body, Draining };

    // A connection the poll loop reads (or, refused, finishes writing to).
    struct TConn {
        int Fd = -1;
        TPhase Phase = TPhase::Head;
        uint64_t Deadline = 0;
        std::string In;
        THttpServerRequest Req;
        size_t BodyLength = 0;
        std::string Out; // a refusal being written
        size_t OutDone = 0;
        size_t Drained = 0;
        bool WriteShut = false;
    };

    struct TQueued {
        int Fd;
        THttpServerRequest Req;
    };

    THttpLimits Limits;
    THeadCheck Check;
    THandler Handler;
    TErrorReply Error;

    int ListenFd = -1;
    int WakeFd = -1;
    std::atomic<int> BoundPort{0};
    std::atomic<bool> Stopping{false};
    std::atomic<bool> Running{false}; // Run is in its loop
    std::atomic<size_t> Waiting{0};   // connections of the poll loop

    mutable std::mutex M; // the queue and the handler threads
    std::condition_variable Done;
    std::deque<TQueued> Queue;
    std::list<std::thread> Threads;
    std::list<std::list<std::thread>::iterator> Finished;
    size_t Answering = 0; // requests taken by a handler thread

    std::list<TConn> Conns; // poll loop only
    size_t ClientCap = 0;   // descriptors clients may hold at once (set by Run)

    ~TImpl() {
        if (ListenFd >= 0) close(ListenFd);
        if (WakeFd >= 0) close(WakeFd);
    }

    void Wake() {
        if (WakeFd < 0) return;
        const uint64_t One = 1;
        [[maybe_unused]] ssize_t N = write(WakeFd, &One, sizeof One);
    }

    // ---- the poll loop

    // Clients get at most half of the process's descriptors: the other half
    // stays for the station's helpers, their pipes and its files, whatever
    // the clients do.
    void SetClientCap() {
        const size_t Own = Limits.MaxWaiting + Limits.MaxQueued + Limits.MaxHandlers;
        ClientCap = std::max<size_t>(8, std::min(Own, OpenFileLimit() / 2));
    }

    // Connections holding a descriptor: waiting, in line, or being answered.
    size_t ClientsHeld() {
        std::lock_guard<std::mutex> L(M);
        return Conns.size() + Queue.size() + Answering;
    }

    void Run() {
        SetClientCap();
        while (!Stopping.load()) {
            std::vector<pollfd> Fds;
            std::vector<std::list<TConn>::iterator> Owners;
            Fds.push_back({ListenFd, POLLIN, 0});
            Fds.push_back({WakeFd, POLLIN, 0});
            uint64_t Now = TickMs(), Next = Now + 1000;
            for (auto It = Conns.begin(); It != Conns.end(); ++It) {
                short Events = POLLIN;
                if (It->Phase == TPhase::Draining && It->OutDone < It->Out.size()) Events |= POLLOUT;
                Fds.push_back({It->Fd, Events, 0});
                Owners.push_back(It);
                Next = std::min(Next, It->Deadline);
            }
            const int Wait = Next > Now ? static_cast<int>(Next - Now) : 0;
            const int R = poll(Fds.data(), Fds.size(), Wait);
            if (R < 0 && errno != EINTR) break;
            if (Stopping.load()) break;
            if (Fds[1].revents) {
                uint64_t Count = 0;
                [[maybe_unused]] ssize_t N = read(WakeFd, &Count, sizeof Count);
            }
            for (size_t I = 2; I < Fds.size(); ++I)
                if (Fds[I].revents) Serve(Owners[I - 2], Fds[I].revents);
            Expire();
            if (Fds[0].revents) AcceptAll();
            Waiting.store(Conns.size());
        }
        for (TConn& C : Conns)
            close(C.Fd);
        Conns.clear();
        Waiting.store(0);
    }

    // Takes the connections that wait to be accepted, a few per turn of the
    // loop, so that each is read before a flood of newer ones could push it
    // out.
    void AcceptAll() {
        for (int Taken = 0; Taken < CAcceptPerTurn; ++Taken) {
            const int Fd = accept4(ListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (Fd < 0) {
                if (errno == EINTR) continue;
                // Out of descriptors: make room by dropping the oldest waiting client.
                if ((errno == EMFILE || errno == ENFILE) && !Conns.empty()) DropOldest();
                return;
            }
            // Beyond the bound the oldest waiting client makes room; with none
            // waiting (all in line or answered) the new one is turned away.
            if (Conns.size() >= Limits.MaxWaiting || ClientsHeld() >= ClientCap) {
                if (Conns.empty()) {
                    close(Fd);
                    continue;
                }
                DropOldest();
            }
            int One = 1;
            setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
            TConn C;
            C.Fd = Fd;
            C.Deadline = TickMs() + static_cast<uint64_t>(Limits.HeadTimeoutMs);
            Conns.push_back(std::move(C));
        }
    }

    void DropOldest() {
        // Connections are kept in the order they came: the oldest that has
        // sent nothing goes first, else the oldest of all.
        auto It = std::find_if(Conns.begin(), Conns.end(),
                               [](const TConn& C) { return C.Phase == TPhase::Head && C.In.empty(); });
        if (It == Conns.end()) It = Conns.begin();
        Close(It);
    }

    void Close(std::list<TConn>::iterator It) {
        close(It->Fd);
        Conns.erase(It);
    }

    void Expire() {
        const uint64_t Now = TickMs();
        for (auto It = Conns.begin(); It != Conns.end();) {
            auto Cur = It++;
            if (Cur->Deadline > Now) continue;
            if (Cur->Phase == TPhase::Draining) {
                Close(Cur);
            } else {
                // Too slow: a last word, if the socket takes it at once.
                const std::string Bye = Serialize(Error(408, "requisicao incompleta no tempo limite"), false);
                [[maybe_unused]] ssize_t N =
                    send(Cur->Fd, Bye.data(), Bye.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                Close(Cur);
            }
        }
    }

    void Serve(std::list<TConn>::iterator It, short Events) {
        TConn& C = *It;
        if (C.Phase == TPhase::Draining) {
            Drain(It, Events);
            return;
        }
        char Buf[CReadChunk];
        for (;;) {
            const ssize_t N = recv(C.Fd, Buf, sizeof Buf, 0);
            if (N < 0 && errno == EINTR) continue;
            if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (N <= 0) {
                // The client is gone or has half-closed before the request was
                // complete (a complete one was handed on already).
                Close(It);
                return;
            }
            C.In.append(Buf, static_cast<size_t>(N));
            if (C.Phase == TPhase::Head) {
                const THeadState S = ReadHead(It);
                if (S == THeadState::Left) return; // refused or handed on
                if (S == THeadState::Incomplete) continue;
            } else {
                C.Deadline = TickMs() + static_cast<uint64_t>(Limits.BodyIdleMs);
            }
            if (C.Phase == TPhase::Body && C.In.size() >= C.BodyLength) {
                HandOn(It);
                return;
            }
        }
    }

    enum class THeadState { Incomplete, Left, Body };

    // Parses the head once it is complete: Left when the connection left the
    // read loop (refused, or handed on with its whole body), Body when the
    // body is still to come.
    THeadState ReadHead(std::list<TConn>::iterator It) {
        TConn& C = *It;
        size_t End = C.In.find("\r\n\r\n");
        size_t BodyAt = End == std::string::npos ? End : End + 4;
        const size_t Bare = C.In.find("\n\n");
        if (Bare != std::string::npos && (End == std::string::npos || Bare < End))
            End = Bare, BodyAt = Bare + 2;
        if (End == std::string::npos) {
            if (C.In.size() <= Limits.MaxHeadBytes) return THeadState::Incomplete;
            Refuse(It, Error(431, "cabecalhos grandes demais"));
            return THeadState::Left;
        }
        if (End > Limits.MaxHeadBytes) {
            Refuse(It, Error(431, "cabecalhos grandes demais"));
            return THeadState::Left;
        }
        // The head's form first, then who asks, then what the body may be.
        std::string Why;
        int Status = ParseHead(C.In.substr(0, End), C.Req, Why);
        if (Status == 0 && C.Req.HeaderCount("host") > 1) Status = 400, Why = "cabecalho Host repetido";
        if (Status == 0 && Check) {
            if (std::optional<THttpAnswer> Refusal = Check(C.Req)) {
                Refuse(It, *Refusal);
                return THeadState::Left;
            }
        }
        if (Status == 0) Status = CheckBody(C, Why);
        if (Status != 0) {
            Refuse(It, Error(Status, Why));
            return THeadState::Left;
        }
        C.In.erase(0, BodyAt);
        C.Phase = TPhase::Body;
        C.Deadline = TickMs() + static_cast<uint64_t>(Limits.BodyIdleMs);
        if (C.In.size() < C.BodyLength && LowerText(C.Req.Header("expect")) == "100-continue") {
            const std::string Go = "HTTP/1.1 100 Continue\r\n\r\n";
            [[maybe_unused]] ssize_t N = send(C.Fd, Go.data(), Go.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (C.In.size() >= C.BodyLength) {
            HandOn(It);
            return THeadState::Left;
        }
        return THeadState::Body;
    }

    // Request line and header lines; 0 when they are well formed.
    int ParseHead(const std::string& Head, THttpServerRequest& Req, std::string& Why) const {
        std::vector<std::string> Lines;
        for (size_t P = 0; P <= Head.size();) {
            size_t E = Head.find('\n', P);
            if (E == std::string::npos) E = Head.size();
            std::string L = Head.substr(P, E - P);
            if (!L.empty() && L.back() == '\r') L.pop_back();
            Lines.push_back(std::move(L));
            P = E + 1;
        }
        // Blank lines before the request line are allowed.
        size_t First = 0;
        while (First < Lines.size() && Lines[First].empty())
            ++First;
        if (First == Lines.size()) return Why = "requisicao vazia", 400;
        const std::string& Line = Lines[First];
        const size_t S1 = Line.find(' '), S2 = Line.rfind(' ');
        if (S1 == std::string::npos || S2 == S1) return Why = "linha de requisicao invalida", 400;
        const std::string Method = Line.substr(0, S1), Target = Line.substr(S1 + 1, S2 - S1 - 1),
                          Version = Line.substr(S2 + 1);
        if (!IsToken(Method) || Target.empty() || Version.compare(0, 7, "HTTP/1.") != 0 ||
            Version.size() != 8)
            return Why = "linha de requisicao invalida", 400;
        for (unsigned char Ch : Target)
            if (Ch <= ' ' || Ch == 127) return Why = "linha de requisicao invalida", 400;
        Req.Method = UpperText(Method);
        Req.Target = Target;
        if (Lines.size() - First - 1 > Limits.MaxHeaderCount) return Why = "cabecalhos demais", 431;
        for (size_t I = First + 1; I < Lines.size(); ++I) {
            const std::string& H = Lines[I];
            const size_t Colon = H.find(':');
            if (Colon == std::string::npos || !IsToken(H.substr(0, Colon)))
                return Why = "cabecalho invalido", 400;
            const std::string Value = TrimBlanks(H.substr(Colon + 1));
            for (unsigned char Ch : Value)
                if ((Ch < ' ' && Ch != '\t') || Ch == 127) return Why = "cabecalho invalido", 400;
            Req.Headers.emplace_back(LowerText(H.substr(0, Colon)), Value);
        }
        return 0;
    }

    // What the server requires of the body a head announces; 0 when it passes.
    int CheckBody(TConn& C, std::string& Why) const {
        const THttpServerRequest& Req = C.Req;
        if (Req.HeaderCount("transfer-encoding") > 0)
            return Why = "corpo sem tamanho (Content-Length) nao aceito", 411;
        C.BodyLength = 0;
        bool Seen = false;
        for (const auto& [N, V] : Req.Headers) {
            if (N != "content-length") continue;
            size_t L = 0;
            if (!ParseLength(V, L) || (Seen && L != C.BodyLength))
                return Why = "Content-Length invalido", 400;
            C.BodyLength = L;
            Seen = true;
        }
        if (C.BodyLength > Limits.MaxBodyBytes)
            return Why = "corpo da requisicao grande demais (limite " + std::to_string(Limits.MaxBodyBytes) +
                         " bytes)",
                   413;
        return 0;
    }

    // Answers without reading the rest: the answer is written, then what the
    // client still sends is read and dropped for a moment, so that closing
    // does not reset the connection before the client has read the answer.
    void Refuse(std::list<TConn>::iterator It, const THttpAnswer& Reply) {
        TConn& C = *It;
        C.Phase = TPhase::Draining;
        C.Out = Serialize(Reply, C.Req.Method == "HEAD");
        C.OutDone = 0;
        C.In.clear();
        C.In.shrink_to_fit();
        C.Deadline = TickMs() + CDrainMs;
        Drain(It, POLLOUT);
    }

    void Drain(std::list<TConn>::iterator It, short Events) {
        TConn& C = *It;
        while ((Events & POLLOUT) && C.OutDone < C.Out.size()) {
            const ssize_t N =
                send(C.Fd, C.Out.data() + C.OutDone, C.Out.size() - C.OutDone, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (N < 0 && errno == EINTR) continue;
            if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (N <= 0) {
                Close(It);
                return;
            }
            C.OutDone += static_cast<size_t>(N);
        }
        if (C.OutDone >= C.Out.size() && !C.WriteShut) {
            shutdown(C.Fd, SHUT_WR);
            C.WriteShut = true;
        }
        char Buf[CReadChunk];
        for (;;) {
            const ssize_t N = recv(C.Fd, Buf, sizeof Buf, MSG_DONTWAIT);
            if (N < 0 && errno == EINTR) continue;
            if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (N <= 0 || (C.Drained += static_cast<size_t>(N)) > CDrainBytes) {
                Close(It);
                return;
            }
        }
    }

    // A complete request goes to a handler thread (or waits in line for one).
    void HandOn(std::list<TConn>::iterator It) {
        TConn& C = *It;
        C.In.resize(C.BodyLength);
        C.Req.Body = std::move(C.In);
        {
            std::unique_lock<std::mutex> L(M);
            if (Queue.size() >= Limits.MaxQueued) {
                L.unlock();
                C.In.clear();
                Refuse(It, Error(503, "servidor ocupado"));
                return;
            }
            Queue.push_back({C.Fd, std::move(C.Req)});
            JoinFinished(L);
            if (Threads.size() - Finished.size() < Limits.MaxHandlers &&
                Answering + Queue.size() > Threads.size())
                StartHandlerLocked();
        }
        Conns.erase(It); // the socket now belongs to the queue
    }

    // ---- handler threads

    void StartHandlerLocked() {
        auto It = Threads.emplace(Threads.end());
        try {
            *It = std::thread([this, It] { HandlerLoop(It); });
        } catch (const std::system_error&) {
            // No thread to be had now: the request waits for a running handler.
            Threads.erase(It);
        }
    }

    void HandlerLoop(std::list<std::thread>::iterator Self) {
        std::unique_lock<std::mutex> L(M);
        while (!Queue.empty() && !Stopping.load()) {
            TQueued Item = std::move(Queue.front());
            Queue.pop_front();
            ++Answering;
            L.unlock();
            Answer(Item);
            L.lock();
            --Answering;
        }
        Finished.push_back(Self);
        Done.notify_all();
    }

    void Answer(TQueued& Item) {
        const int Fd = Item.Fd;
        fcntl(Fd, F_SETFL, fcntl(Fd, F_GETFL) & ~O_NONBLOCK);
        timeval Tv{Limits.WriteTimeoutMs / 1000, (Limits.WriteTimeoutMs % 1000) * 1000};
        setsockopt(Fd, SOL_SOCKET, SO_SNDTIMEO, &Tv, sizeof Tv);
        THttpAnswer Reply;
        try {
            Reply = Handler(Item.Req);
        } catch (...) {
            Reply = Error(500, "erro interno");
        }
        ApplyRange(Item.Req, Reply, Limits.MaxRanges);
        SendAll(Fd, Serialize(Reply, Item.Req.Method == "HEAD"));
        shutdown(Fd, SHUT_WR);
        close(Fd);
    }

    void JoinFinished(std::unique_lock<std::mutex>& L) {
        while (!Finished.empty()) {
            auto It = Finished.front();
            Finished.pop_front();
            std::thread T = std::move(*It);
            Threads.erase(It);
            L.unlock();
            T.join();
            L.lock();
        }
    }

    void StopHandlers() {
        std::unique_lock<std::mutex> L(M);
        // Requests still in line are dropped; the ones being answered finish.
        for (TQueued& Q : Queue)
            close(Q.Fd);
        Queue.clear();
        Done.wait(L, [&] {
            JoinFinished(L);
            return Threads.empty();
        });
    }
};

THttpListener::THttpListener(THttpLimits Limits, THeadCheck Check, THandler Handler, TErrorReply Error)
    : F(std::make_unique<TImpl>()) {
    F->Limits = Limits;
    F->Check = std::move(Check);
    F->Handler = std::move(Handler);
    F->Error = std::move(Error);
    F->WakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

THttpListener::~THttpListener() {
    Stop();
}

bool THttpListener::Bind(const std::string& Address, int Port, std::string& Err) {
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(static_cast<uint16_t>(Port));
    if (Port < 0 || Port > 65535 || inet_pton(AF_INET, Address.c_str(), &A.sin_addr) != 1) {
        Err = "endereco invalido: " + Address + ":" + std::to_string(Port);
        return false;
    }
    const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (Fd < 0) {
        Err = std::strerror(errno);
        return false;
    }
    int One = 1;
    setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
    if (bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || listen(Fd, 512) != 0) {
        Err = std::strerror(errno);
        close(Fd);
        return false;
    }
    socklen_t Len = sizeof A;
    getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &Len);
    F->ListenFd = Fd;
    F->BoundPort.store(ntohs(A.sin_port));
    return true;
}

int THttpListener::Port() const {
    return F->BoundPort.load();
}

void THttpListener::Run() {
    if (F->ListenFd < 0 || F->WakeFd < 0) return;
    {
        std::lock_guard<std::mutex> L(F->M);
        if (F->Stopping.load()) return;
        F->Running.store(true);
    }
    F->Run();
    std::lock_guard<std::mutex> L(F->M);
    F->Running.store(false);
    F->Done.notify_all();
}

void THttpListener::Stop() {
    {
        std::unique_lock<std::mutex> L(F->M);
        F->Stopping.store(true);
        F->Wake();
        // The loop hands requests on while it runs: wait until it is out.
        F->Done.wait(L, [&] { return !F->Running.load(); });
    }
    F->StopHandlers();
}

size_t THttpListener::Connections() const {
    std::lock_guard<std::mutex> L(F->M);
    return F->Waiting.load() + F->Queue.size() + F->Answering;
}

size_t THttpListener::HandlerThreads() const {
    std::lock_guard<std::mutex> L(F->M);
    return F->Threads.size() - F->Finished.size();
}
