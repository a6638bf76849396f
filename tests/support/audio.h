// Test helpers for audio files and for what the studio hears: tone files made
// by FFmpeg, and captures of what a PulseAudio sink plays.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class TPulseServer;

// An audio file (its format from the extension) of Seconds of a Hz tone.
// Throws std::runtime_error when FFmpeg fails.
void MakeTone(const std::string& Path, int Hz, double Seconds);
// An audio file of tones one after the other: {Hz, Seconds} each.
void MakeTones(const std::string& Path, const std::vector<std::pair<int, double>>& Parts);

// Captures Seconds of what the server's null sink plays (from its monitor
// source), mono 16-bit at Rate Hz, after dropping the capture's first 0.25 s.
// Throws std::runtime_error when the capture stalls.
// Monitor: another source of the server than the default sink's monitor.
std::vector<int16_t> CaptureSink(const TPulseServer& Pulse, double Seconds, int Rate = 8000,
                                 const std::string& Monitor = "");

// Root mean square of the samples (0 for none).
double Rms(const std::vector<int16_t>& Samples);
// The same over the 50 ms blocks that sound (RMS 50 and above), so that a
// sound starting late in a capture is measured at its own level.
double SoundingRms(const std::vector<int16_t>& Samples, int Rate = 8000);
