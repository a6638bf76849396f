// Control server frame: listening, the connection threads, the request
// dispatch with its access checks, the UI log ring and the dialog hand-off.
#include "server/uwebserver.h"

#include "base/umessages.h"

#include "engine/ustreamer.h"
#include "platform/uprocess.h"
#include "server/uslots.h"

#include "base/utext.h"
#include "platform/uclock.h"
#include "platform/upaths.h"

#include "platform/uhttpserver.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

namespace {

// Walks every byte of A whatever the contents, so the time depends only on A's length. On a length
// mismatch, A is compared with itself and Diff starts at 1, so the result is false.
bool ConstantTimeEquals(const std::string& A, const std::string& B) {
    unsigned char Diff = A.size() == B.size() ? 0 : 1;
    const std::string& Ref = A.size() == B.size() ? B : A;
    for (size_t I = 0; I < A.size(); ++I)
        Diff |= static_cast<unsigned char>(A[I] ^ Ref[I]);
    return Diff == 0;
}

// Value of one cookie in a Cookie header, empty when absent.
std::string CookieValue(const std::string& Header, const std::string& Name) {
    // Splits at ";", drops each item's leading spaces and returns the value after the first
    // "Name=". With "a=1; tok_8080=xyz", the name tok_8080 gives xyz. A longer name such as
    // tok_80801 does not match, because "=" must follow the name.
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

} // namespace

std::string ErrorDocument(const std::string& Error) {
    // Gives ok false and the error text, plus the message code that MsgCode adds for that text.
    return TJsonObject().Bool("ok", false).Str("error", Error).MsgCode("error", Error).Text();
}

// ---- Addresses and tokens ---------------------------------------------------

bool IsLoopbackAddress(const std::string& Address) {
    // localhost matches in any letter case. Any IPv4 address whose first byte is 127 counts, such
    // as 127.0.0.2. For IPv6 only ::1 counts, and the bracketed form "[::1]" fails inet_pton.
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
        // The NUL check is needed because strchr finds the terminator for a zero byte, which would
        // otherwise pass.
        if (!Ok || C == 0) return false;
    }
    return true;
}

namespace {

// 32 characters of letters and digits: about 190 bits.
std::string RandomSecret() {
    // 32 characters from 62 give about 32 × 5.95 ≈ 190 bits.
    static const char CChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device Rd;
    std::string S;
    while (S.size() < 32) {
        const unsigned V = Rd();
        // 62 * 69273666 < 2^32: values beyond are dropped, so every character is as likely.
        if (V >= 62u * 69273666u) continue;
        S += CChars[V % 62];
    }
    return S;
}

std::string CheckedSecret(const std::string& Secret, const std::string& From, std::string& Err) {
    // The character set is checked before the length; on failure the result is empty and Err names
    // the source in From.
    if (!IsValidAccessToken(Secret)) {
        Err = From + ": o token de acesso so pode ter letras, digitos e - . _ ~ + / =";
        return {};
    }
    if (Secret.size() < CMinTokenLength) {
        Err = From + ": token de acesso curto demais (minimo " + std::to_string(CMinTokenLength) +
              " caracteres)";
        return {};
    }
    return Secret;
}

} // namespace

