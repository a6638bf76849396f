// One output of the broadcast: connection, pump and encoder.
#include "engine/uonairoutput.h"

#include "base/utext.h"
#include "engine/uicecast.h"

#include <algorithm>

namespace {

// What the pump holds for a server that takes nothing, in seconds of the stream.
constexpr int MaxQueueSec = 4;

} // namespace

TOnAirOutput::~TOnAirOutput() {
    Stop();
}

bool TOnAirOutput::Start(const TStreamProfile& Profile, const TPcmFormat& Format,
                         const std::string& FFmpegExe, const TShoutLogFn& Log, std::string& Err,
                         std::stop_token Stop) {
    // Drops any previous connection and encoder first.
    this->Stop();
    std::unique_ptr<TTcpClient> Sock = OpenSourceConnection(Profile, Log, Err, Stop);
    if (!Sock) return false;
    // The pump holds MaxQueueSec seconds at the profile's bitrate, floored at 8 kbit/s; e.g. 128
    // gives 128 * 1000 / 8 * 4 = 64000 bytes.
    const size_t MaxQueue = static_cast<size_t>(std::max(Profile.Bitrate, 8)) * 1000 / 8 * MaxQueueSec;
    FPump = std::make_unique<TSourcePump>(std::move(Sock), MaxQueue, Log);
    FEncoder = std::make_shared<TPcmEncoder>(Format);
    // A raw pointer is captured: the encoder's reader thread calls the lambda, and Stop ends that
    // thread before resetting the pump.
    TSourcePump* Pump = FPump.get();
    FEncoder->OnBytes = [this, Pump](const char* Data, size_t Count) {
        Pump->Offer(Data, Count);
        if (OnBytes) OnBytes(Data, Count);
    };
    if (!FEncoder->Start(FFmpegExe, PcmEncoderArgs(Profile, Format), Err)) {
        // Also closes the connection the server already accepted.
        this->Stop();
        return false;
    }
    return true;
}

void TOnAirOutput::Stop() {
    // The encoder goes first because its reader thread still offers bytes to the pump.
    if (FEncoder) FEncoder->Stop();
    FEncoder.reset();
    FPump.reset();
}

bool TOnAirOutput::Failed() const {
    return (FPump && FPump->Failed()) || (FEncoder && !FEncoder->Running());
}

std::string TOnAirOutput::Error() const {
    // A pump failure is reported ahead of an encoder one.
    if (FPump && FPump->Failed()) return FPump->Error();
    if (FEncoder && !FEncoder->Running()) {
        const std::string Text = TrimText(FEncoder->ErrorText());
        return Text.empty() ? std::string("O encoder parou.") : "O encoder parou: " + Text;
    }
    return {};
}
