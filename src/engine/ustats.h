// Listener statistics: asks the streaming server for its public statistics,
// first in the SHOUTcast form (/stats?sid=N, XML), then in the Icecast form
// (/status-json.xsl, JSON: the count of the profile's mount), whatever the
// profile's server type. A SHOUTcast v1 server is asked on its base port.
#pragma once

#include "profile/uconfig.h"

#include <cstdint>
#include <string>

struct TStreamStats {
    bool Ok = false;              // statistics were obtained
    int32_t CurrentListeners = 0; // listeners now
    int32_t UniqueListeners = 0;  // SHOUTcast only
    int32_t PeakListeners = 0;    // SHOUTcast only
    int32_t MaxListeners = 0;     // SHOUTcast only
    int32_t StreamStatus = 0;     // SHOUTcast only
    std::string SongTitle;        // SHOUTcast only, as the server reports it
    std::string ServerTitle;      // SHOUTcast only
    std::string Bitrate;          // SHOUTcast only, as text
    std::string ErrorMsg;         // reason when Ok is false
};

class TStatsFetcher {
  public:
    // All numbers 0, Ok false, all texts empty.
    static TStreamStats Empty();
    // Synchronous (up to two requests, each with a 4 s connect and a 5 s I/O
    // time-out); never throws. A missing profile reports "Host/porta nao configurados".
    static TStreamStats Fetch(const TStreamConfig* AConfig);
    static TStreamStats Fetch(const TStreamProfile& AProfile);
};

// The text between the first opening tag <Tag> and the closing tag </Tag>
// that follows it, looked up with exact letter case first and, when the
// opening tag is not there, ignoring letter case. Raw text: not trimmed, no
// entities decoded, nested tags not handled. Empty when either tag is missing.
std::string ExtractTagSafe(const std::string& Xml, const std::string& Tag);
