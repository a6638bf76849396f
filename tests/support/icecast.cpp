/*
 * Starts a private icecast2 server for tests and answers questions about its mounts through the
 * server's JSON status page. The constructor tries ports until TryStart succeeds. TryStart writes
 * a config into the server's temporary folder via WriteConfig, starts the process, and polls the
 * status page until it reports that folder as its location. Every status query fetches
 * /status-json.xsl anew and finds the mount by the path of its listen URL. The file also builds
 * ffmpeg source command lines and makes self-signed certificates with openssl.
 */
#include "support/icecast.h"

#include "support/program.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <grp.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Escapes the five XML special characters so that paths and passwords containing them stay valid
// in the config: "a<b" becomes "a&lt;b".
std::string XmlEscape(const std::string& S) {
    std::string out;
    for (char c : S) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Path part of a listen URL ("http://127.0.0.1:8000/test.mp3" -> "/test.mp3").
std::string UrlPath(const std::string& Url) {
    // Without "://" the search starts at 0, so "/live" gives "/live". A URL with no path after the
    // host gives "/".
    size_t scheme = Url.find("://");
    size_t slash = Url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return slash == std::string::npos ? "/" : Url.substr(slash);
}

// Runs as root: icecast2 refuses to stay root and switches to this user, which
// must be able to write the server's folders.
struct TDropUser {
    std::string User, Group;
    uid_t Uid = 0;
    gid_t Gid = 0;
};

bool DropUser(TDropUser& Out) {
    // A user to switch to is needed only when running with effective uid 0. Otherwise this returns
    // false, and the config gets no changeowner.
    if (geteuid() != 0) return false;
    passwd* pw = getpwnam("nobody");
    if (!pw) throw std::runtime_error("icecast2 runs as root but there is no user 'nobody' to switch to");
    group* gr = getgrgid(pw->pw_gid);
    Out.User = pw->pw_name;
    // A missing group entry falls back to the name nogroup.
    Out.Group = gr ? gr->gr_name : "nogroup";
    Out.Uid = pw->pw_uid;
    Out.Gid = pw->pw_gid;
    return true;
}

// icestats.source may be a single object or an array, so both shapes are searched. A missing key
// or an unlisted mount yields null.
const nlohmann::json* FindSource(const nlohmann::json& Status, const std::string& Mount) {
    auto stats = Status.find("icestats");
    if (stats == Status.end()) return nullptr;
    auto src = stats->find("source");
    if (src == stats->end()) return nullptr;
    auto matches = [&](const nlohmann::json& S) {
        return S.is_object() && S.contains("listenurl") && S["listenurl"].is_string() &&
               UrlPath(S["listenurl"].get<std::string>()) == Mount;
    };
    if (src->is_array()) {
        for (const nlohmann::json& s : *src)
            if (matches(s)) return &s;
        return nullptr;
    }
    // The returned pointer points into Status and is valid only while that json value lives.
    return matches(*src) ? &*src : nullptr;
}

// P is checked before the deadline, so a predicate that is already true returns at once even with
// TimeoutMs 0. Otherwise it retries every 100 ms and may run past the timeout by up to one sleep
// plus the last check.
template <class Pred> bool PollUntil(int TimeoutMs, Pred P) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
        if (P()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace

TIcecastServer::TIcecastServer(const std::string& SourcePassword, const std::string& AdminPassword,
                               bool Shoutcast)
    : TIcecastServer(TIcecastOptions{SourcePassword, AdminPassword, Shoutcast, 0}) {}

TIcecastServer::TIcecastServer(const TIcecastOptions& Options) : FOptions(Options) {
    if (FindInPath("icecast2").empty()) throw std::runtime_error("icecast2 is not installed (scripts/setup)");
    std::string why;
    // A fixed port gets one try, since a retry would hit the same port. A chosen free port gets
    // three tries, each with a port picked anew.
    const int attempts = FOptions.Port > 0 ? 1 : 3;
    for (int i = 0; i < attempts; ++i) {
        int port = FOptions.Port > 0 ? FOptions.Port : FreeLoopbackPort(FOptions.Shoutcast ? 2 : 1);
        if (TryStart(port, why)) return;
    }
    throw std::runtime_error("icecast2 did not start: " + why);
}

TIcecastServer::~TIcecastServer() {
    Stop();
}

void TIcecastServer::Stop() {
    FProcess.Kill();
}

std::string TIcecastServer::WriteConfig(int Port) {
    // The log folder must exist before icecast2 starts. A mkdir failure on a retry, when the
    // folder already exists, is ignored.
    std::string logDir = FDir.File("log");
    mkdir(logDir.c_str(), 0755);
    TDropUser drop;
    bool asRoot = DropUser(drop);

    // The location doubles as a token that tells this server apart from any
    // other program that might have taken the port meanwhile.
    std::ostringstream x;
    // Passwords and paths are escaped, while the admin user and Port are inserted as they stand.
    x << "<icecast>\n"
      << "  <location>" << XmlEscape(FDir.Path()) << "</location>\n"
      << "  <admin>test@localhost</admin>\n"
      << "  <hostname>127.0.0.1</hostname>\n"
      << "  <limits><clients>100</clients><sources>16</sources><source-timeout>10</source-timeout>"
      << "<header-timeout>10</header-timeout><burst-on-connect>1</burst-on-connect></limits>\n"
      << "  <authentication>\n"
      << "    <source-password>" << XmlEscape(FOptions.SourcePassword) << "</source-password>\n"
      << "    <relay-password>" << XmlEscape(FOptions.AdminPassword) << "</relay-password>\n"
      << "    <admin-user>" << XmlEscape(FAdminUser) << "</admin-user>\n"
      << "    <admin-password>" << XmlEscape(FOptions.AdminPassword) << "</admin-password>\n"
      << "  </authentication>\n"
      << "  <listen-socket>\n"
      << "    <port>" << Port << "</port>\n"
      << "    <bind-address>127.0.0.1</bind-address>\n";
    if (FOptions.Shoutcast) x << "    <shoutcast-mount>" << ShoutcastMount << "</shoutcast-mount>\n";
    x << "  </listen-socket>\n";
    // FTlsPort is reset on each write, so a config without a certificate never keeps a TLS port
    // from an earlier attempt.
    FTlsPort = 0;
    if (!FOptions.TlsCertificate.empty()) {
        // The TLS listener gets a separate free port, chosen again on every attempt.
        FTlsPort = FreeLoopbackPort();
        x << "  <listen-socket>\n    <port>" << FTlsPort << "</port>\n"
          << "    <bind-address>127.0.0.1</bind-address>\n    <ssl>1</ssl>\n  </listen-socket>\n";
    }
    x << "  <fileserve>1</fileserve>\n"
      << "  <fileserve>1</fileserve>\n"
      << "  <paths>\n"
      << "    <basedir>" << XmlEscape(FDir.Path()) << "</basedir>\n"
      << "    <logdir>" << XmlEscape(logDir) << "</logdir>\n"
      << "    <webroot>/usr/share/icecast2/web</webroot>\n"
      << "    <adminroot>/usr/share/icecast2/admin</adminroot>\n";
    // A copy in the server's own folder, which the user it switches to can read.
    const std::string certificate = FDir.File("server.pem");
    if (!FOptions.TlsCertificate.empty()) {
        WriteFileText(certificate, ReadFileText(FOptions.TlsCertificate));
        x << "    <ssl-certificate>" << XmlEscape(certificate) << "</ssl-certificate>\n";
    }
    x << "  </paths>\n"
      << "  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog>"
      << "<loglevel>3</loglevel></logging>\n"
      << "  <security>\n    <chroot>0</chroot>\n";
    // changeowner is written only as root, matching the chown calls below, and names the user
    // DropUser found.
    if (asRoot)
        x << "    <changeowner><user>" << drop.User << "</user><group>" << drop.Group
          << "</group></changeowner>\n";
    x << "  </security>\n</icecast>\n";

    std::string config = FDir.File("icecast.xml");
    WriteFileText(config, x.str());
    if (asRoot) {
        // The server's folders belong to the user it switches to.
        std::vector<std::string> owned{FDir.Path(), logDir, config};
        if (!FOptions.TlsCertificate.empty()) owned.push_back(certificate);
        // A failed chown throws instead of making TryStart return false, so the constructor does
        // not go on to try other ports.
        for (const std::string& p : owned) {
            if (chown(p.c_str(), drop.Uid, drop.Gid) != 0)
                throw std::runtime_error("cannot hand " + p + " to user " + drop.User);
        }
    }
    return config;
}

bool TIcecastServer::TryStart(int Port, std::string& Why) {
    // Killing first ends any process from an earlier attempt. The output and error log are removed
    // so that Log shows only this attempt.
    FProcess.Kill();
    std::remove(FDir.File("icecast.out").c_str());
    std::remove(FDir.File("log/error.log").c_str());
    FPort = Port;
    std::string config = WriteConfig(Port);
    // Output of icecast2 goes to icecast.out in the server's folder.
    FProcess.Start({"icecast2", "-c", config}, FDir.File("icecast.out"));

    bool up = PollUntil(10000, [&] {
        // A process that has ended also stops the poll early. The check after the poll tells that
        // case apart from a server that is up.
        if (!FProcess.Running()) return true;
        try {
            nlohmann::json j = nlohmann::json::parse(StatusJson());
            // Matching the location against this folder proves the answer comes from this instance
            // and not from another program on the same port. Fetch or parse errors mean the server
            // is not up yet.
            return j["icestats"].value("location", "") == FDir.Path();
        } catch (const std::exception&) {
            return false;
        }
    });
    if (up && FProcess.Running()) return true;
    // The reason gives the port, whether the process ended or simply did not answer within 10 s,
    // and both log files.
    Why = "port " + std::to_string(Port) + (FProcess.Running() ? ": no answer within 10 s" : ": it ended") +
          "\n--- icecast2 log ---\n" + Log();
    FProcess.Kill();
    return false;
}

std::string TIcecastServer::BaseUrl() const {
    return "http://127.0.0.1:" + std::to_string(FPort);
}

std::string TIcecastServer::ListenerUrl(const std::string& Mount) const {
    return BaseUrl() + Mount;
}

std::string TIcecastServer::SourceUrl(const std::string& Mount) const {
    return "icecast://source:" + FOptions.SourcePassword + "@127.0.0.1:" + std::to_string(FPort) + Mount;
}

std::string TIcecastServer::StatusJson() const {
    // Each call opens a new connection with a 2 s connect timeout and a 3 s read timeout.
    // Transport failures and non-200 answers throw.
    httplib::Client cli("127.0.0.1", FPort);
    cli.set_connection_timeout(2, 0);
    cli.set_read_timeout(3, 0);
    auto res = cli.Get("/status-json.xsl");
    if (!res) throw std::runtime_error("icecast status: " + httplib::to_string(res.error()));
    if (res->status != 200) throw std::runtime_error("icecast status: HTTP " + std::to_string(res->status));
    return res->body;
}

bool TIcecastServer::MountLive(const std::string& Mount) const {
    // Throws when the status page cannot be fetched or parsed; unlike the poll in TryStart,
    // nothing catches that here.
    return FindSource(nlohmann::json::parse(StatusJson()), Mount) != nullptr;
}

int TIcecastServer::Listeners(const std::string& Mount) const {
    nlohmann::json status = nlohmann::json::parse(StatusJson());
    const nlohmann::json* s = FindSource(status, Mount);
    // -1 means the mount is not listed, which differs from a listed mount with 0 listeners. A
    // missing listeners field reads as 0.
    if (!s) return -1;
    return s->value("listeners", 0);
}

std::string TIcecastServer::MountTitle(const std::string& Mount) const {
    nlohmann::json status = nlohmann::json::parse(StatusJson());
    const nlohmann::json* s = FindSource(status, Mount);
    // A missing or non-string title yields an empty string.
    if (!s || !s->contains("title") || !(*s)["title"].is_string()) return "";
    return (*s)["title"].get<std::string>();
}

bool TIcecastServer::WaitForMount(const std::string& Mount, int TimeoutMs) const {
    // Exceptions from MountLive are not caught, so a server that stops answering throws out of the
    // wait instead of timing out.
    return PollUntil(TimeoutMs, [&] { return MountLive(Mount); });
}

bool TIcecastServer::WaitForListeners(const std::string& Mount, int Count, int TimeoutMs) const {
    // Listeners returns -1 for an absent mount, so even waiting for Count 0 requires the mount to
    // be live.
    return PollUntil(TimeoutMs, [&] { return Listeners(Mount) >= Count; });
}

std::string TIcecastServer::Log() const {
    // The process output comes first, then icecast2's own error log.
    return ReadFileText(FDir.File("icecast.out")) + ReadFileText(FDir.File("log/error.log"));
}

std::vector<std::string> TIcecastServer::FFmpegSourceArgs(const std::vector<std::string>& Input,
                                                          const std::string& Mount) const {
    // -re reads the input at its native rate, so the source streams in real time. Input supplies
    // the input options and file, for example {"-i", "song.wav"}.
    std::vector<std::string> Args{"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re"};
    Args.insert(Args.end(), Input.begin(), Input.end());
    Args.insert(Args.end(), {"-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k", "-content_type", "audio/mpeg",
                             "-f", "mp3", SourceUrl(Mount)});
    return Args;
}

TTestCertificate MakeTestCertificate(const std::string& Dir, const std::string& Name) {
    TTestCertificate C;
    const std::string Key = Dir + "/" + Name + ".key", Cert = Dir + "/" + Name + ".crt";
    C.PemFile = Dir + "/" + Name + ".pem";
    TProgram Req(FindInPath("openssl"),
                 {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", Key, "-out", Cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                  "subjectAltName=IP:127.0.0.1,DNS:localhost"});
    // A nonzero result from WaitExit throws with openssl's error output.
    if (Req.WaitExit(30000) != 0) throw std::runtime_error("openssl req failed: " + Req.Stderr());
    // The PEM file holds the certificate followed by the key, the single file that WriteConfig
    // copies for icecast2's ssl-certificate.
    WriteFileText(C.PemFile, ReadFileText(Cert) + ReadFileText(Key));
    TProgram Fp(FindInPath("openssl"), {"x509", "-noout", "-fingerprint", "-sha256", "-in", Cert});
    if (Fp.WaitExit(10000) != 0) throw std::runtime_error("openssl x509 failed: " + Fp.Stderr());
    // "sha256 Fingerprint=AB:CD:..."
    const std::string Out = Fp.Stdout();
    // Everything after the first '=' is kept, minus trailing CR and LF, so the fingerprint keeps
    // openssl's colon-separated form.
    const size_t Eq = Out.find('=');
    if (Eq == std::string::npos) throw std::runtime_error("openssl x509: " + Out);
    C.Fingerprint = Out.substr(Eq + 1);
    while (!C.Fingerprint.empty() && (C.Fingerprint.back() == '\n' || C.Fingerprint.back() == '\r'))
        C.Fingerprint.pop_back();
    return C;
}
