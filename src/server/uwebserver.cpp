// Control server frame: listening, the connection threads, the request
// dispatch with its access checks, the UI log ring and the dialog hand-off.
#include "server/uwebserver.h"

#include "engine/ustreamer.h"

#include "platform/uclock.h"
#include "platform/upaths.h"
#include "profile/utext.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <httplib.h>
#include <list>
#include <stdexcept>
#include <sys/socket.h>

namespace {

// Serves every accepted connection on a thread of its own; shutdown() waits
// for all of them.
class TConnectionThreads : public httplib::TaskQueue {
  public:
    ~TConnectionThreads() override { shutdown(); }

    void enqueue(std::function<void()> Fn) override {
        std::unique_lock<std::mutex> L(FLock);
        JoinFinished(L);
        auto Task = std::make_shared<std::function<void()>>(std::move(Fn));
        auto It = FThreads.emplace(FThreads.end());
        try {
            *It = std::thread([this, It, Task] {
                try {
                    (*Task)();
                } catch (...) {
                }
                std::lock_guard<std::mutex> G(FLock);
                FFinished.push_back(It);
                FDone.notify_all();
            });
        } catch (const std::system_error&) {
            // No thread to be had: serve it here (the task also closes the socket).
            FThreads.erase(It);
            L.unlock();
            try {
                (*Task)();
            } catch (...) {
            }
        }
    }

    void shutdown() override {
        std::unique_lock<std::mutex> L(FLock);
        FDone.wait(L, [&] {
            JoinFinished(L);
            return FThreads.empty();
        });
    }

  private:
    void JoinFinished(std::unique_lock<std::mutex>& L) {
        while (!FFinished.empty()) {
            auto It = FFinished.front();
            FFinished.pop_front();
            std::thread T = std::move(*It);
            FThreads.erase(It);
            L.unlock();
            T.join();
            L.lock();
        }
    }

    std::mutex FLock;
    std::condition_variable FDone;
    std::list<std::thread> FThreads;
    std::list<std::list<std::thread>::iterator> FFinished;
};

std::string Upper(std::string S) {
    for (char& C : S)
        if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 'a' + 'A');
    return S;
}

bool ConstantTimeEquals(const std::string& A, const std::string& B) {
    unsigned char Diff = A.size() == B.size() ? 0 : 1;
    const std::string& Ref = A.size() == B.size() ? B : A;
    for (size_t I = 0; I < A.size(); ++I)
        Diff |= static_cast<unsigned char>(A[I] ^ Ref[I]);
    return Diff == 0;
}

// Value of one cookie in a Cookie header, empty when absent.
std::string CookieValue(const std::string& Header, const std::string& Name) {
    size_t P = 0;
    while (P < Header.size()) {
        size_t End = Header.find(';', P);
        if (End == std::string::npos) End = Header.size();
        std::string Item = Header.substr(P, End - P);
        size_t B = Item.find_first_not_of(' ');
        if (B != std::string::npos) Item.erase(0, B);
        if (Item.compare(0, Name.size() + 1, Name + "=") == 0) return Item.substr(Name.size() + 1);
        P = End + 1;
    }
    return {};
}

std::string ErrorDocument(const std::string& Msg) {
    return "{\"ok\":false,\"error\":\"" + JsonEscape(Msg) + "\"}";
}

} // namespace

// ---- Addresses and tokens ---------------------------------------------------

bool IsLoopbackAddress(const std::string& Address) {
    if (LowerText(Address) == "localhost") return true;
    in_addr A4{};
    if (inet_pton(AF_INET, Address.c_str(), &A4) == 1) return (ntohl(A4.s_addr) >> 24) == 127;
    in6_addr A6{};
    if (inet_pton(AF_INET6, Address.c_str(), &A6) == 1) return IN6_IS_ADDR_LOOPBACK(&A6);
    return false;
}

