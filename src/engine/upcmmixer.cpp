// The on-air mixer's arithmetic: gain ramps, sample-exact follow-ups, sums.
#include "engine/upcmmixer.h"

#include <algorithm>
#include <cmath>

void TGainRamp::Set(double To, size_t Frames) {
    Target = To;
    if (Frames == 0) {
        Gain = To;
        Left = 0;
        Step = 0;
        return;
    }
    // E.g. from 1.0 to 0.0 over 4 frames: Step is -0.25, and Next returns 1.0, 0.75, 0.5, 0.25,
    // then 0.0 from the fifth frame on.
    Step = (To - Gain) / static_cast<double>(Frames);
    Left = Frames;
}

TPcmMixer::TPcmMixer(const TPcmFormat& Format) : FFormat(Format) {}

TPcmMixer::TId TPcmMixer::AddLocked(std::unique_ptr<TPcmSource> Source, double Gain, size_t FadeInFrames) {
    TInput In;
    // Ids come from one counter shared with Follow, so added and queued sources never share an id
    // and 0 is never handed out.
    In.Id = FNextId++;
    In.Source = std::move(Source);
    // With a fade in the ramp starts from silence; otherwise Set with zero frames just sets Gain.
    In.Gain.Gain = FadeInFrames ? 0.0 : Gain;
    In.Gain.Set(Gain, FadeInFrames);
    FInputs.push_back(std::move(In));
    return FInputs.back().Id;
}

TPcmMixer::TId TPcmMixer::Add(std::unique_ptr<TPcmSource> Source, double Gain, size_t FadeInFrames) {
    if (!Source) return 0;
    std::lock_guard<std::mutex> L(FLock);
    return AddLocked(std::move(Source), Gain, FadeInFrames);
}

TPcmMixer::TInput* TPcmMixer::FindLocked(TId Id) {
    for (auto& In : FInputs)
        if (In.Id == Id) return &In;
    return nullptr;
}

TPcmMixer::TId TPcmMixer::Follow(TId After, std::unique_ptr<TPcmSource> Next) {
    if (!Next) return 0;
    std::lock_guard<std::mutex> L(FLock);
    for (auto& In : FInputs) {
        // Matches the input whose id is After or whose queue holds After; Next is appended at the
        // end of that input's queue.
        const bool Queued =
            std::any_of(In.Next.begin(), In.Next.end(), [&](auto& N) { return N.first == After; });
        if (In.Id != After && !Queued) continue;
        const TId Id = FNextId++;
        In.Next.emplace_back(Id, std::move(Next));
        return Id;
    }
    return 0;
}

bool TPcmMixer::Ramp(TId Id, double Gain, size_t Frames, bool RemoveAtEnd) {
    std::lock_guard<std::mutex> L(FLock);
    TInput* In = FindLocked(Id);
    if (!In) return false;
    In->Gain.Set(Gain, Frames);
    // RemoveAtEnd is overwritten on each call, so a later Ramp without it cancels a pending
    // removal.
    In->RemoveAtEnd = RemoveAtEnd;
    return true;
}

TPcmMixer::TId TPcmMixer::Crossfade(TId From, std::unique_ptr<TPcmSource> To, size_t Frames) {
    if (!To) return 0;
    std::lock_guard<std::mutex> L(FLock);
    TInput* In = FindLocked(From);
    if (!In) return 0;
    // The target, not the current gain, so a crossfade in the middle of a ramp brings To to where
    // From was heading.
    const double Gain = In->Gain.Target;
    In->Gain.Set(0.0, Frames);
    // With Frames 0 the old input sits at gain 0 with no ramp left and is dropped at the end of
    // the next block mixed.
    In->RemoveAtEnd = true;
    // What was queued behind the old input now follows the new one.
    auto Queue = std::move(In->Next);
    In->Next.clear();
    const TId Id = AddLocked(std::move(To), Gain, Frames);
    FindLocked(Id)->Next = std::move(Queue);
    return Id;
}

bool TPcmMixer::Remove(TId Id) {
    std::lock_guard<std::mutex> L(FLock);
    auto It = std::find_if(FInputs.begin(), FInputs.end(), [&](const TInput& In) { return In.Id == Id; });
    if (It == FInputs.end()) return false;
    // Queued sources that will now never play are reported removed too, at the current mix
    // position.
    Event(TMixerEvent::TKind::Removed, It->Id, FPosition);
    for (auto& N : It->Next)
        Event(TMixerEvent::TKind::Removed, N.first, FPosition);
    FInputs.erase(It);
    return true;
}

TPcmMixer::TId TPcmMixer::PlayEffect(std::shared_ptr<const std::string> Pcm, double Gain) {
    if (!Pcm) return 0;
    // Goes through Add, so an effect is an ordinary input starting at the next block.
    return Add(std::make_unique<TMemorySource>(std::move(Pcm), FFormat), Gain);
}

