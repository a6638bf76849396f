// The deck: plays one item after another through the on-air mixer.
//
// The next item is asked for (NextItem) and its decoder started while the
// current one still plays, as soon as the current decoder has decoded its
// file to the end (the rest of it then waits in its buffer, a few seconds).
// Without a fade the next item follows sample-exact; with one, it fades in
// while the current one fades out over the fade's length, both heard
// together, the fade-out ending on the current item's last frame.
//
// An item whose decoder fails, stalls or ends before anything was heard is
// skipped (OnSkipped) and the one after it asked for; nothing else is
// touched. An item is reported heard (OnHeard) with the wall-clock tick at
// which its first frame goes out, which is when its title and the player's
// clock should change.
//
// Threads: the deck has a thread of its own that starts decoders and raises
// every event; the playout hands it the mixer's events (HandleEvent) and
// commands come from any thread. Its state is its thread's alone; the
// callbacks run on that thread, without any lock of the deck.
#pragma once

#include "engine/upcmplayout.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

struct TDeckItem {
    std::string Path;
    double StartSec = 0;    // where it starts playing
    double DurationSec = 0; // its length as known (0: unknown), to tell an early end
    uint64_t Tag = 0;       // the caller's own mark (a playlist entry)
};

struct TDeckOptions {
    std::string FFmpegExe = "ffmpeg";
    int FadeMs = 0;            // crossfade between items (0: joined sample-exact)
    int CutMs = 30;            // fade of an item ended at once (PlayNow, Stop)
    int StallMs = 5000;        // a decoder that gives nothing this long is skipped
    int ReadAheadMs = 4000;    // decoded ahead of the mixer, beyond the fade
    int PreparedWithinMs = 50; // how often the deck looks at its items
};

class TTrackDeck {
  public:
    TTrackDeck(TPcmMixer& Mixer, const TDeckOptions& Options);
    // Ends the thread; what the deck put in the mixer is taken out.
    ~TTrackDeck();
    TTrackDeck(const TTrackDeck&) = delete;
    TTrackDeck& operator=(const TTrackDeck&) = delete;

    // Set before Start; called on the deck's thread.
    // The item after After (the first when After is null); none when nothing follows.
    std::function<std::optional<TDeckItem>(const TDeckItem* After)> NextItem;
    std::function<void(const TDeckItem& Item, uint64_t AtTick)> OnHeard;
    std::function<void(const TDeckItem& Item, TPcmSourceState State, const std::string& Why)> OnSkipped;
    // The item played to its end (or was cut).
    std::function<void(const TDeckItem& Item, TPcmSourceState State)> OnEnded;
    // Nothing is playing and nothing follows.
    std::function<void()> OnIdle;

    // Starts the thread, which asks for the first item.
    void Start();
    void Stop();
    // Ends what plays (a short fade) and plays Item at once; what was
    // prepared to follow is dropped.
    void PlayNow(const TDeckItem& Item);
    // Asks NextItem again for what follows the item heard (the list changed):
    // a prepared item not yet heard is dropped.
    void Reprepare();
    // From the playout: one of the mixer's events.
    void HandleEvent(const TMixerEvent& Event, uint64_t AtTick);

  private:
    struct TSlot {
        TDeckItem Item;
        std::shared_ptr<TDecoderSource> Source;
        TPcmMixer::TId Input = 0; // 0: not in the mixer yet
        bool Heard = false;
        bool Leaving = false; // fading out, cut
    };
    struct TCommand {
        enum class TKind { PlayNow, Reprepare } Kind;
        TDeckItem Item;
    };
    void Run(std::stop_token Stop);
    void Apply(const TCommand& C);
    void Handle(const TMixerEvent& E, uint64_t AtTick);
    void Step();
    // Starts Item's decoder: it is the prepared item now.
    void Load(const TDeckItem& Item);
    // Starts a decoder for the item after FLast (the first when none); false
    // when nothing follows.
    bool Prepare();
    // The item in the mixer that is not leaving (null when none).
    TSlot* Current();
    // The prepared item is ready to go in the mixer: it has decoded frames,
    // or it is finished (and is then skipped).
    bool PreparedReady();
    // Puts the prepared item in the mixer: after the current one, crossfaded
    // with it, or alone.
    void Join();
    void Cut(TSlot& S);

    TPcmMixer& FMixer;
    const TDeckOptions FOptions;
    std::mutex FLock; // the two queues
    std::condition_variable_any FWake;
    std::deque<TCommand> FCommands;
    std::deque<std::pair<TMixerEvent, uint64_t>> FEvents;
    // The deck thread's own.
    std::deque<TSlot> FSlots; // in the mixer, oldest first
    std::optional<TSlot> FNext;
    std::optional<TDeckItem> FLast; // the item most recently asked for
    bool FIdle = false;
    uint64_t FIdleSince = 0;
    bool FIdleTold = false;           // OnIdle was raised for this idle stretch
    TPcmMixer::TId FNothingAfter = 0; // the input after which nothing followed when asked
    std::jthread FThread;
};
