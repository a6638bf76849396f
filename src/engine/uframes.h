// The encoder's output cut into whole audio frames, each with the time it
// plays for.
//
// The engine sends a stream made of one encoder per track; every encoder adds
// its own priming and padding, so the stream holds slightly more audio than
// the wall clock has seen. Sending frame by frame, paced by the frames' audio
// time, keeps the stream in step with the clock however many tracks it holds.
//
// MP3 (MPEG-1, 2 and 2.5 Layer III) and ADTS AAC frames are recognised by
// their headers. Bytes that are neither (a tag, garbage after a broken frame)
// are passed on as a "frame" of zero duration, so nothing is ever lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct TAudioFrame {
    size_t Offset = 0; // where the frame starts in the splitter's buffer
    size_t Size = 0;   // its length in bytes
    int64_t DurUs = 0; // microseconds of audio it carries (0: not audio)
};

class TAudioFrameSplitter {
  public:
    // Appends bytes read from the encoder.
    void Append(const char* Data, size_t Count) { FBuf.append(Data, Count); }
    // Bytes waiting, in whole frames or not.
    size_t Pending() const { return FBuf.size() - FPos; }
    // The next whole frame, false when none is complete yet. AtEnd: the
    // encoder has ended, so a trailing incomplete frame is handed out as it is.
    bool Next(TAudioFrame& Frame, bool AtEnd = false);
    // The frame's bytes (valid until the next Append or Consume).
    const char* Data(const TAudioFrame& Frame) const { return FBuf.data() + Frame.Offset; }
    // Drops the frames handed out so far (call after sending them).
    void Consume();
    void Clear() {
        FBuf.clear();
        FPos = 0;
    }

    // Length and duration of the frame whose header starts at P (at least 7
    // bytes); false when P is not the start of an MP3 or ADTS frame.
    static bool ParseHeader(const unsigned char* P, size_t& Size, int64_t& DurUs);

  private:
    std::string FBuf;
    size_t FPos = 0; // the first byte not handed out
};
