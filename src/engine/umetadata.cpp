/*
 * Builds the now-playing update request for the profile's server type, sends it over TLS or plain
 * HTTP and sorts the answer into taken, refused or failed. TNowPlayingSender runs one worker
 * thread that takes the pending job under FLock and sends it with the lock released. Announce
 * replaces the pending job. Reset raises FGeneration, so an answer already under way no longer
 * sets FLastSent. WaitIdle waits on FIdle, which Run signals after each job.
 */
#include "engine/umetadata.h"

#include "base/ucharset.h"
#include "base/utext.h"
#include "engine/uhttperror.h"
#include "engine/uredact.h"
#include "engine/userverget.h"
#include "engine/ustreamer.h"
#include "playlist/uplaylist.h"

#include <httplib.h>

#include <chrono>
#include <exception>

namespace {

// The server's answer is awaited briefly: a title that comes late is worth
// less than the next one.
constexpr time_t ConnectTimeoutSec = 2;
constexpr time_t ReadTimeoutSec = 3;

// SHOUTcast servers answer administration requests only to clients that
// call themselves Mozilla compatible.
const char* const UserAgent = "RidizIdaze/1.0 (Mozilla compatible)";

std::string MountPath(const TStreamProfile& P) {
    std::string Mount = TrimText(P.Mount);
    // Works on the trimmed mount, so "radio" becomes "/radio" and an empty mount becomes "/".
    if (Mount.empty() || Mount[0] != '/') Mount.insert(Mount.begin(), '/');
    return Mount;
}

// An answer with status 200 that still says no: Icecast's XML answer with
// return 0, a SHOUTcast page about the password.
bool AnswerRefuses(const std::string& Body) {
    // The XML marker is matched exactly; the password text is matched in any letter case.
    return Body.find("<return>0</return>") != std::string::npos ||
           LowerText(Body).find("invalid password") != std::string::npos;
}

} // namespace

// Both parts are trimmed first, so Artist " " with Title "Song" gives "Song", and two empty parts
// give "".
std::string NowPlayingText(const std::string& Artist, const std::string& Title) {
    const std::string A = TrimText(Artist), T = TrimText(Title);
    if (A.empty()) return T;
    if (T.empty()) return A;
    return A + " - " + T;
}

std::string SongOfFile(TPlaylist* Playlist, const std::string& Path) {
    if (Playlist) {
        const TPlaylistItem Item = Playlist->Current();
        // The playlist's tags are used only when this path is the current item and its duration is
        // known; otherwise the file is probed on the calling thread.
        if (Item.Path == Path && DurationKnown(Item.DurationSec))
            return NowPlayingText(Item.Artist, Item.Title);
    }
    // A jingle, or an item whose tags were not read yet.
    const TProbeInfo Info = TPlaylist::ProbeFile(Path);
    return NowPlayingText(Info.Artist, Info.Title);
}

std::string MetadataRequestPath(const TStreamProfile& P, const std::string& Song) {
    // A SHOUTcast v1 server shows the title's bytes as ISO-8859-1.
    const bool Latin1 = P.ServerType == stShoutcast1 && !P.TitleUtf8;
    // Latin-1 conversion happens before percent-encoding; a v1 profile with TitleUtf8 set sends
    // the UTF-8 bytes.
    const std::string SongArg = "&song=" + UrlEncode(Latin1 ? Utf8ToLatin1(Song) : Song);
    const std::string PassArg = "pass=" + UrlEncode(TrimText(P.Password));
    switch (P.ServerType) {
    case stShoutcast1:
        return "/admin.cgi?" + PassArg + "&mode=updinfo" + SongArg;
    case stShoutcast2:
        // A StreamID of 0 or below is sent as sid=1.
        return "/admin.cgi?sid=" + std::to_string(P.StreamID < 1 ? 1 : P.StreamID) + "&" + PassArg +
               "&mode=updinfo" + SongArg;
    default:
        // Icecast keeps the song in the mount's own character set and is told ours.
        return "/admin/metadata?mount=" + UrlEncode(MountPath(P)) + "&mode=updinfo&charset=UTF-8" + SongArg;
    }
}

