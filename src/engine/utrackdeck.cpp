// The deck: items prepared ahead and joined or crossfaded in the mixer.
#include "engine/utrackdeck.h"

#include "platform/uclock.h"

#include <algorithm>
#include <chrono>

namespace {

// How long before the current item's end the next one is put in the mixer
// when they are joined without a fade: late enough that a change of the list
// still counts, early enough for a deck that looks every few tens of ms.
constexpr int JoinAheadMs = 500;
// With nothing left to play, how often the deck asks again.
constexpr int IdleRetryMs = 2000;
// Items skipped in one go at most, before the deck looks at its commands again.
constexpr int MaxSkipsPerStep = 4;

// The mixer's handle on a decoder the deck also looks at.
class TSharedSource final : public TPcmSource {
  public:
    explicit TSharedSource(std::shared_ptr<TDecoderSource> S) : FSource(std::move(S)) {}
    size_t Read(int16_t* Out, size_t Frames) override { return FSource->Read(Out, Frames); }
    TPcmSourceState State() override { return FSource->State(); }
    std::string Why() override { return FSource->Why(); }

  private:
    std::shared_ptr<TDecoderSource> FSource;
};

} // namespace

TTrackDeck::TTrackDeck(TPcmMixer& Mixer, const TDeckOptions& Options) : FMixer(Mixer), FOptions(Options) {}

TTrackDeck::~TTrackDeck() {
    Stop();
}

void TTrackDeck::Start() {
    if (FThread.joinable()) return;
    FThread = std::jthread([this](std::stop_token Stop) { Run(Stop); });
}

void TTrackDeck::Stop() {
    if (!FThread.joinable()) return;
    FThread.request_stop();
    FThread.join();
    for (auto& S : FSlots)
        if (S.Input) FMixer.Remove(S.Input);
    FSlots.clear();
    FNext.reset();
}

void TTrackDeck::PlayNow(const TDeckItem& Item) {
    {
        std::lock_guard<std::mutex> L(FLock);
        FCommands.push_back({TCommand::TKind::PlayNow, Item});
    }
    FWake.notify_all();
}

void TTrackDeck::Reprepare() {
    {
        std::lock_guard<std::mutex> L(FLock);
        FCommands.push_back({TCommand::TKind::Reprepare, {}});
    }
    FWake.notify_all();
}

void TTrackDeck::HandleEvent(const TMixerEvent& Event, uint64_t AtTick) {
    {
        std::lock_guard<std::mutex> L(FLock);
        FEvents.emplace_back(Event, AtTick);
    }
    FWake.notify_all();
}

void TTrackDeck::Run(std::stop_token Stop) {
    while (!Stop.stop_requested()) {
        std::deque<TCommand> Commands;
        std::deque<std::pair<TMixerEvent, uint64_t>> Events;
        {
            std::unique_lock<std::mutex> L(FLock);
            FWake.wait_for(L, Stop, std::chrono::milliseconds(FOptions.PreparedWithinMs),
                           [&] { return !FCommands.empty() || !FEvents.empty(); });
            Commands.swap(FCommands);
            Events.swap(FEvents);
        }
        if (Stop.stop_requested()) return;
        for (const auto& [E, Tick] : Events)
            Handle(E, Tick);
        for (const auto& C : Commands)
            Apply(C);
        Step();
    }
}

TTrackDeck::TSlot* TTrackDeck::Current() {
    for (auto It = FSlots.rbegin(); It != FSlots.rend(); ++It)
        if (!It->Leaving) return &*It;
    return nullptr;
}

void TTrackDeck::Cut(TSlot& S) {
    if (S.Leaving) return;
    S.Leaving = true;
    FMixer.Ramp(S.Input, 0.0, FMixer.Format().FramesOfMs(FOptions.CutMs), true);
}

void TTrackDeck::Apply(const TCommand& C) {
    switch (C.Kind) {
    case TCommand::TKind::PlayNow:
        for (auto& S : FSlots)
            Cut(S);
        FIdle = FIdleTold = false;
        Load(C.Item);
        break;
    case TCommand::TKind::Reprepare:
        FNothingAfter = 0;
        if (FNext) {
            // Asked for again after the item heard.
            FNext.reset();
            if (const TSlot* Cur = Current()) FLast = Cur->Item;
        }
        FIdle = false;
        break;
    }
}

