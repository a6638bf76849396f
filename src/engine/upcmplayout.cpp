// The mixer's clock: blocks mixed and handed out ahead of the wall clock.
#include "engine/upcmplayout.h"

#include "platform/uclock.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>

TPcmPlayout::TPcmPlayout(TPcmMixer& Mixer, int BlockMs, int LeadMs)
    : FMixer(Mixer), FBlockMs(std::clamp(BlockMs, 5, 20)), FLeadMs(std::max(LeadMs, 0)) {}

TPcmPlayout::~TPcmPlayout() {
    Stop();
}

void TPcmPlayout::AddSink(std::shared_ptr<TPcmSink> Sink) {
    std::lock_guard<std::mutex> L(FSinkLock);
    FSinks.push_back(std::move(Sink));
}

void TPcmPlayout::RemoveSink(const std::shared_ptr<TPcmSink>& Sink) {
    std::lock_guard<std::mutex> L(FSinkLock);
    std::erase(FSinks, Sink);
}

void TPcmPlayout::Start() {
    if (FThread.joinable()) return;
    FStartFrame = FMixer.Position();
    FStartTick.store(TickMs());
    FThread = std::jthread([this](std::stop_token Stop) { Run(Stop); });
}

void TPcmPlayout::Stop() {
    if (!FThread.joinable()) return;
    FThread.request_stop();
    FThread.join();
}

uint64_t TPcmPlayout::TickOfFrame(uint64_t Frame) const {
    const uint64_t Rate = static_cast<uint64_t>(FMixer.Format().Rate);
    const uint64_t Rel = Frame > FStartFrame ? Frame - FStartFrame : 0;
    return FStartTick.load() + Rel * 1000 / Rate;
}

void TPcmPlayout::Run(std::stop_token Stop) {
    const TPcmFormat Format = FMixer.Format();
    const size_t Block = Format.FramesOfMs(FBlockMs);
    std::vector<int16_t> Pcm(Block * static_cast<size_t>(Format.Channels));
    std::vector<std::shared_ptr<TPcmSink>> Sinks;
    std::mutex Sleep;
    std::condition_variable_any Wake;
    const uint64_t Start = FStartTick.load();
    uint64_t Out = 0; // frames handed out
    while (!Stop.stop_requested()) {
        // Everything due by now plus the lead goes out; a thread that was held
        // up catches up at once, so the audio keeps to the wall clock.
        const uint64_t Due = Format.FramesOfMs(static_cast<int64_t>(TickMs() - Start) + FLeadMs);
        while (Out + Block <= Due && !Stop.stop_requested()) {
            const uint64_t At = FStartFrame + Out;
            FMixer.Mix(Pcm.data(), Block);
            {
                std::lock_guard<std::mutex> L(FSinkLock);
                Sinks = FSinks;
            }
            for (auto& S : Sinks)
                S->WritePcm(Pcm.data(), Block);
            if (OnPcm) OnPcm(Pcm.data(), Block, At);
            Out += Block;
            FFramesOut.store(Out);
            if (OnEvent)
                for (const auto& E : FMixer.TakeEvents())
                    OnEvent(E, TickOfFrame(E.AtFrame));
            else
                FMixer.TakeEvents();
        }
        std::unique_lock<std::mutex> L(Sleep);
        Wake.wait_for(L, Stop, std::chrono::milliseconds(std::max(FBlockMs / 2, 2)), [] { return false; });
    }
}
