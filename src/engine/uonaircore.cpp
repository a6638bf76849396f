// One broadcast on the on-air core.
#include "engine/uonaircore.h"

#include <algorithm>

namespace {

// The lead of the mixer over the wall clock: what is asked of it (an effect,
// a fade) is heard this much later, plus the encoder's own delay.
constexpr int LeadMs = 100;
constexpr int BlockMs = 10;
constexpr int VolumeRampMs = 50;
constexpr int EffectCutMs = 30;

} // namespace

TPcmFormat OnAirFormat(const TStreamProfile& P) {
    // Any rate under 8000 (an unset 0 included) becomes 48000, and any channel count other than 1
    // becomes 2; e.g. 44100 Hz with 0 channels gives 44100 Hz stereo.
    return TPcmFormat{P.SampleRate < 8000 ? 48000 : P.SampleRate, P.Channels == 1 ? 1 : 2};
}

TOnAirCore::~TOnAirCore() {
    Stop();
}

bool TOnAirCore::Start(const TStreamProfile& Profile, const std::string& FFmpegExe, const TShoutLogFn& Log,
                       std::string& Err, std::stop_token Stop) {
    // Tears down a broadcast already running, so a second Start replaces it instead of adding a
    // second clock and output.
    this->Stop();
    FProfile = Profile;
    FExe = FFmpegExe;
    FFormat = OnAirFormat(Profile);
    auto Output = std::make_unique<TOnAirOutput>();
    Output->OnBytes = OnBytes;
    // The output is built first in a local: when the server refuses or FFmpeg fails, nothing else
    // exists yet and Running stays false.
    if (!Output->Start(Profile, FFormat, FFmpegExe, Log, Err, Stop)) return false;

    FMixer = std::make_unique<TPcmMixer>(FFormat);
    // The playout keeps a reference to the mixer, which is why Stop resets the playout before the
    // mixer.
    FPlayout = std::make_unique<TPcmPlayout>(*FMixer, BlockMs, LeadMs);
    FPlayout->OnPcm = OnPcm;
    switch (Profile.Source()) {
    case asTest:
        FMixer->Add(std::make_unique<TToneSource>(FFormat, 440, 0.125));
        break;
    case asDevice: {
        TDecoderOptions O;
        O.MaxBufferBytes = FFormat.FramesOfMs(1000) * FFormat.FrameBytes();
        FCaptureId = FMixer->Add(std::make_unique<TDecoderSource>(
            FFmpegExe, CaptureDecoderArgs(Profile.AudioDevice, FFormat), FFormat, O));
        // FCaptureId is set before the playout thread starts, since the event lambda reads it
        // without a lock.
        FCapture.store(TCapture::Waiting);
        break;
    }
    case asPlayer: {
        TDeckOptions O;
        O.FFmpegExe = FFmpegExe;
        // A negative fade counts as none; e.g. FadeSec 3 gives 3000 ms.
        O.FadeMs = std::max(Profile.FadeSec, 0) * 1000;
        FDeck = std::make_unique<TTrackDeck>(*FMixer, O);
        // The hooks are copied here, so changes to Player after Start do not reach this deck.
        FDeck->NextItem = Player.NextItem;
        FDeck->OnHeard = Player.OnHeard;
        FDeck->OnSkipped = Player.OnSkipped;
        FDeck->OnEnded = Player.OnEnded;
        FDeck->OnIdle = Player.OnIdle;
        break;
    }
    }
    FPlayout->OnEvent = [this](const TMixerEvent& E, uint64_t AtTick) {
        if (FDeck) FDeck->HandleEvent(E, AtTick);
        // The first event for the capture input settles its state: FirstSample gives Heard, while
        // a Finished or Removed arriving first gives Failed.
        if (FCaptureId != 0 && E.Input == FCaptureId && FCapture.load() == TCapture::Waiting)
            FCapture.store(E.Kind == TMixerEvent::TKind::FirstSample ? TCapture::Heard : TCapture::Failed);
        if (OnEvent) OnEvent(E, AtTick);
    };
    // The sink is attached before the clock starts, so the first mixed block already reaches the
    // encoder.
    FPlayout->AddSink(Output->Sink());
    FOutput = std::move(Output);
    FPlayout->Start();
    if (FDeck) FDeck->Start();
    return true;
}

void TOnAirCore::Stop() {
    // The deck and the clock, which both use the mixer, stop before the output and the mixer go;
    // every step checks for null, so Stop may run repeatedly or before any Start.
    if (FDeck) FDeck->Stop();
    if (FPlayout) FPlayout->Stop();
    FDeck.reset();
    FPlayout.reset();
    if (FOutput) FOutput->Stop();
    FOutput.reset();
    FMixer.reset();
    // Cleared so a later Start never cuts an id of the mixer just destroyed.
    FLastEffect.store(0);
    FCaptureId = 0;
    FCapture.store(TCapture::None);
}

bool TOnAirCore::ReconnectOutput(const TShoutLogFn& Log, std::string& Err, std::stop_token Stop) {
    if (!FPlayout || !FOutput) {
        Err = "A transmissao nao esta no ar.";
        return false;
    }
    auto Output = std::make_unique<TOnAirOutput>();
    Output->OnBytes = OnBytes;
    // On failure FOutput is untouched, so Failed and Error still describe the old output.
    if (!Output->Start(FProfile, FFormat, FExe, Log, Err, Stop)) return false;
    // The new sink is added before the old one is removed, so no mixed block reaches neither
    // encoder.
    FPlayout->AddSink(Output->Sink());
    FPlayout->RemoveSink(FOutput->Sink());
    FOutput->Stop();
    FOutput = std::move(Output);
    return true;
}

void TOnAirCore::PlayNow(const TDeckItem& Item) {
    if (FDeck) FDeck->PlayNow(Item);
}

void TOnAirCore::Reprepare() {
    if (FDeck) FDeck->Reprepare();
}

bool TOnAirCore::PlayEffect(const std::string& Path, TFxEffectCache* Cache) {
    // The mixer and the clock stay while an output is replaced.
    if (!FMixer || !FPlayout) return false;
    TPcmMixer::TId Id = 0;
    if (Cache)
        if (auto Pcm = Cache->Find(Path, FFormat.Rate, FFormat.Channels))
            Id = FMixer->PlayEffect(std::move(Pcm));
    if (Id == 0)
        Id = FMixer->Add(std::make_unique<TDecoderSource>(FExe, FileDecoderArgs(Path, 0, FFormat), FFormat));
    if (Id == 0) return false;
    // One effect at a time: the one still playing gives way, faded out briefly.
    if (const TPcmMixer::TId Before = FLastEffect.exchange(Id))
        FMixer->Ramp(Before, 0, FFormat.FramesOfMs(EffectCutMs), true);
    return true;
}

void TOnAirCore::SetVolume(double Gain) {
    // Gains outside 0..1 are clamped, e.g. 1.5 plays at 1.0.
    if (FMixer) FMixer->SetVolume(std::clamp(Gain, 0.0, 1.0), FFormat.FramesOfMs(VolumeRampMs));
}