void TTrackDeck::Load(const TDeckItem& Item) {
    const TPcmFormat& F = FMixer.Format();
    TDecoderOptions O;
    O.StallMs = FOptions.StallMs;
    O.MaxBufferBytes = F.FramesOfMs(FOptions.FadeMs + FOptions.ReadAheadMs) * F.FrameBytes();
    if (Item.DurationSec > Item.StartSec)
        O.ExpectedFrames = F.FramesOfMs(static_cast<int64_t>((Item.DurationSec - Item.StartSec) * 1000));
    TSlot Slot;
    Slot.Item = Item;
    Slot.Source = std::make_shared<TDecoderSource>(FOptions.FFmpegExe,
                                                   FileDecoderArgs(Item.Path, Item.StartSec, F), F, O);
    FLast = Item;
    FNext = std::move(Slot);
}

bool TTrackDeck::Prepare() {
    std::optional<TDeckItem> Item = NextItem ? NextItem(FLast ? &*FLast : nullptr) : std::nullopt;
    if (!Item) return false;
    Load(*Item);
    return true;
}

bool TTrackDeck::PreparedReady() {
    return FNext && (FNext->Source->BufferedFrames() > 0 || SourceFinished(FNext->Source->State()));
}

void TTrackDeck::Join() {
    TSlot Slot = std::move(*FNext);
    FNext.reset();
    TSlot* Cur = Current();
    const size_t Fade = FMixer.Format().FramesOfMs(FOptions.FadeMs);
    if (!Cur) {
        Slot.Input = FMixer.Add(std::make_unique<TSharedSource>(Slot.Source));
    } else if (Fade == 0) {
        Slot.Input = FMixer.Follow(Cur->Input, std::make_unique<TSharedSource>(Slot.Source));
        // Its input ended between the look and the join: the item goes in alone.
        if (!Slot.Input) Slot.Input = FMixer.Add(std::make_unique<TSharedSource>(Slot.Source));
    } else {
        // The fade-out ends on the current item's last frame.
        const size_t Left = Cur->Source->BufferedFrames();
        Cur->Leaving = true;
        FMixer.Ramp(Cur->Input, 0.0, Left, true);
        Slot.Input = FMixer.Add(std::make_unique<TSharedSource>(Slot.Source), 1.0, std::min(Fade, Left));
    }
    FSlots.push_back(std::move(Slot));
}

void TTrackDeck::Handle(const TMixerEvent& E, uint64_t AtTick) {
    auto It = std::find_if(FSlots.begin(), FSlots.end(), [&](const TSlot& S) { return S.Input == E.Input; });
    if (It == FSlots.end()) return;
    switch (E.Kind) {
    case TMixerEvent::TKind::FirstSample:
        It->Heard = true;
        if (OnHeard) OnHeard(It->Item, AtTick);
        return;
    case TMixerEvent::TKind::Finished:
        if (!It->Heard && E.State != TPcmSourceState::Ended) {
            if (OnSkipped) OnSkipped(It->Item, E.State, E.Why);
        } else if (OnEnded) {
            OnEnded(It->Item, E.State);
        }
        break;
    case TMixerEvent::TKind::Removed:
        if (OnEnded) OnEnded(It->Item, TPcmSourceState::Ended);
        break;
    }
    FSlots.erase(It);
}

void TTrackDeck::Step() {
    if (FIdle && TickMs() - FIdleSince >= static_cast<uint64_t>(IdleRetryMs)) FIdle = false;
    for (int Skips = 0; Skips < MaxSkipsPerStep; ++Skips) {
        TSlot* Cur = Current();
        // The next item is asked for once the current one is decoded to its end.
        // Once nothing followed the item playing, the list is asked again
        // when it has ended (or when told that the list changed).
        const bool AskedAlready = Cur && FNothingAfter == Cur->Input;
        if (!FNext && !FIdle && !AskedAlready && (!Cur || Cur->Source->DecoderDone())) {
            if (!Prepare()) {
                if (Cur) FNothingAfter = Cur->Input;
                if (!Cur && FSlots.empty()) {
                    FIdle = true;
                    FIdleSince = TickMs();
                    if (!FIdleTold && OnIdle) OnIdle();
                    FIdleTold = true;
                }
                return;
            }
            FIdleTold = false;
        }
        if (!FNext || !PreparedReady()) return;
        const TPcmSourceState State = FNext->Source->State();
        if (SourceFinished(State) && FNext->Source->FramesRead() == 0 &&
            FNext->Source->BufferedFrames() == 0) {
            // Nothing to hear from it: skipped before it reaches the mixer.
            if (OnSkipped) OnSkipped(FNext->Item, State, FNext->Source->Why());
            FNext.reset();
            continue;
        }
        if (!Cur) {
            Join();
            return;
        }
        if (!Cur->Source->DecoderDone()) return;
        const size_t Left = Cur->Source->BufferedFrames();
        const int AheadMs = std::max(FOptions.FadeMs, JoinAheadMs);
        if (Left <= FMixer.Format().FramesOfMs(AheadMs)) Join();
        return;
    }
}