std::string StationSecret(std::string& Err) {
    Err.clear();
    // A set environment variable wins over the file, but an empty one is ignored and the file is
    // used.
    if (const char* Env = std::getenv("RIDIZIDAZE_TOKEN"); Env && *Env)
        return CheckedSecret(Env, "RIDIZIDAZE_TOKEN", Err);
    const std::string Path = DataFolder() + CSecretFileName;
    std::string Text;
    bool NotRegular = false;
    if (!ReadFileText(Path, Text, &NotRegular)) {
        // Something at the path that could not be read as a regular file is an error. A new secret
        // is made only when nothing is there.
        if (NotRegular || FileExists(Path) || DirectoryExists(Path)) {
            Err = Path + ": " + CNotAFile;
            return {};
        }
        // The first start: a random secret, readable by this account only.
        const std::string Made = RandomSecret();
        // ReplaceFileText returns an errno value; on failure no secret is returned, so the server
        // cannot start with one it failed to keep.
        if (const int E = ReplaceFileText(Path, Made + "\n", 0600)) {
            Err = "nao foi possivel gravar " + Path + ": " + std::strerror(E);
            return {};
        }
        return Made;
    }
    // Only the first line, trimmed, is the secret: "abc \nxyz" gives "abc".
    const std::string Secret = TrimText(Text.substr(0, Text.find_first_of("\r\n")));
    std::string Checked = CheckedSecret(Secret, Path, Err);
    // A file others could read is made owner-only again.
    if (!Checked.empty() && !IsOwnerOnlyFile(Path)) ReplaceFileText(Path, Text, 0600);
    return Checked;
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

const TRequestBody& TWebRequest::Json() const {
    // Parsed on first use and kept behind a shared pointer. JsonError and the route handler
    // therefore see the same result, and copies made after parsing share it.
    if (!FParsed) {
        auto P = std::make_shared<TParsedBody>();
        P->Json.Parse(Body, P->Error);
        FParsed = std::move(P);
    }
    return FParsed->Json;
}

const std::string& TWebRequest::JsonError() const {
    // Called only for its side effect of parsing the body.
    Json();
    return FParsed->Error;
}

void TWebResponse::SetHeader(const std::string& Name, const std::string& Value) {
    // Replaces the first header whose name matches without letter case, so each header appears
    // once; otherwise the header is appended.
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
    // Port 0 is allowed and means any free port, which ListenThread reads back after binding.
    if (APort < 0 || APort > 65535) throw std::invalid_argument("porta invalida: " + std::to_string(APort));
    // An empty configured token means the station secret. Its error is kept and reported when
    // listening starts, not thrown here.
    if (FListen.Token.empty()) FListen.Token = StationSecret(FSecretError);
    FCartFile = DataFolder() + "ridizidaze-cartwall.json";
    FEffectsFile = DataFolder() + "ridizidaze-effects.json";
    // The time schedule counts from the server's creation.
    FJingles.LastAutoTick = TickMs();
    const std::string Exe = ExeFolder();
    // Uses the ui folder beside the executable when it exists, else the one a level up.
    SetFolders(DirectoryExists(Exe + "ui") ? Exe + "ui" : Exe + "../ui", Exe);

    BuildRoutes();
    // The engine's log and status events go to the UI log ring. Whoever frees
    // this server clears them first (the engine outlives it).
    if (FEngine) {
        // The callbacks capture this, so they must be cleared before the server is freed.
        FEngine->OnLog = [this](TStreamEngine*, const std::string& Msg) { OnEngineLog(Msg); };
        FEngine->OnStatus = [this](TStreamEngine*, TStreamStatus Status, const std::string& Detail) {
            OnEngineStatus(Status, Detail);
        };
    }
}

TRuviaHttpServer::~TRuviaHttpServer() {
    // Stop ends the listener and waits for the requests; only then are the cue and effect
    // processes ended.
    Stop();
    StopCue();
    KillEffectProcs();
}

void TRuviaHttpServer::Start() {
    // FStartStopLock serialises Start and Stop, and a Start while active does nothing.
    std::lock_guard<std::mutex> SL(FStartStopLock);
    if (FActive) return;
    {
        std::lock_guard<std::recursive_mutex> L(FLock);
        FStartError.clear();
    }
    // Stop closes the UI gate, so it is reopened here. A new stop source is needed because a
    // source that has had a stop requested stays stopped.
    FUiGate.Open();
    FRequestStop = std::stop_source();
    FListening = false;
    // Three callbacks go in. The first checks access, and an answer from it ends the request while
    // nullopt passes it on to HttpEntry. The third builds the JSON error for a failure given as a
    // status and a reason.
    FServer = std::make_unique<THttpListener>(
        THttpLimits{},
        [this](const THttpServerRequest& Req) -> std::optional<THttpAnswer> {
            THttpAnswer Reply;
            if (RefuseEarly(Req, Reply)) return Reply;
            return std::nullopt;
        },
        [this](const THttpServerRequest& Req) { return HttpEntry(Req); },
        [](int Status, const std::string& Reason) {
            THttpAnswer Reply;
            Reply.Status = Status;
            Reply.Headers.emplace_back("Content-Type", CJsonPlain);
            Reply.Body = ErrorDocument(Reason);
            return Reply;
        });
    // Logged before the thread starts, so that a failure to bind comes after it.
    if (FPort != 0) AppendLog("UI web em http://127.0.0.1:" + std::to_string(FPort) + "/");
    // Start returns before binding; a bind or token failure appears later through StartError and
    // the log.
    FThread = std::jthread([this](std::stop_token Stop) { ListenThread(Stop); });
    FReaper = std::jthread([this](std::stop_token Stop) { ReaperThread(Stop); });
    FActive = true;
    OfferEffectFiles(EffectsLoad());
}

void TRuviaHttpServer::ListenThread(std::stop_token Stop) {
    try {
        // The token is checked in order: the secret's own error, then an empty token, then one
        // shorter than CMinTokenLength. Binding happens only after all three pass.
        if (!FSecretError.empty()) {
            NoteStartError("EAccessError: " + FSecretError);
        } else if (FListen.Token.empty()) {
            NoteStartError("EAccessError: escutar em " + FListen.Address + " exige um token de acesso");
        } else if (!FListen.Token.empty() && FListen.Token.size() < CMinTokenLength) {
            NoteStartError("EAccessError: token de acesso curto demais (minimo " +
                           std::to_string(CMinTokenLength) + " caracteres)");
        } else if (!Stop.stop_requested()) {
            std::string Err;
            const bool AnyPort = FPort == 0;
            if (!FServer->Bind(FListen.Address, FPort, Err)) {
                NoteStartError("ESocketError: " + Err);
            } else {
                // The real port is read back, which matters when 0 asked for any port; the host
                // and origin checks compare against FPort.
                FPort = FServer->Port();
                if (AnyPort) AppendLog("UI web em http://127.0.0.1:" + std::to_string(FPort) + "/");
                FListening = true;
                // Blocks until the listener is stopped.
                FServer->Run();
            }
        }
    } catch (const std::exception& E) {
        NoteStartError(std::string("std::exception: ") + E.what());
    } catch (...) {
        NoteStartError("erro desconhecido no servidor HTTP");
    }
    // Cleared on every way out: refusal, bind failure, exception or stop.
    FListening = false;
}

void TRuviaHttpServer::Stop() {
    std::lock_guard<std::mutex> SL(FStartStopLock);
    if (!FActive) return;
    // Release requests waiting for the UI thread: it may never get to them now,
    // and end the long waits of the others.
    FUiGate.Close();
    // The stop source is signalled before the listener stops, so long waits inside requests end
    // and the listener's wait for them can finish.
    FRequestStop.request_stop();
    if (FThread.joinable()) {
        FThread.request_stop();
        FServer->Stop(); // ends the loop (also one not yet started) and waits for the requests
        FThread.join();
    }
    // Freed only after the listener thread has joined, because that thread uses FServer.
    FServer.reset();
    if (FReaper.joinable()) {
        FReaper.request_stop();
        FReaper.join();
    }
    FActive = false;
}

std::string TRuviaHttpServer::StartError() const {
    std::lock_guard<std::recursive_mutex> L(FLock);
    return FStartError;
}

void TRuviaHttpServer::NoteStartError(const std::string& Msg) {
    // The line first: whoever finds the error set finds its line in the log.
    AppendLog("HTTP bind falhou: " + Msg);
    std::lock_guard<std::recursive_mutex> L(FLock);
    FStartError = Msg;
}

// ---- UI log ring --------------------------------------------------------------

void TRuviaHttpServer::AppendLog(const std::string& Msg) const {
    // Lines are stamped with local time as HH:MM:SS. The ring holds at most CLogCapacity lines and
    // drops the oldest first.
    std::string Line = "[" + LocalTimeText("%H:%M:%S") + "]  " + Msg;
    std::lock_guard<std::mutex> L(FLogLock);
    FLog.push_back(std::move(Line));
    while (FLog.size() > CLogCapacity)
        FLog.pop_front();
}

std::vector<std::string> TRuviaHttpServer::LogLines() const {
    std::lock_guard<std::mutex> L(FLogLock);
    // Returns a copy taken under the lock, so callers read it without holding FLogLock.
    return {FLog.begin(), FLog.end()};
}

bool LooksLikeFault(const std::string& Msg) {
    // Matches lowercased substrings, so a stem covers its forms: "fail" matches "Failed", and
    // "erro" also matches "error".
    const std::string Low = LowerText(Msg);
    for (const char* W : {"erro", "falh", "fail", "unable", "invalid", "recusad", "refused", "denied",
                          "cannot", "could not", "not found", "timed out", "timeout"})
        if (Low.find(W) != std::string::npos) return true;
    return false;
}

void TRuviaHttpServer::OnEngineLog(const std::string& Msg) {
    // The operator's log holds the station's events and every fault; FFmpeg's
    // banner, stream details and progress stay in the engine's log file, which
    // has every line already.
    if (!MessageCodeOf(Msg).Code.empty() || LooksLikeFault(Msg)) AppendLog(Msg);
}

void TRuviaHttpServer::OnEngineStatus(TStreamStatus Status, const std::string& Detail) {
    switch (Status) {
    case ssLive:
        AppendLog("Status: AO VIVO — " + Detail);
        break;
    case ssError:
        AppendLog("Status: ERRO — " + Detail);
        break;
    case ssConnecting:
        AppendLog("Status: conectando — " + Detail);
        break;
    case ssIdle:
        AppendLog("Status: desconectado");
        break;
    // Any other status is not logged.
    default:
        break;
    }
}

// ---- Dialog hand-off ----------------------------------------------------------

void TRuviaHttpServer::SyncPickFiles() {
    // The cancelled document comes first, so with no callback the answer is a cancelled pick.
    FPickResult = "{\"ok\":false,\"cancelled\":true,\"paths\":[]}";
    if (FOnPickFiles) FPickResult = FOnPickFiles();
}

void TRuviaHttpServer::SyncPickFolder() {
    FPickResult.clear();
    if (FOnPickFolder) FPickResult = FOnPickFolder();
}

std::string TRuviaHttpServer::RunOnUiThread(void (TRuviaHttpServer::*Method)(), const std::string& Fallback,
                                            std::string* Error) {
    // One dialog runs at a time, because FPickResult is shared by every pick.
    std::lock_guard<std::mutex> L(FPickLock);
    // Fallback is the answer unless the method runs and sets its own result.
    FPickResult = Fallback;
    std::string Err;
    // Err is captured by reference, which holds because RunAndWait waits for the task. Exceptions
    // thrown by the dialog come back as text instead of escaping on the UI thread.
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
    // Routes are tried in the order added, and the first one with the same path and method handles
    // the request.
    FRoutes.push_back(std::move(Route));
}

namespace {

// The request as the routes see it; the body is left to the caller.
TWebRequest WebRequestOf(const THttpServerRequest& Req) {
    TWebRequest R;
    R.Method = Req.Method;
    const size_t Q = Req.Target.find('?');
    // The path is the target before the first "?", undecoded.
    R.Path = Req.Target.substr(0, Q);
    if (Q != std::string::npos) {
        const std::string Query = Req.Target.substr(Q + 1);
        // P may equal the size so a trailing field is read. Empty fields are skipped, and a field
        // without "=" gets an empty value: "a=1&&b" gives a "1" and b "".
        for (size_t P = 0; P <= Query.size();) {
            size_t E = Query.find('&', P);
            if (E == std::string::npos) E = Query.size();
            const std::string Field = Query.substr(P, E - P);
            if (!Field.empty()) {
                const size_t Eq = Field.find('=');
                R.Query.emplace(PercentDecode(Field.substr(0, Eq), true),
                                Eq == std::string::npos ? std::string()
                                                        : PercentDecode(Field.substr(Eq + 1), true));
            }
            P = E + 1;
        }
    }
    for (const auto& H : Req.Headers)
        R.Headers.emplace(H.first, H.second);
    return R;
}

THttpAnswer ReplyOf(const TWebResponse& A) {
    THttpAnswer Reply;
    Reply.Status = A.Status;
    Reply.Headers = A.Headers;
    // The content type is appended after the response's own headers.
    if (!A.ContentType.empty()) Reply.Headers.emplace_back("Content-Type", A.ContentType);
    Reply.Body = A.Body;
    return Reply;
}

// The raw value of a query field of Target, percent-decoded but with "+"
// kept (an access token may hold "+", "/" and "="); empty when absent.
std::string RawQueryValue(const std::string& Target, const std::string& Name) {
    // Percent-decodes without turning "+" into a space: "token=ab+c%2F" gives "ab+c/". The first
    // field with the name wins.
    const size_t Q = Target.find('?');
    if (Q == std::string::npos) return {};
    const std::string Query = Target.substr(Q + 1);
    for (size_t P = 0; P <= Query.size();) {
        size_t E = Query.find('&', P);
        if (E == std::string::npos) E = Query.size();
        const std::string Field = Query.substr(P, E - P);
        if (Field.compare(0, Name.size() + 1, Name + "=") == 0)
            return PercentDecode(Field.substr(Name.size() + 1), false);
        P = E + 1;
    }
    return {};
}

} // namespace

THttpAnswer TRuviaHttpServer::HttpEntry(const THttpServerRequest& Req) {
    TWebRequest R = WebRequestOf(Req);
    // Only this path attaches the body; RefuseEarly builds the same request without it.
    R.Body = Req.Body;
    R.RawToken = RawQueryValue(Req.Target, "token");
    TWebResponse A;
    HandleRequest(R, A);
    return ReplyOf(A);
}

bool TRuviaHttpServer::RefuseEarly(const THttpServerRequest& Req, THttpAnswer& Reply) const {
    TWebRequest R = WebRequestOf(Req);
    // Runs the same access check as HandleRequest. On acceptance the response, with any
    // Set-Cookie, is dropped; HandleRequest checks again and keeps the cookie.
    R.RawToken = RawQueryValue(Req.Target, "token");
    TWebResponse A;
    const std::string Refusal = AccessRefusal(R, A);
    if (Refusal.empty()) return false;
    Refuse(Refusal, A);
    Reply = ReplyOf(A);
    return true;
}

std::vector<std::string> TRuviaHttpServer::OwnHostNames() const {
    // These names are always allowed on loopback, with or without the port.
    std::vector<std::string> Names = {"127.0.0.1", "localhost", "[::1]"};
    // Another loopback address listened on (127.0.0.2) is this machine too.
    const std::string Own = LowerText(FListen.Address);
    if (IsLoopbackAddress(Own) && Own != "localhost" && Own != "127.0.0.1") Names.push_back(Own);
    return Names;
}

// Returns an empty text when the request is allowed, else the reason. Three checks run in order:
// host (loopback only), token, then origin for methods that change something.
std::string TRuviaHttpServer::AccessRefusal(const TWebRequest& R, TWebResponse& AResponse) const {
    const std::string Port = std::to_string(FPort);
    // Beyond loopback the token alone says who may ask; on loopback the
    // address asked for must be this machine's too.
    const bool TokenMode = !IsLoopbackAddress(FListen.Address);
    // A missing Host header gives an empty text, which no own name matches on loopback.
    const std::string Host = LowerText(R.Header("host"));

    if (!TokenMode) {
        // Only names of this machine: a page elsewhere that renamed itself to
        // our address (DNS rebinding) still sends its own host name.
        bool Ok = false;
        for (const std::string& Name : OwnHostNames())
            if (Host == Name || Host == Name + ":" + Port) Ok = true;
        if (!Ok) return "acesso negado: host nao permitido";
    }

    {
        std::string Given;
        const std::string Auth = R.Header("authorization");
        // The "Bearer " prefix matches in any letter case, and the token is the rest as written.
        if (LowerText(Auth.substr(0, 7)) == "bearer ") Given = Auth.substr(7);
        // Browsers share cookies between the ports of one host: each station
        // (port) has a cookie of its own, so that two side by side both stay open.
        const std::string Cookie = std::string(CTokenCookie) + "_" + Port;
        if (Given.empty()) Given = CookieValue(R.Header("cookie"), Cookie);
        // Sources are tried in order: the Authorization header, the station's cookie, then the
        // query token, which counts for GET and HEAD only.
        if (Given.empty() && (R.Method == "GET" || R.Method == "HEAD")) {
            // The browser's way in: the address opened once with ?token=...
            Given = R.RawToken;
            // The cookie is set only when the query token matches. HttpOnly keeps it away from
            // page scripts, and SameSite=Strict keeps it off cross-site requests.
            if (!Given.empty() && ConstantTimeEquals(Given, FListen.Token))
                AResponse.SetHeader("Set-Cookie",
                                    Cookie + "=" + FListen.Token + "; Path=/; HttpOnly; SameSite=Strict");
        }
        // An empty stored token refuses everything, so an empty given token can never match it.
        if (FListen.Token.empty() || !ConstantTimeEquals(Given, FListen.Token))
            return "acesso negado: token ausente ou invalido";
    }

    // Requests that change something must come from our own pages.
    if (R.Method != "GET" && R.Method != "HEAD" && R.Method != "OPTIONS") {
        auto It = R.Headers.find("origin");
        // A request without an Origin header passes; only a present Origin that does not match is
        // refused.
        if (It != R.Headers.end()) {
            const std::string Origin = LowerText(It->second);
            bool Ok = false;
            if (TokenMode) {
                Ok = !Host.empty() && Origin == "http://" + Host;
            } else {
                for (const std::string& Name : OwnHostNames())
                    if (Origin == "http://" + Name + ":" + Port) Ok = true;
            }
            if (!Ok) return "acesso negado: origem nao permitida";
        }
    }
    return {};
}

void TRuviaHttpServer::Refuse(const std::string& Why, TWebResponse& AResponse) {
    // A refusal still carries the common headers and answers 403 with the JSON error.
    SetCommonHeaders(AResponse);
    AResponse.Status = 403;
    AResponse.ContentType = CJsonPlain;
    AResponse.Body = ErrorDocument(Why);
}

void TRuviaHttpServer::SetCommonHeaders(TWebResponse& AResponse) {
    // The UI is served from this same origin: no cross-origin grant.
    AResponse.SetHeader("Access-Control-Allow-Methods", "GET,POST,OPTIONS");
    AResponse.SetHeader("Access-Control-Allow-Headers", "Content-Type");
}

void TRuviaHttpServer::HandleRequest(const TWebRequest& ARequest, TWebResponse& AResponse) {
    try {
        // Set before the access check, so every answer, refusals included, carries them.
        SetCommonHeaders(AResponse);

        // Checked again after RefuseEarly; a Set-Cookie added by this check stays in the response.
        const std::string Refusal = AccessRefusal(ARequest, AResponse);
        if (!Refusal.empty()) {
            Refuse(Refusal, AResponse);
            return;
        }

        // Once access passes, OPTIONS gets an empty 204 for any path.
        if (ARequest.Method == "OPTIONS") {
            AResponse.Status = 204;
            AResponse.ContentType.clear();
            AResponse.Body.clear();
            return;
        }

        try {
            for (const TWebRoute& Route : FRoutes) {
                if (Route.Path != ARequest.Path || Route.Method != ARequest.Method) continue;
                // The status and the route's content type are preset; the handler may change both.
                AResponse.Status = 200;
                AResponse.ContentType = Route.ContentType;
                // A POST route gets 400 with the parse error when the body is not a JSON object; a
                // blank body passes as an empty object.
                if (Route.Method == "POST" && !ARequest.JsonError().empty()) {
                    AResponse.Status = 400;
                    AResponse.Body = ErrorDocument(ARequest.JsonError());
                    return;
                }
                Route.Handler(ARequest, AResponse);
                return;
            }
            // Requests that match no route fall through to the static files, and "" or "/" serves
            // index.html.
            ServeFile(ARequest.Path.empty() || ARequest.Path == "/" ? "index.html" : ARequest.Path,
                      AResponse);
        } catch (const std::exception& E) {
            // A standard exception gives 500 with its message. The outer catch turns anything else
            // into 500 with a fixed text.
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
