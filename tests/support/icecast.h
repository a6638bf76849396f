// Test fixture: a real icecast2 on a free loopback port with a configuration
// of its own in a temporary folder.
//
// The constructor returns once the server answers HTTP; when it cannot start
// it throws std::runtime_error carrying icecast's own messages, which fails
// the test. The destructor kills the server and reaps it.
//
// With Shoutcast set, the listen socket on Port() also takes SHOUTcast v1
// sources on Port() + 1 (password line, then ICY headers; the server answers
// "OK2\r\nicy-caps:11\r\n\r\n") and publishes them at the mount "/m".
#pragma once

#include "support/spawn.h"
#include "support/tempdir.h"

#include <memory>
#include <string>
#include <vector>

struct TIcecastOptions {
    std::string SourcePassword = "source-secret";
    std::string AdminPassword = "admin-secret";
    bool Shoutcast = false;
    int Port = 0; // 0: a free loopback port (two when Shoutcast is set)
    // A PEM file with a certificate and its key: the server also listens
    // with TLS, on TlsPort(), for sources and its pages alike.
    std::string TlsCertificate = "";
};

// A self-signed certificate for 127.0.0.1 (and "localhost") made with
// openssl in Dir: the PEM file holding the certificate and its key, and the
// certificate's SHA-256 fingerprint as openssl writes it ("AB:CD:…").
struct TTestCertificate {
    std::string PemFile;
    std::string Fingerprint;
};
TTestCertificate MakeTestCertificate(const std::string& Dir, const std::string& Name = "server");

class TIcecastServer {
  public:
    explicit TIcecastServer(const TIcecastOptions& Options = {});
    TIcecastServer(const std::string& SourcePassword, const std::string& AdminPassword,
                   bool Shoutcast = false);
    ~TIcecastServer();
    TIcecastServer(const TIcecastServer&) = delete;
    TIcecastServer& operator=(const TIcecastServer&) = delete;

    static constexpr const char* ShoutcastMount = "/m";

    int Port() const { return FPort; }
    // Port of the SHOUTcast v1 source socket (Port() + 1); 0 without Shoutcast.
    int ShoutcastSourcePort() const { return FOptions.Shoutcast ? FPort + 1 : 0; }
    // Port of the TLS listen socket; 0 without a certificate.
    int TlsPort() const { return FTlsPort; }
    const std::string& SourcePassword() const { return FOptions.SourcePassword; }
    const std::string& AdminUser() const { return FAdminUser; }
    const std::string& AdminPassword() const { return FOptions.AdminPassword; }

    std::string BaseUrl() const;                             // "http://127.0.0.1:PORT"
    std::string ListenerUrl(const std::string& Mount) const; // BaseUrl() + Mount
    // "icecast://source:PASSWORD@127.0.0.1:PORT" + Mount, for an FFmpeg source.
    std::string SourceUrl(const std::string& Mount) const;
    // The argument vector of an FFmpeg that publishes Input (its input
    // options and "-i ...") in real time as 128 kbit/s MP3 to Mount.
    std::vector<std::string> FFmpegSourceArgs(const std::vector<std::string>& Input,
                                              const std::string& Mount) const;

    // Body of /status-json.xsl; throws when the server does not answer.
    std::string StatusJson() const;
    // A source is connected on Mount (e.g. "/test.mp3").
    bool MountLive(const std::string& Mount) const;
    // Listener count of Mount; -1 when the mount is not live.
    int Listeners(const std::string& Mount) const;
    // The song title the status page shows for Mount ("" when none).
    std::string MountTitle(const std::string& Mount) const;
    // Polls until Mount is live (true) or TimeoutMs passed (false).
    bool WaitForMount(const std::string& Mount, int TimeoutMs) const;
    // Polls until Mount has at least Count listeners.
    bool WaitForListeners(const std::string& Mount, int Count, int TimeoutMs) const;

    // icecast's output and error log so far.
    std::string Log() const;
    bool Running() { return FProcess.Running(); }
    pid_t Pid() const { return FProcess.Pid(); }
    // Kills the server and waits for it; the destructor does this too.
    void Stop();

  private:
    bool TryStart(int Port, std::string& Why);
    std::string WriteConfig(int Port);

    TIcecastOptions FOptions;
    std::string FAdminUser = "admin";
    TTempDir FDir;
    TTestProcess FProcess;
    int FPort = 0;
    int FTlsPort = 0;
};
