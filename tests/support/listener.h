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

// Strength of the Hz component in Count samples from First on (Goertzel),
// as the amplitude of a sine of that frequency in the same units as the
// samples (a full-scale sine gives about 32767; silence 0).
double ToneLevel(const std::vector<int16_t>& Samples, int Rate, double Hz, size_t First, size_t Count);

// ToneLevel of consecutive windows of WindowMs each, over all the samples.
std::vector<double> ToneLevels(const std::vector<int16_t>& Samples, int Rate, double Hz, int WindowMs);

// One stretch of a recording in which a single known tone sounds.
struct TToneRun {
    int Hz = 0;
    double Seconds = 0;  // how long it sounded (windows of it, without silence)
    double StartSec = 0; // where it began in the recording
};

// What a recording of tones holds, in order: the Known tone (within 30 Hz)
// of each WindowSec stretch, consecutive repeats folded into runs. Silent
// stretches (RMS below 300) end nothing; the longest silence after the
// first tone, in milliseconds, goes to MaxSilentMs when given. A stretch
// that straddles a change may read as another frequency: only Known tones
// count.
std::vector<TToneRun> ToneRuns(const std::vector<int16_t>& Samples, int Rate, const std::vector<int>& Known,
                               double WindowSec = 0.05, int* MaxSilentMs = nullptr);
// The tones of ToneRuns alone.
std::vector<int> ToneOrder(const std::vector<TToneRun>& Runs);
