// Audio fixtures made by FFmpeg at test time.
#pragma once

#include <string>

// Writes Seconds of a Hz sine at Volume (0..1 of full scale) to Path (the
// format follows the extension); stereo at Rate. Throws std::runtime_error
// with FFmpeg's messages when it fails.
void MakeToneFile(const std::string& Path, int Hz, double Seconds, double Volume = 0.5, int Rate = 44100);
