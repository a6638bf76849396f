// Now playing: the title of the track on air, told to the streaming server
// through its administration interface, so that listeners' players show the
// station's current song.
//
// Icecast (1 and 2) takes it as GET /admin/metadata?mount=/M&mode=updinfo
// &charset=UTF-8&song=... with the source credentials (basic
// authentication); SHOUTcast as GET /admin.cgi?pass=PASS&mode=updinfo&song=...
// on the server's base port, the profile's ListenerPort (v2 names its stream
// with sid=N). The song is percent-encoded UTF-8, except for a SHOUTcast v1
// server, which takes ISO-8859-1 unless the profile says it shows UTF-8.
//
// TNowPlayingSender sends on a thread of its own, so that neither the engine
// nor the stream ever waits for the server's answer: the newest title wins
// when titles come faster than the server answers, every title is logged
// once (sent or not), and the source password is in no log line.
#pragma once

#include "profile/uconfig.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

// "Artist - Title"; the title alone without an artist, the artist alone
// without a title (both trimmed).
std::string NowPlayingText(const std::string& Artist, const std::string& Title);

class TPlaylist;

// The song of a file that went on air: the playlist's artist and title when
// it is the playlist's current item and was measured (its tags read), else
// the file's own tags; "" without any (its file-name title is used then).
std::string SongOfFile(TPlaylist* Playlist, const std::string& Path);

// Path and query of the update request for Song (it carries the password for
// SHOUTcast: never log it).
std::string MetadataRequestPath(const TStreamProfile& P, const std::string& Song);

enum class TMetadataAnswer {
    Taken,   // the server shows the new title
    Refused, // the server said no (password, or the title itself)
    Failed,  // no answer, or an answer that is not about the title (no mount yet, ...)
};

// Sends one update and waits for the answer (short time-outs). Unless the
// server took it, Err holds the reason, without the password.
TMetadataAnswer SendMetadataUpdate(const TStreamProfile& P, const std::string& Song, std::string& Err);

class TNowPlayingSender {
  public:
    using TLogFn = std::function<void(const std::string& Msg)>;
    // Turns what went on air (a file path) into the song text; runs on the
    // sender's thread, so it may take its time (reading tags).
    using TResolveFn = std::function<std::string(const std::string& Path)>;

    TNowPlayingSender(TLogFn Log, TResolveFn Resolve, int RetryMs = 1000);
    // Drops a waiting title and waits for a request under way (its time-outs
    // are short).
    ~TNowPlayingSender();
    TNowPlayingSender(const TNowPlayingSender&) = delete;
    TNowPlayingSender& operator=(const TNowPlayingSender&) = delete;

    // The file at Path went on air on the server of P: its title is sent.
    // Replaces a title that is still waiting; never waits itself. A title the
    // server did not answer for is tried again a few times, RetryMs apart (a
    // mount may appear a moment after its source), unless a newer one comes.
    void Announce(const TStreamProfile& P, const std::string& Path);
    // Off air: a waiting title is dropped, the last sent one forgotten, and
    // an answer still under way no longer counts.
    void Reset();
    // The title the server took last since the last Reset ("" when none).
    std::string LastSent() const;
    // Waits until nothing waits or is being sent, at most Ms; true when idle.
    bool WaitIdle(int Ms);

  private:
    static constexpr int CAttempts = 3;

    struct TJob {
        TStreamProfile Profile;
        std::string Path;
        uint64_t Generation = 0;
    };
    void Run(std::stop_token Stop);
    void SendOne(const TJob& Job, const std::stop_token& Stop);
    // Under FLock: a newer title, a reset or the end makes Job worthless.
    bool Superseded(const TJob& Job, const std::stop_token& Stop) const;

    TLogFn FLog;
    TResolveFn FResolve;
    int FRetryMs;
    mutable std::mutex FLock;
    std::condition_variable_any FWake;
    std::condition_variable FIdle;
    std::optional<TJob> FPending;
    bool FBusy = false;
    uint64_t FGeneration = 0;
    std::string FLastSent;
    std::jthread FThread; // last: it runs on every member above
};
