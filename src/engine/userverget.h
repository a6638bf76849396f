// Requests to the streaming server's own pages (titles, statistics) when the
// profile reaches it over TLS: one HTTP/1.0 GET per connection, through the
// same TLS connection and certificate check as the source (a pinned
// certificate included), which a general HTTP client cannot be given.
#pragma once

#include "profile/uconfig.h"

#include <string>

struct TServerAnswer {
    int Status = 0;
    std::string Reason; // the status line's text after the code
    std::string Body;
};

// GET Path on the profile's host and listener port over TLS, with the source
// credentials as basic authentication when WithCredentials. False with Err
// (no credentials in it) when the server could not be reached or its answer
// could not be read; each wait is at most TimeoutMs.
bool TlsServerGet(const TStreamProfile& P, const std::string& Path, bool WithCredentials,
                  TServerAnswer& Answer, std::string& Err, int TimeoutMs = 4000);
