// Station profile: where to stream, how the station presents itself, audio
// format and source, application options and automation settings, and the
// INI file that stores them.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

enum TServerType : int32_t { stIcecast2 = 0, stIcecast1 = 1, stShoutcast1 = 2, stShoutcast2 = 3 };
enum TAudioCodec : int32_t { acMP3 = 0, acAAC = 1 };
// What goes on air: a capture device, the test tone or the automation player.
// The profile file and the documents keep the words ("device", "test",
// "player") in AudioSource; the code compares this.
enum TAudioSource : int32_t { asDevice = 0, asTest = 1, asPlayer = 2 };

// The profile's values. A plain record, copied by value; every reader works on
// a consistent copy taken from the shared TStreamConfig.
struct TStreamProfile {
    TServerType ServerType = stShoutcast2;
    std::string Host;
    int32_t Port = 8000;
    std::string Username = "source";
    std::string Password;
    std::string Mount = "/";
    int32_t StreamID = 1;
    bool IsPublic = true;
    // A SHOUTcast v1 server takes song titles as ISO-8859-1; set when the
    // server is known to show UTF-8 (other server types always get UTF-8).
    bool TitleUtf8 = false;
    // Icecast over TLS: the source connection, titles and statistics. The
    // server's certificate is checked against the system's trusted ones, or
    // is exactly the one of TlsFingerprint (its SHA-256) when that is set.
    bool Tls = false;
    std::string TlsFingerprint;
    std::string StationName = "Minha Web Davov";
    std::string Description = "Transmissao ao vivo";
    std::string Genre = "Variado";
    std::string Website;
    // The title of every track that goes on air is sent to the server.
    bool SendNowPlaying = true;
    std::string AudioDevice;
    // The PulseAudio output that pre-listening plays on; empty: the studio's
    // default output, where the studio monitor plays too.
    std::string CueOutput;
    int32_t Bitrate = 128;
    int32_t SampleRate = 48000;
    int32_t Channels = 2;
    TAudioCodec Codec = acAAC;
    std::string FfmpegPath = "ffmpeg";
    bool Reconnect = true;
    bool TestTone = false;
    std::string Language = "pt-BR";
    bool StartWithWindows = false;
    bool StartMinimized = false;
    bool MinimizeToTray = true;
    bool AutoStartStream = false;
    // The broadcast runs on the program's own mixer and one long-lived
    // encoder (also on when RIDIZIDAZE_ONAIR_CORE=1 is in the environment).
    bool OnAirCore = false;
    std::string AudioSource = "device";
    int32_t FadeSec = 2;
    int32_t JingleIntervalMin = 0;
    int32_t JingleEveryTracks = 0;
    std::string JingleAutoSlots;

    std::string ServerTypeToStr() const;
    void ServerTypeFromStr(const std::string& S);
    std::string CodecToStr() const;
    void CodecFromStr(const std::string& S);
    // The source AudioSource names (letter case and blanks aside): the test
    // tone wins (TestTone or "test"), "player" is the automation player, and
    // any other word a capture device.
    TAudioSource Source() const;
    bool IsShoutcast() const { return ServerType == stShoutcast1 || ServerType == stShoutcast2; }
    // The connections to the server go over TLS (Icecast only).
    bool UsesTls() const { return Tls && !IsShoutcast(); }
    // Port of the server's listener side (statistics, admin pages). A
    // SHOUTcast v1 server takes sources on its base port + 1, and Port is the
    // port the source connects to, so its pages are on Port - 1.
    int32_t ListenerPort() const { return ServerType == stShoutcast1 ? Port - 1 : Port; }

    void LoadFromIni(const std::string& AFile);
    // Throws std::runtime_error when the file cannot be written.
    void SaveToIni(const std::string& AFile) const;
};

// The one station profile of the running program, shared by every subsystem.
// Readers take a consistent copy with Get(); writers change it with Update()
// (or Set()), so that a reader on another thread never sees a half-written text.
class TStreamConfig {
  public:
    TStreamConfig() = default;
    TStreamConfig(const TStreamConfig&) = delete;
    TStreamConfig& operator=(const TStreamConfig&) = delete;

    TStreamProfile Get() const {
        std::lock_guard<std::mutex> L(FLock);
        return FData;
    }
    void Set(const TStreamProfile& P) {
        std::lock_guard<std::mutex> L(FLock);
        FData = P;
    }
    void Update(const std::function<void(TStreamProfile&)>& Change) {
        std::lock_guard<std::mutex> L(FLock);
        Change(FData);
    }

    void LoadFromIni(const std::string& AFile);
    void SaveToIni(const std::string& AFile) const;

    // Data folder + "ridizidaze.ini" / "ridizidaze-log.txt".
    static std::string DefaultIniPath();
    static std::string DefaultLogPath();

  private:
    mutable std::mutex FLock;
    TStreamProfile FData;
};
