// Test helpers: plain HTTP/1.1 over loopback, byte for byte, and ports held
// by a socket of the test.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

struct THttpReply {
    bool Ok = false; // a complete status line arrived
    int Status = 0;
    std::map<std::string, std::string> Headers; // names in lower case
    std::string Body;
    std::string Raw;
    std::string Header(const std::string& LowerName) const;
    bool HasHeader(const std::string& LowerName) const { return Headers.count(LowerName) > 0; }
};

// Sends Request as it stands to 127.0.0.1:Port and reads until the server
// closes the connection (or TimeoutMs passes).
THttpReply SendRawHttp(int Port, const std::string& Request, int TimeoutMs = 5000);

using THeaderList = std::vector<std::pair<std::string, std::string>>;

// The access token every program and control server the tests start takes
// from RIDIZIDAZE_TOKEN: the tests' own environment gets it at start-up
// (unless it already has one), so children and servers in the test's process
// share it.
std::string TestAccessToken();

// METHOD Path HTTP/1.1 with "Host: 127.0.0.1:Port" (unless Headers has a Host
// entry; one with an empty value sends no Host at all), Connection: close, Content-Length when there is a
// body or the method is not GET/HEAD/OPTIONS, "Authorization: Bearer TestAccessToken()" (unless Headers
// has an Authorization or Cookie entry, an Authorization with an empty value sending none, or Path
// carries "token="), then Headers. The answer must be complete within TimeoutMs.
THttpReply HttpRequest(int Port, const std::string& Method, const std::string& Path,
                       const std::string& Body = "", const THeaderList& Headers = {}, int TimeoutMs = 5000);
inline THttpReply HttpGet(int Port, const std::string& Path, const THeaderList& Headers = {}) {
    return HttpRequest(Port, "GET", Path, "", Headers);
}

// Holds a TCP port on 127.0.0.1 with a listening socket (SO_REUSEADDR, no
// SO_REUSEPORT), so that nobody else can bind it while the holder lives.
class TPortHolder {
  public:
    explicit TPortHolder(int Port);
    ~TPortHolder();
    TPortHolder(const TPortHolder&) = delete;
    TPortHolder& operator=(const TPortHolder&) = delete;
    bool Held() const { return FFd >= 0; }

  private:
    int FFd = -1;
};
