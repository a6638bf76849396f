/*
 * Runs an httplib server on a loopback port for client tests and records every request. The
 * constructor binds, starts listening on a background thread and waits until the server runs. Each
 * GET or POST goes through Handle, which records it and calls the current answer function.
 * SetAnswer may swap that function while requests arrive. The destructor stops the server and
 * joins the thread.
 */
#include "support/fakehttp.h"

#include <chrono>
#include <stdexcept>

namespace {

// Decodes standard base64 and stops at the first character outside the alphabet, so padding '='
// ends decoding. Bits counts the buffered bits beyond one byte: it starts at -8, is -2 after one
// character and 4 after two. At that point the top 8 of the 12 buffered bits are emitted.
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

} // namespace

std::string TSeenRequest::Header(const std::string& Name) const {
    auto It = Headers.find(Name);
    return It == Headers.end() ? std::string() : It->second;
}

std::string TSeenRequest::Param(const std::string& Name) const {
    auto It = Params.find(Name);
    return It == Params.end() ? std::string() : It->second;
}

std::string TSeenRequest::BasicCredentials() const {
    const std::string Auth = Header("Authorization");
    // Only a header that starts exactly with "Basic " is decoded. A Bearer header, or no header at
    // all, yields an empty string.
    return Auth.rfind("Basic ", 0) == 0 ? Base64Decode(Auth.substr(6)) : std::string();
}

TFakeHttpServer::TFakeHttpServer(TAnswerFn Answer) : FAnswer(std::move(Answer)) {
    auto H = [this](const httplib::Request& Req, httplib::Response& Res) { Handle(Req, Res); };
    FServer.Get(".*", H);
    FServer.Post(".*", H);
    FPort = FServer.bind_to_any_port("127.0.0.1");
    // A result of zero or below means no port was bound.
    if (FPort <= 0) throw std::runtime_error("fake HTTP server: cannot listen on 127.0.0.1");
    FThread = std::thread([this] { FServer.listen_after_bind(); });
    // Returning only once the listen thread reports running means a test's first request finds the
    // server already serving.
    while (!FServer.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TFakeHttpServer::~TFakeHttpServer() {
    FServer.stop();
    FThread.join();
}

void TFakeHttpServer::SetAnswer(TAnswerFn Answer) {
    std::lock_guard<std::mutex> L(FLock);
    FAnswer = std::move(Answer);
}

std::vector<TSeenRequest> TFakeHttpServer::Requests() const {
    std::lock_guard<std::mutex> L(FLock);
    return FSeen;
}

void TFakeHttpServer::Handle(const httplib::Request& Req, httplib::Response& Res) {
    TAnswerFn Answer;
    {
        std::lock_guard<std::mutex> L(FLock);
        FSeen.push_back({Req.method, Req.path, Req.body, Req.headers, Req.params});
        // The answer is copied under the lock and called outside it. A slow answer therefore does
        // not block Requests or SetAnswer, and a SetAnswer made during a request affects only
        // later requests.
        Answer = FAnswer;
    }
    // Without an answer function the request is still recorded and gets 404.
    if (Answer)
        Answer(Req, Res);
    else
        Res.status = 404;
}
