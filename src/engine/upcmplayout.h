// The mixer's clock: a thread that mixes block after block and hands the PCM
// to its sinks (the encoders of the outputs), paced to the wall clock with a
// small lead, so that what is asked of the mixer (an effect, a fade) is heard
// that lead later and the encoders never run dry.
//
// The PCM observer sees every block as it goes out (levels, dead air); the
// event handler gets the mixer's events, with the wall-clock tick at which the
// frame they name leaves the program. Both are called on the playout's
// thread, without the mixer's lock.
#pragma once

#include "engine/upcmmixer.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

// Where mixed PCM goes. WritePcm must not wait on anything slow: a sink that
// cannot keep up drops what it cannot hold.
class TPcmSink {
  public:
    virtual ~TPcmSink() = default;
    virtual void WritePcm(const int16_t* Samples, size_t Frames) = 0;
};

class TPcmPlayout {
  public:
    using TPcmObserver = std::function<void(const int16_t* Samples, size_t Frames, uint64_t AtFrame)>;
    using TEventHandler = std::function<void(const TMixerEvent& Event, uint64_t AtTick)>;

    // Blocks of BlockMs (clamped to 5..20), LeadMs ahead of the wall clock.
    TPcmPlayout(TPcmMixer& Mixer, int BlockMs = 10, int LeadMs = 100);
    // Stops the thread.
    ~TPcmPlayout();
    TPcmPlayout(const TPcmPlayout&) = delete;
    TPcmPlayout& operator=(const TPcmPlayout&) = delete;

    // Set before Start.
    TPcmObserver OnPcm;
    TEventHandler OnEvent;

    void AddSink(std::shared_ptr<TPcmSink> Sink);
    void RemoveSink(const std::shared_ptr<TPcmSink>& Sink);

    void Start();
    void Stop();

    // Frames handed to the sinks so far.
    uint64_t FramesOut() const { return FFramesOut.load(); }
    // The wall-clock tick (TickMs) at which mixed frame Frame is due to be
    // heard, counted from the start of the playout.
    uint64_t TickOfFrame(uint64_t Frame) const;
    int LeadMs() const { return FLeadMs; }

  private:
    void Run(std::stop_token Stop);

    TPcmMixer& FMixer;
    const int FBlockMs;
    const int FLeadMs;
    std::mutex FSinkLock;
    std::vector<std::shared_ptr<TPcmSink>> FSinks;
    std::atomic<uint64_t> FFramesOut{0};
    std::atomic<uint64_t> FStartTick{0};
    uint64_t FStartFrame = 0; // the mixer's position at the start
    std::jthread FThread;
};
