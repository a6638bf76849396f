// One broadcast on the on-air core: the mixer, its clock (the playout), the
// output (connection and long-lived encoder), and what feeds the mixer: the
// deck for the automation player, the test tone, or the capture device.
// Effects go straight into the mixer, from the effect cache when they are
// kept there, else through a decoder of their own.
//
// Start connects to the server and starts the encoder; the audio then flows
// until Stop, whatever the sources do. A source that fails never touches the
// output: Failed tells only of the output (the connection or the encoder).
//
// Threads: Start, Stop, ReconnectOutput and the output's state (Failed,
// Error, BytesSent) belong to the owner's thread; PlayNow, Reprepare,
// PlayEffect and SetVolume may be called from any thread between Start and
// Stop.
#pragma once

#include "engine/ufxcache.h"
#include "engine/uonairoutput.h"
#include "engine/upcmplayout.h"
#include "engine/utrackdeck.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

// The mixer's format for the profile: its rate (48000 when below 8000) and
// channels (1 or 2; 2 when unset).
TPcmFormat OnAirFormat(const TStreamProfile& Profile);

class TOnAirCore {
  public:
    TOnAirCore() = default;
    ~TOnAirCore();
    TOnAirCore(const TOnAirCore&) = delete;
    TOnAirCore& operator=(const TOnAirCore&) = delete;

    // Set before Start: what the deck asks and tells for a player broadcast
    // (TTrackDeck's callbacks of the same names, on the deck's thread).
    struct TPlayerHooks {
        std::function<std::optional<TDeckItem>(const TDeckItem* After)> NextItem;
        std::function<void(const TDeckItem& Item, uint64_t AtTick)> OnHeard;
        std::function<void(const TDeckItem& Item, TPcmSourceState State, const std::string& Why)> OnSkipped;
        std::function<void(const TDeckItem& Item, TPcmSourceState State)> OnEnded;
        std::function<void()> OnIdle;
    } Player;
    // Set before Start: every event of the mixer, after the deck has had it;
    // called on the playout's thread.
    std::function<void(const TMixerEvent& Event, uint64_t AtTick)> OnEvent;
    // Set before Start: every mixed block (levels, dead air), on the
    // playout's thread; and every byte of the encoded stream (recording), on
    // the encoder's reader thread, whichever output is current.
    TPcmPlayout::TPcmObserver OnPcm;
    std::function<void(const char* Data, size_t Count)> OnBytes;

    // Connects and starts the encoder for Profile, then the mixer's clock and
    // the profile's source: the test tone, the capture device, or the deck
    // (with the profile's fade) for the player. False with Err set when the
    // server refuses the source or FFmpeg does not start.
    bool Start(const TStreamProfile& Profile, const std::string& FFmpegExe, const TShoutLogFn& Log,
               std::string& Err, std::stop_token Stop = {});
    // Ends the sources, the clock and the output.
    void Stop();
    // A new connection and encoder in place of the output (after it failed),
    // while the mixer and its sources go on: the items keep their time. False
    // with Err set when the server does not take the source; the failed
    // output then stays until the next attempt.
    bool ReconnectOutput(const TShoutLogFn& Log, std::string& Err, std::stop_token Stop = {});
    bool Running() const { return FOutput != nullptr; }

    // A player broadcast: plays Item at once (next, previous, a chosen
    // entry), or asks again for what follows the item heard (the list changed).
    void PlayNow(const TDeckItem& Item);
    void Reprepare();

    // Mixes the effect in at once: from Cache when it holds it, else
    // decoded as it plays; an effect still playing is cut (one at a time).
    // False when the broadcast is not running.
    bool PlayEffect(const std::string& Path, TFxEffectCache* Cache);
    // The master volume (0..1), ramped over 50 ms.
    void SetVolume(double Gain);

    // The capture device of a device broadcast: its first sample was mixed
    // (Heard), or it gave out before (Failed); Waiting meanwhile.
    enum class TCapture { None, Waiting, Heard, Failed };
    TCapture Capture() const { return FCapture.load(); }

    // The output has failed (the connection dropped, or the encoder ended).
    bool Failed() const { return FOutput && FOutput->Failed(); }
    std::string Error() const { return FOutput ? FOutput->Error() : std::string(); }
    uint64_t BytesSent() const { return FOutput ? FOutput->BytesSent() : 0; }

  private:
    TStreamProfile FProfile;
    std::string FExe;
    TPcmFormat FFormat;
    std::unique_ptr<TPcmMixer> FMixer;
    std::unique_ptr<TTrackDeck> FDeck;
    std::unique_ptr<TPcmPlayout> FPlayout;
    std::unique_ptr<TOnAirOutput> FOutput;
    std::atomic<TPcmMixer::TId> FLastEffect{0}; // the effect mixed last
    TPcmMixer::TId FCaptureId = 0;              // set before the clock starts
    std::atomic<TCapture> FCapture{TCapture::None};
};