void TPcmMixer::SetVolume(double Gain, size_t Frames) {
    std::lock_guard<std::mutex> L(FLock);
    FVolume.Set(std::max(0.0, Gain), Frames);
}

void TPcmMixer::Event(TMixerEvent::TKind Kind, TId Id, uint64_t AtFrame, TPcmSourceState State,
                      std::string Why) {
    // Called only with FLock held, from the mixer's locked members.
    FEvents.push_back(TMixerEvent{Kind, Id, AtFrame, State, std::move(Why)});
}

bool TPcmMixer::MixInput(TInput& In, size_t Frames) {
    const size_t Ch = static_cast<size_t>(FFormat.Channels);
    size_t Done = 0;
    while (Done < Frames) {
        // Reads at most what is left of the block into FRead, which Mix has sized for a whole
        // block.
        const size_t N = In.Source->Read(FRead.data(), Frames - Done);
        if (N > 0) {
            if (!In.Heard) {
                In.Heard = true;
                Event(TMixerEvent::TKind::FirstSample, In.Id, FPosition + Done);
            }
            float* Acc = FAcc.data() + Done * Ch;
            const int16_t* Src = FRead.data();
            for (size_t F = 0; F < N; ++F) {
                // Each frame advances the input's ramp once, and that gain applies to all of its
                // channels.
                const auto G = static_cast<float>(In.Gain.Next());
                for (size_t C = 0; C < Ch; ++C)
                    *Acc++ += G * static_cast<float>(*Src++);
            }
            Done += N;
            continue;
        }
        const TPcmSourceState State = In.Source->State();
        // A source with nothing to give yet, but not finished, stays in the mix and may resume in
        // a later block.
        if (!SourceFinished(State)) break; // nothing yet: silent for the rest of this block
        Event(TMixerEvent::TKind::Finished, In.Id, FPosition + Done, State, In.Source->Why());
        if (In.Next.empty()) return false;
        // The queued source takes over the input's slot, id, gain ramp and RemoveAtEnd, going on
        // at the next frame of this block.
        In.Id = In.Next.front().first;
        In.Source = std::move(In.Next.front().second);
        In.Next.pop_front();
        In.Heard = false;
    }
    // The ramp keeps time through frames the source could not fill.
    for (; Done < Frames; ++Done)
        In.Gain.Next();
    // E.g. Ramp to 0 over 30 frames with RemoveAtEnd ends the input at the close of the block in
    // which those 30 frames have been mixed.
    if (In.RemoveAtEnd && In.Gain.Left == 0) {
        Event(TMixerEvent::TKind::Removed, In.Id, FPosition + Frames);
        for (auto& N : In.Next)
            Event(TMixerEvent::TKind::Removed, N.first, FPosition + Frames);
        return false;
    }
    return true;
}

void TPcmMixer::Mix(int16_t* Out, size_t Frames) {
    std::lock_guard<std::mutex> L(FLock);
    const size_t Samples = Frames * static_cast<size_t>(FFormat.Channels);
    // The accumulator is zeroed every block; FRead only grows.
    FAcc.assign(Samples, 0.0f);
    if (FRead.size() < Samples) FRead.resize(Samples);
    for (size_t I = 0; I < FInputs.size();) {
        // An index loop, because a finished input is erased in place and the next one shifts into
        // slot I.
        if (MixInput(FInputs[I], Frames))
            ++I;
        else
            FInputs.erase(FInputs.begin() + static_cast<std::ptrdiff_t>(I));
    }
    const size_t Ch = static_cast<size_t>(FFormat.Channels);
    for (size_t F = 0; F < Frames; ++F) {
        const auto G = static_cast<float>(FVolume.Next());
        for (size_t C = 0; C < Ch; ++C) {
            // Scaled by the master volume per frame, rounded, then clipped, e.g. a sum of 40000
            // becomes 32767.
            const float V = std::nearbyint(FAcc[F * Ch + C] * G);
            Out[F * Ch + C] = static_cast<int16_t>(std::clamp(V, -32768.0f, 32767.0f));
        }
    }
    // Event frames recorded during this block are based on the position before this advance.
    FPosition += Frames;
}

std::vector<TMixerEvent> TPcmMixer::TakeEvents() {
    std::lock_guard<std::mutex> L(FLock);
    std::vector<TMixerEvent> Out;
    // Swapping hands the events over and leaves an empty list for the next ones.
    Out.swap(FEvents);
    return Out;
}

uint64_t TPcmMixer::Position() const {
    std::lock_guard<std::mutex> L(FLock);
    return FPosition;
}

bool TPcmMixer::Has(TId Id) const {
    std::lock_guard<std::mutex> L(FLock);
    for (auto& In : FInputs)
        if (In.Id == Id) return true;
    return false;
}

size_t TPcmMixer::InputCount() const {
    std::lock_guard<std::mutex> L(FLock);
    return FInputs.size();
}
