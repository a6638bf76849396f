// A loopback HTTP server for client tests: every request goes to one answer
// function that the test sets, and every request is recorded.
#pragma once

#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct TSeenRequest {
    std::string Method, Path, Body;
    httplib::Headers Headers;
    httplib::Params Params; // query parameters, decoded

    std::string Header(const std::string& Name) const;
    std::string Param(const std::string& Name) const;
    // User and password of a basic "Authorization" header as "user:password"; empty without one.
    std::string BasicCredentials() const;
};

class TFakeHttpServer {
  public:
    using TAnswerFn = std::function<void(const httplib::Request&, httplib::Response&)>;

    // Listens on a free port of 127.0.0.1; without an answer function every request gets 404.
    explicit TFakeHttpServer(TAnswerFn Answer = {});
    ~TFakeHttpServer();
    TFakeHttpServer(const TFakeHttpServer&) = delete;
    TFakeHttpServer& operator=(const TFakeHttpServer&) = delete;

    int Port() const { return FPort; }
    void SetAnswer(TAnswerFn Answer);
    std::vector<TSeenRequest> Requests() const;

  private:
    void Handle(const httplib::Request& Req, httplib::Response& Res);

    httplib::Server FServer;
    std::thread FThread;
    int FPort = 0;
    mutable std::mutex FLock;
    TAnswerFn FAnswer;
    std::vector<TSeenRequest> FSeen;
};