TMetadataAnswer SendMetadataUpdate(const TStreamProfile& P, const std::string& Song, std::string& Err) {
    Err.clear();
    const std::string Pass = TrimText(P.Password);
    const std::string Host = TrimText(P.Host);
    // Returned as Refused rather than Failed, so the sender's retry loop ends at once instead of
    // repeating a request that cannot succeed.
    if (Host.empty() || Pass.empty()) {
        Err = "host ou senha vazios";
        return TMetadataAnswer::Refused;
    }
    TMetadataAnswer Answer = TMetadataAnswer::Failed;
    // The server's answer: its status (0 for none), reason and body.
    auto Judge = [&](int Status, const std::string& Reason, const std::string& Body) {
        // Only 401 and 403 count as refusal; any other non-200 status leaves Answer as Failed,
        // which the sender retries (for example a 404 before the mount exists).
        if (Status == 401 || Status == 403) {
            Answer = TMetadataAnswer::Refused;
            Err = "senha recusada (HTTP " + std::to_string(Status) + ")";
        } else if (Status != 200) {
            Err = "HTTP " + std::to_string(Status) + (Reason.empty() ? "" : " " + Reason);
        } else if (AnswerRefuses(Body)) {
            Answer = TMetadataAnswer::Refused;
            Err = "o servidor recusou o titulo";
        } else {
            Answer = TMetadataAnswer::Taken;
        }
    };
    // Over TLS the read timeout is passed in milliseconds (3000).
    if (P.UsesTls()) {
        TServerAnswer A;
        if (TlsServerGet(P, MetadataRequestPath(P, Song), true, A, Err, ReadTimeoutSec * 1000))
            Judge(A.Status, A.Reason, A.Body);
        return Answer;
    }
    try {
        httplib::Client Cli(Host, P.ListenerPort());
        Cli.set_connection_timeout(ConnectTimeoutSec, 0);
        Cli.set_read_timeout(ReadTimeoutSec, 0);
        Cli.set_write_timeout(ReadTimeoutSec, 0);
        Cli.set_default_headers({{"User-Agent", UserAgent}});
        // MetadataRequestPath already percent-encodes its arguments; encoding again would turn
        // each "%" into "%25".
        Cli.set_url_encode(false);
        // The request carries the password: it goes to the station's server only.
        Cli.set_follow_location(false);
        // Icecast takes the credentials as basic authentication, with "source" as the user when
        // none is set; SHOUTcast reads pass= from the query instead.
        if (!P.IsShoutcast()) {
            std::string User = TrimText(P.Username);
            if (User.empty()) User = "source";
            Cli.set_basic_auth(User.c_str(), Pass.c_str());
        }
        auto Res = Cli.Get(MetadataRequestPath(P, Song).c_str());
        if (!Res)
            Err = HttpFailureText(Res.error(), "servidor nao atende", "sem resposta do servidor");
        else
            Judge(Res->status, Res->reason, Res->body);
    } catch (const std::exception& E) {
        Err = E.what();
    } catch (...) {
        Err = "erro desconhecido";
    }
    // The password may appear raw or percent-encoded in the error text, so both forms are removed.
    Err = RedactCredentials(Err, {Pass, UrlEncode(Pass)});
    return Answer;
}

// ---- TNowPlayingSender ------------------------------------------------------------

TNowPlayingSender::TNowPlayingSender(TLogFn Log, TResolveFn Resolve, int RetryMs)
    : FLog(std::move(Log)), FResolve(std::move(Resolve)), FRetryMs(RetryMs),
      FThread([this](std::stop_token Stop) { Run(Stop); }) {}

// The pending job is dropped before the stop request, so Run does not start it; join waits for a
// send already under way.
TNowPlayingSender::~TNowPlayingSender() {
    {
        std::lock_guard<std::mutex> L(FLock);
        FPending.reset();
    }
    FThread.request_stop();
    FWake.notify_all();
    if (FThread.joinable()) FThread.join();
}

