// Credential redaction for every line that reaches a log (the engine log file,
// the UI log ring, status details).
//
// FFmpeg prints its output address with the credentials in it
// ("Output #0, mp3, to 'icecast://source:PASS@host:port/mount'") and repeats it
// in error lines. Redacting keeps the line useful: only the password part of
// the address becomes "***" ("icecast://source:***@host:port/mount").
#pragma once

#include <string>
#include <vector>

// Replaces the password of every "scheme://user:password@" address in Line by
// "***", and then every occurrence of each non-empty text in Secrets (the
// source password as typed, trimmed and percent-encoded) by "***".
std::string RedactCredentials(const std::string& Line, const std::vector<std::string>& Secrets = {});
