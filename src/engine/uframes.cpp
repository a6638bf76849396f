/*
 * Cuts a byte stream into MP3 or ADTS AAC frames by reading frame headers. Append adds bytes, and
 * Next hands out frames as offsets into FBuf starting at FPos. Consume erases what was handed out,
 * so each frame must be used before the next Consume or Append.
 */
#include "engine/uframes.h"

#include <algorithm>

namespace {

bool ParseMp3(const unsigned char* P, size_t& Size, int64_t& DurUs) {
    if (P[0] != 0xFF || (P[1] & 0xE0) != 0xE0) return false;
    const int Version = (P[1] >> 3) & 3; // 0: 2.5, 2: 2, 3: 1
    const int Layer = (P[1] >> 1) & 3;   // 1: Layer III
    if (Version == 1 || Layer != 1) return false;
    const int BitrateIndex = P[2] >> 4;
    const int RateIndex = (P[2] >> 2) & 3;
    const int Padding = (P[2] >> 1) & 1;
    if (BitrateIndex == 0 || BitrateIndex == 15 || RateIndex == 3) return false;
    static const int Mpeg1Kbps[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static const int Mpeg2Kbps[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    static const int Rates[3] = {44100, 48000, 32000};
    const bool Mpeg1 = Version == 3;
    const int Kbps = Mpeg1 ? Mpeg1Kbps[BitrateIndex] : Mpeg2Kbps[BitrateIndex];
    int Rate = Rates[RateIndex];
    if (Version == 2) Rate /= 2;
    if (Version == 0) Rate /= 4;
    const int Samples = Mpeg1 ? 1152 : 576;
    // At 128 kbps and 44100 Hz MPEG-1: 144 * 128000 / 44100 = 417 bytes, plus one with padding;
    // the duration is 1152 * 1000000 / 44100 = 26122 us.
    Size = static_cast<size_t>((Samples / 8) * Kbps * 1000 / Rate + Padding);
    DurUs = static_cast<int64_t>(Samples) * 1000000 / Rate;
    return Size >= 4;
}

bool ParseAdts(const unsigned char* P, size_t& Size, int64_t& DurUs) {
    if (P[0] != 0xFF || (P[1] & 0xF6) != 0xF0) return false; // sync, layer 0
    static const int Rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                  22050, 16000, 12000, 11025, 8000,  7350};
    const int RateIndex = (P[2] >> 2) & 15;
    if (RateIndex >= 13) return false;
    // The 13-bit frame length spans bytes 3 to 5. One block at 44100 Hz lasts 1024 * 1000000 /
    // 44100 = 23219 us.
    Size = (static_cast<size_t>(P[3] & 3) << 11) | (static_cast<size_t>(P[4]) << 3) | (P[5] >> 5);
    const int Blocks = (P[6] & 3) + 1;
    if (Size < 7) return false;
    DurUs = static_cast<int64_t>(1024) * Blocks * 1000000 / Rates[RateIndex];
    return true;
}

} // namespace

bool TAudioFrameSplitter::ParseHeader(const unsigned char* P, size_t& Size, int64_t& DurUs) {
    return ParseMp3(P, Size, DurUs) || ParseAdts(P, Size, DurUs);
}

bool TAudioFrameSplitter::Next(TAudioFrame& Frame, bool AtEnd) {
    const size_t End = FBuf.size();
    if (FPos >= End) return false;
    const auto* B = reinterpret_cast<const unsigned char*>(FBuf.data());
    size_t Size = 0;
    int64_t Dur = 0;
    // Seven bytes are needed to read either header. At the end, a cut-off frame is handed out
    // short but still carries its full duration.
    if (End - FPos >= 7 && ParseHeader(B + FPos, Size, Dur)) {
        if (End - FPos < Size && !AtEnd) return false;
        Frame = {FPos, std::min(Size, End - FPos), Dur};
        FPos += Frame.Size;
        return true;
    }
    if (End - FPos < 7 && !AtEnd) return false;
    // Not a frame here: hand out everything up to the next frame header.
    size_t Scan = FPos + 1;
    while (Scan + 7 <= End && !ParseHeader(B + Scan, Size, Dur))
        ++Scan;
    if (Scan + 7 > End) {
        if (!AtEnd) {
            // Keep the last bytes: they may be the start of a header.
            if (End - FPos <= 6) return false;
            Scan = End - 6;
        } else {
            Scan = End;
        }
    }
    Frame = {FPos, Scan - FPos, 0};
    FPos = Scan;
    return true;
}

void TAudioFrameSplitter::Consume() {
    FBuf.erase(0, FPos);
    FPos = 0;
}