void TNowPlayingSender::Announce(const TStreamProfile& P, const std::string& Path) {
    {
        std::lock_guard<std::mutex> L(FLock);
        // The job records the current generation, so a later Reset marks it stale.
        FPending = TJob{P, Path, FGeneration};
    }
    FWake.notify_all();
}

void TNowPlayingSender::Reset() {
    std::lock_guard<std::mutex> L(FLock);
    FPending.reset();
    ++FGeneration;
    FLastSent.clear();
    // While a send is under way, Run sends this notification when it finishes.
    if (!FBusy) FIdle.notify_all();
}

std::string TNowPlayingSender::LastSent() const {
    std::lock_guard<std::mutex> L(FLock);
    return FLastSent;
}

bool TNowPlayingSender::WaitIdle(int Ms) {
    std::unique_lock<std::mutex> L(FLock);
    return FIdle.wait_for(L, std::chrono::milliseconds(Ms), [this] { return !FBusy && !FPending; });
}

void TNowPlayingSender::Run(std::stop_token Stop) {
    std::unique_lock<std::mutex> L(FLock);
    while (!Stop.stop_requested()) {
        // Returns false only when a stop was requested with no job pending.
        if (!FWake.wait(L, Stop, [this] { return FPending.has_value(); })) break;
        TJob Job = std::move(*FPending);
        FPending.reset();
        FBusy = true;
        // The lock is released for the send, so Announce, Reset and LastSent never wait on the
        // network.
        L.unlock();
        // Exceptions are swallowed so that FBusy is reset and the thread keeps serving.
        try {
            SendOne(Job, Stop);
        } catch (...) {
        }
        L.lock();
        FBusy = false;
        FIdle.notify_all();
    }
}

bool TNowPlayingSender::Superseded(const TJob& Job, const std::stop_token& Stop) const {
    // Any pending job supersedes this one, even one with the same path.
    return FPending || Job.Generation != FGeneration || Stop.stop_requested();
}

void TNowPlayingSender::SendOne(const TJob& Job, const std::stop_token& Stop) {
    std::string Song = FResolve ? FResolve(Job.Path) : std::string();
    // Without a resolver, or with a blank answer, the title comes from the file path.
    if (TrimText(Song).empty()) Song = TPlaylist::TitleFromPath(Job.Path);
    Song = TrimText(Song);
    if (Song.empty()) return;

    std::string Err;
    TMetadataAnswer Answer = TMetadataAnswer::Failed;
    // The first attempt goes at once; each later attempt first waits up to FRetryMs and wakes
    // early when superseded. With three attempts and 1000 ms, that is about 2 s of waiting plus
    // time-outs.
    for (int Attempt = 1;; ++Attempt) {
        {
            // Only the newest title goes out; one that was overtaken is dropped unsaid.
            std::unique_lock<std::mutex> L(FLock);
            if (Attempt > 1)
                FWake.wait_for(L, Stop, std::chrono::milliseconds(FRetryMs),
                               [&] { return Superseded(Job, Stop); });
            if (Superseded(Job, Stop)) return;
        }
        Answer = SendMetadataUpdate(Job.Profile, Song, Err);
        // Only Failed is retried; Taken or Refused ends the loop.
        if (Answer != TMetadataAnswer::Failed || Attempt >= CAttempts) break;
    }
    {
        std::lock_guard<std::mutex> L(FLock);
        // Without the generation check, an answer that arrives after a Reset would restore the
        // forgotten title.
        if (Answer == TMetadataAnswer::Taken && Job.Generation == FGeneration) FLastSent = Song;
    }
    // Logging happens outside the lock; Err has already had the password removed.
    if (!FLog) return;
    if (Answer == TMetadataAnswer::Taken)
        FLog("Titulo enviado ao servidor: " + Song);
    else
        FLog("Titulo nao enviado ao servidor (" + Err + "): " + Song);
}