bool IsValidAccessToken(const std::string& Token) {
    if (Token.empty()) return false;
    for (unsigned char C : Token) {
        bool Ok = (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') ||
                  std::strchr("-._~+/=", C) != nullptr;
        if (!Ok || C == 0) return false;
    }
    return true;
}

// ---- Requests and answers ---------------------------------------------------

std::string TWebRequest::QueryValue(const std::string& Name, const std::string& Default) const {
    auto It = Query.find(Name);
    return It == Query.end() ? Default : It->second;
}

std::string TWebRequest::Header(const std::string& Name) const {
    auto It = Headers.find(Name);
    return It == Headers.end() ? std::string() : It->second;
}

void TWebResponse::SetHeader(const std::string& Name, const std::string& Value) {
    for (auto& H : Headers)
        if (SameText(H.first, Name)) {
            H.second = Value;
            return;
        }
    Headers.emplace_back(Name, Value);
}

// ---- Life cycle ---------------------------------------------------------------

TRuviaHttpServer::TRuviaHttpServer(TStreamConfig* AConfig, TStreamEngine* AEngine, TPlaylist* APlaylist,
                                   TAudioPlayer* APlayer, TMusicLibrary* ALibrary, int32_t APort,
                                   TListenOptions AListen)
    : FConfig(AConfig), FEngine(AEngine), FPlaylist(APlaylist), FPlayer(APlayer), FLibrary(ALibrary),
      FPort(APort), FListen(std::move(AListen)) {
    if (APort < 0 || APort > 65535) throw std::invalid_argument("porta invalida: " + std::to_string(APort));
    FCartFile = DataFolder() + "ridizidaze-cartwall.json";
    FEffectsFile = DataFolder() + "ridizidaze-effects.json";
    const std::string Exe = ExeFolder();
    SetFolders(DirectoryExists(Exe + "ui") ? Exe + "ui" : Exe + "../ui", Exe);

    FServer = std::make_unique<httplib::Server>();
    FServer->new_task_queue = [] { return new TConnectionThreads(); };
    // SO_REUSEADDR only: with SO_REUSEPORT a second program could bind the same
    // port and the kernel would split the connections between the two.
    FServer->set_socket_options([this](int Sock) {
        int Yes = 1;
        setsockopt(Sock, SOL_SOCKET, SO_REUSEADDR, &Yes, sizeof Yes);
        fcntl(Sock, F_SETFD, FD_CLOEXEC);
        FListenSocket = Sock;
    });
    // One request per connection; a connection that sends nothing is dropped
    // after a second, so that stopping never waits long for an idle client.
    FServer->set_keep_alive_max_count(1);
    FServer->set_keep_alive_timeout(1);
    auto Entry = [this](const httplib::Request& Req, httplib::Response& Res) { HttpEntry(Req, Res); };
    const char* Any = "[\\s\\S]*";
    FServer->Get(Any, Entry);
    FServer->Post(Any, Entry);
    FServer->Put(Any, Entry);
    FServer->Delete(Any, Entry);
    FServer->Patch(Any, Entry);
    FServer->Options(Any, Entry);

    BuildRoutes();
    // The engine's log and status events go to the UI log ring. Whoever frees
    // this server clears them first (the engine outlives it).
    if (FEngine) {
        FEngine->OnLog = [this](TStreamEngine*, const std::string& Msg) { OnEngineLog(Msg); };
        FEngine->OnStatus = [this](TStreamEngine*, TStreamStatus Status, const std::string& Detail) {
            OnEngineStatus(Status, Detail);
        };
    }
}

TRuviaHttpServer::~TRuviaHttpServer() {
    Stop();
}

void TRuviaHttpServer::Start() {
    std::lock_guard<std::mutex> SL(FStartStopLock);
    if (FActive) return;
    {
        std::lock_guard<std::recursive_mutex> L(FLock);
        FStartError.clear();
    }
    FUiGate.Open();
    FRequestStop = std::stop_source();
    FListening = false;
    // Logged before the listening thread starts, so that a bind failure
    // always follows it in the log.
    AppendLog("UI web em http://127.0.0.1:" + std::to_string(FPort) + "/");
    FLoopRunning = true;
    FThread = std::jthread([this](std::stop_token Stop) { ListenThread(Stop); });
    FActive = true;
}

void TRuviaHttpServer::ListenThread(std::stop_token Stop) {
    try {
        if (!IsLoopbackAddress(FListen.Address) && FListen.Token.empty()) {
            NoteStartError("EAccessError: escutar em " + FListen.Address + " exige um token de acesso");
        } else if (!Stop.stop_requested()) {
            errno = 0;
            if (!FServer->bind_to_port(FListen.Address, FPort)) {
                int E = errno;
                NoteStartError(std::string("ESocketError: ") +
                               (E != 0 ? std::strerror(E) : "nao foi possivel abrir a porta"));
            } else {
                // The library's backlog of 5 drops connections when a browser
                // opens several at once (the client then retries only after a
                // second); a listening socket takes a new backlog.
                listen(FListenSocket, 64);
                // Once bound, always enter the loop: Stop closes the socket only
                // while the loop runs.
                FListening = true;
                FServer->listen_after_bind();
            }
        }
    } catch (const std::exception& E) {
        NoteStartError(std::string("std::exception: ") + E.what());
    } catch (...) {
        NoteStartError("erro desconhecido no servidor HTTP");
    }
    FListening = false;
    FLoopRunning = false;
}

void TRuviaHttpServer::Stop() {
    std::lock_guard<std::mutex> SL(FStartStopLock);
    if (!FActive) return;
    // Release requests waiting for the UI thread: it may never get to them now,
    // and end the long waits of the others.
    FUiGate.Close();
    FRequestStop.request_stop();
    if (FThread.joinable()) {
        FThread.request_stop();
        // stop() only acts on a running loop, and the loop may not have
        // started yet: repeat until the thread is through.
        while (FLoopRunning) {
            FServer->stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        FThread.join();
    }
    FActive = false;
}

std::string TRuviaHttpServer::StartError() const {
    std::lock_guard<std::recursive_mutex> L(FLock);
    return FStartError;
}

void TRuviaHttpServer::NoteStartError(const std::string& Msg) {
    {
        std::lock_guard<std::recursive_mutex> L(FLock);
        FStartError = Msg;
    }
    AppendLog("HTTP bind falhou: " + Msg);
}

// ---- UI log ring --------------------------------------------------------------

void TRuviaHttpServer::AppendLog(const std::string& Msg) {
    std::string Line = "[" + LocalTimeText("%H:%M:%S") + "]  " + Msg;
    std::lock_guard<std::mutex> L(FLogLock);
    FLog.push_back(std::move(Line));
    while (FLog.size() > CLogCapacity)
        FLog.pop_front();
}

std::vector<std::string> TRuviaHttpServer::LogLines() const {
    std::lock_guard<std::mutex> L(FLogLock);
    return {FLog.begin(), FLog.end()};
}

void TRuviaHttpServer::OnEngineLog(const std::string& Msg) {
    AppendLog(Msg);
}

void TRuviaHttpServer::OnEngineStatus(TStreamStatus Status, const std::string& Detail) {
    // Ordinals of the engine's status: idle 0, connecting 1, live 2, error 3, stopping 4.
    switch (static_cast<int32_t>(Status)) {
    case 2:
        AppendLog("Status: AO VIVO — " + Detail);
        break;
    case 3:
        AppendLog("Status: ERRO — " + Detail);
        break;
    case 1:
        AppendLog("Status: conectando — " + Detail);
        break;
    case 0:
        AppendLog("Status: desconectado");
        break;
    default:
        break;
    }
}

// ---- Dialog hand-off ----------------------------------------------------------

void TRuviaHttpServer::SyncPickFiles() {
    FPickResult = "{\"ok\":false,\"cancelled\":true,\"paths\":[]}";
    if (FOnPickFiles) FPickResult = FOnPickFiles();
}

void TRuviaHttpServer::SyncPickFolder() {
    FPickResult.clear();
    if (FOnPickFolder) FPickResult = FOnPickFolder();
}

std::string TRuviaHttpServer::RunOnUiThread(void (TRuviaHttpServer::*Method)(), const std::string& Fallback,
                                            std::string* Error) {
    std::lock_guard<std::mutex> L(FPickLock);
    FPickResult = Fallback;
    std::string Err;
    FUiGate.RunAndWait([this, Method, &Err] {
        try {
            (this->*Method)();
        } catch (const std::exception& E) {
            Err = E.what();
        } catch (...) {
            Err = "erro desconhecido no dialogo";
        }
    });
    if (Error) *Error = Err;
    return FPickResult;
}

std::string TRuviaHttpServer::RunPickFiles(const std::string& Fallback, std::string* Error) {
    return RunOnUiThread(&TRuviaHttpServer::SyncPickFiles, Fallback, Error);
}

std::string TRuviaHttpServer::RunPickFolder(const std::string& Fallback, std::string* Error) {
    return RunOnUiThread(&TRuviaHttpServer::SyncPickFolder, Fallback, Error);
}

// ---- Dispatch -------------------------------------------------------------------

void TRuviaHttpServer::AddRoute(TWebRoute Route) {
    FRoutes.push_back(std::move(Route));
}

void TRuviaHttpServer::HttpEntry(const httplib::Request& Req, httplib::Response& Res) {
    TWebRequest R;
    R.Method = Upper(Req.method);
    R.Path = Req.target.substr(0, Req.target.find('?'));
    R.Query.insert(Req.params.begin(), Req.params.end());
    for (const auto& H : Req.headers)
        R.Headers.emplace(LowerText(H.first), H.second);
    R.Body = Req.body;

    TWebResponse A;
    HandleRequest(R, A);

    Res.status = A.Status;
    for (const auto& H : A.Headers)
        Res.set_header(H.first, H.second);
    if (!A.Body.empty() || !A.ContentType.empty()) Res.set_content(A.Body, A.ContentType);
}

std::string TRuviaHttpServer::AccessRefusal(const TWebRequest& R, TWebResponse& AResponse) const {
    const std::string Port = std::to_string(FPort);
    const bool TokenMode = !FListen.Token.empty();
    const std::string Host = LowerText(R.Header("host"));

    if (TokenMode) {
        std::string Given;
        const std::string Auth = R.Header("authorization");
        if (LowerText(Auth.substr(0, 7)) == "bearer ") Given = Auth.substr(7);
        if (Given.empty()) Given = CookieValue(R.Header("cookie"), CTokenCookie);
        if (Given.empty() && (R.Method == "GET" || R.Method == "HEAD")) {
            // The browser's way in: the address opened once with ?token=...
            Given = R.QueryValue("token");
            if (!Given.empty() && ConstantTimeEquals(Given, FListen.Token))
                AResponse.SetHeader("Set-Cookie", std::string(CTokenCookie) + "=" + FListen.Token +
                                                      "; Path=/; HttpOnly; SameSite=Strict");
        }
        if (!ConstantTimeEquals(Given, FListen.Token)) return "acesso negado: token ausente ou invalido";
    } else {
        // Only names of this machine: a page elsewhere that renamed itself to
        // our address (DNS rebinding) still sends its own host name.
        bool Ok = false;
        for (const char* Name : {"127.0.0.1", "localhost", "[::1]"})
            if (Host == Name || Host == std::string(Name) + ":" + Port) Ok = true;
        if (!Ok) return "acesso negado: host nao permitido";
    }

    // Requests that change something must come from our own pages.
    if (R.Method != "GET" && R.Method != "HEAD" && R.Method != "OPTIONS") {
        auto It = R.Headers.find("origin");
        if (It != R.Headers.end()) {
            const std::string Origin = LowerText(It->second);
            bool Ok = false;
            if (TokenMode) {
                Ok = !Host.empty() && Origin == "http://" + Host;
            } else {
                for (const char* Name : {"127.0.0.1", "localhost", "[::1]"})
                    if (Origin == std::string("http://") + Name + ":" + Port) Ok = true;
            }
            if (!Ok) return "acesso negado: origem nao permitida";
        }
    }
    return {};
}

void TRuviaHttpServer::HandleRequest(const TWebRequest& ARequest, TWebResponse& AResponse) {
    try {
        // The UI is served from this same origin: no cross-origin grant.
        AResponse.SetHeader("Access-Control-Allow-Methods", "GET,POST,OPTIONS");
        AResponse.SetHeader("Access-Control-Allow-Headers", "Content-Type");

        const std::string Refusal = AccessRefusal(ARequest, AResponse);
        if (!Refusal.empty()) {
            AResponse.Status = 403;
            AResponse.ContentType = CJsonPlain;
            AResponse.Body = ErrorDocument(Refusal);
            return;
        }

        if (ARequest.Method == "OPTIONS") {
            AResponse.Status = 204;
            AResponse.ContentType.clear();
            AResponse.Body.clear();
            return;
        }

        try {
            for (const TWebRoute& Route : FRoutes) {
                if (Route.Path != ARequest.Path || Route.Method != ARequest.Method) continue;
                AResponse.Status = 200;
                AResponse.ContentType = Route.ContentType;
                Route.Handler(ARequest, AResponse);
                return;
            }
            ServeFile(ARequest.Path.empty() || ARequest.Path == "/" ? "index.html" : ARequest.Path,
                      AResponse);
        } catch (const std::exception& E) {
            AResponse.Status = 500;
            AResponse.ContentType = CJsonPlain;
            AResponse.Body = ErrorDocument(E.what());
        }
    } catch (...) {
        AResponse.Status = 500;
        AResponse.ContentType = CJsonPlain;
        AResponse.Body = ErrorDocument("erro interno");
    }
}
