// The on-air mixer: sums its inputs into blocks of PCM.
//
// Every input is a PCM source with a gain that ramps linearly from one value
// to another over a number of frames: a fade in, a fade out, both at once for
// a crossfade (the two tracks heard together for its whole length). An input
// may have sources queued behind it that follow it sample-exact: when one ends
// within a block, the next one goes on in the same block at the next frame,
// under the same gain. Effects are inputs over the rest, started at the first
// frame of the next block mixed after they were asked for. A master volume
// (ramped, so a change never clicks) applies to the sum, which is clipped to
// the 16-bit range.
//
// Mixing never waits: an input that has no frames yet is silent for the rest
// of that block. What happens is told through events, in order, with the
// frame of the mix at which it happened: the first frame of a source heard,
// and a source finished (ended, ended early, failed or stalled) or removed.
//
// Threads: every member may be called from any thread; each takes the mixer's
// lock for as long as a block takes to mix (sources' reads copy from memory).
#pragma once

#include "engine/upcmsource.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A gain that moves linearly to a target: frame k of a ramp of N frames from
// A to B gets A + (B - A) * k / N; the frame after the ramp gets B.
struct TGainRamp {
    double Gain = 1.0;
    double Target = 1.0;
    double Step = 0;
    size_t Left = 0; // frames of the ramp still to go

    void Set(double To, size_t Frames);
    // The gain of the next frame (and the ramp moves on by one).
    double Next() {
        const double G = Gain;
        if (Left > 0 && --Left == 0)
            Gain = Target;
        else if (Left > 0)
            Gain += Step;
        return G;
    }
};

struct TMixerEvent {
    enum class TKind {
        FirstSample, // the source's first frame was mixed at AtFrame
        Finished,    // the source gave its last frame before AtFrame (State says why)
        Removed      // the input was taken out at AtFrame (faded out, or asked)
    };
    TKind Kind = TKind::FirstSample;
    uint64_t Input = 0;
    uint64_t AtFrame = 0;
    TPcmSourceState State = TPcmSourceState::Playing;
    std::string Why;
};

class TPcmMixer {
  public:
    using TId = uint64_t; // 0: none

    explicit TPcmMixer(const TPcmFormat& Format);
    const TPcmFormat& Format() const { return FFormat; }

    // Adds Source, heard from the next block on: at Gain, or fading in from
    // silence to Gain over FadeInFrames.
    TId Add(std::unique_ptr<TPcmSource> Source, double Gain = 1.0, size_t FadeInFrames = 0);
    // Queues Next to follow the input After (or what already follows it)
    // sample-exact; 0 when After is not in the mix.
    TId Follow(TId After, std::unique_ptr<TPcmSource> Next);
    // Ramps the input's gain to Gain over Frames (0: at once); with
    // RemoveAtEnd the input is taken out when the ramp is done.
    bool Ramp(TId Id, double Gain, size_t Frames, bool RemoveAtEnd = false);
    // Fades From out and To in over the same Frames, from the next block on;
    // To's id (0 and To dropped when From is not in the mix).
    TId Crossfade(TId From, std::unique_ptr<TPcmSource> To, size_t Frames);
    // Takes the input out at once (with whatever follows it).
    bool Remove(TId Id);
    // Samples of an effect (Format's rate and channels) heard from the next block on.
    TId PlayEffect(std::shared_ptr<const std::string> Pcm, double Gain = 1.0);
    // The master volume (0..1 and above), ramped over Frames.
    void SetVolume(double Gain, size_t Frames);

    // Mixes the next Frames frames into Out (Frames x channels samples).
    void Mix(int16_t* Out, size_t Frames);
    // Events since the last call, oldest first.
    std::vector<TMixerEvent> TakeEvents();

    // Frames mixed so far.
    uint64_t Position() const;
    bool Has(TId Id) const;
    size_t InputCount() const;

  private:
    struct TInput {
        TId Id = 0;
        std::unique_ptr<TPcmSource> Source;
        std::deque<std::pair<TId, std::unique_ptr<TPcmSource>>> Next;
        TGainRamp Gain;
        bool RemoveAtEnd = false;
        bool Heard = false; // its first frame was mixed
    };
    TId AddLocked(std::unique_ptr<TPcmSource> Source, double Gain, size_t FadeInFrames);
    TInput* FindLocked(TId Id);
    // Adds Frames frames of the input to FAcc from Offset on; false when the
    // input is done (finished with nothing following, or faded out).
    bool MixInput(TInput& In, size_t Frames);
    void Event(TMixerEvent::TKind Kind, TId Id, uint64_t AtFrame,
               TPcmSourceState State = TPcmSourceState::Playing, std::string Why = {});

    const TPcmFormat FFormat;
    mutable std::mutex FLock;
    std::vector<TInput> FInputs;
    TGainRamp FVolume;
    uint64_t FPosition = 0;
    TId FNextId = 1;
    std::vector<float> FAcc;
    std::vector<int16_t> FRead;
    std::vector<TMixerEvent> FEvents;
};
