/*
 * Writes a stereo sine tone file with FFmpeg, setting its duration and volume.
 */
#include "support/audiofiles.h"

#include "support/procs.h"

#include <sstream>
#include <stdexcept>

void MakeToneFile(const std::string& Path, int Hz, double Seconds, double Volume, int Rate) {
    // Streams give the shortest form, such as "0.5", for FFmpeg's duration and volume arguments.
    std::ostringstream Secs, Vol;
    Secs << Seconds;
    Vol << Volume;
    std::string Out;
    const int Rc = RunToEnd("ffmpeg",
                            {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                             "sine=frequency=" + std::to_string(Hz) + ":sample_rate=" + std::to_string(Rate),
                             "-t", Secs.str(), "-af", "volume=" + Vol.str(), "-ac", "2", "-y", Path},
                            &Out);
    if (Rc != 0) throw std::runtime_error("ffmpeg could not make " + Path + ":\n" + Out);
}
