// Test helpers for what a listener hears: record a stream with FFmpeg and find
// its dominant tone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Records Seconds of the stream at Url (an HTTP listener URL, or any input
// FFmpeg reads) decoded to mono signed 16-bit samples at Rate Hz. Throws
// std::runtime_error with FFmpeg's messages when nothing could be recorded.
std::vector<int16_t> RecordListener(const std::string& Url, double Seconds, int Rate = 16000);

// Frequency in Hz of the strongest component between 50 and 5000 Hz (0 for
// silence or too few samples).
double DominantFrequency(const std::vector<int16_t>& Samples, int Rate);
