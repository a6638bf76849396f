// The profile of the on-air core's tests: a loopback server, MP3 at 128
// kbit/s, 44.1 kHz stereo, and a password with an '@'.
#pragma once

#include "profile/uconfig.h"

#include <string>

inline const char* const OnAirCorePassword = "Core-S3nha@7";

inline TStreamProfile OnAirCoreProfile(TServerType Type, int Port, const std::string& Mount,
                                       const std::string& Source = "player") {
    TStreamProfile P;
    P.ServerType = Type;
    P.Host = "127.0.0.1";
    P.Port = Port;
    P.Mount = Mount;
    P.Username = "source";
    P.Password = OnAirCorePassword;
    P.Codec = acMP3;
    P.Bitrate = 128;
    P.SampleRate = 44100;
    P.Channels = 2;
    P.FadeSec = 0;
    P.AudioSource = Source;
    return P;
}
