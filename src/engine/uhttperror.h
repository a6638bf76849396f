// The reason an HTTP client request (statistics, now playing, kick) failed,
// for a message to the operator.
#pragma once

#include <string>

namespace httplib {
enum class Error;
}

// NotReached and NoAnswer are the caller's words for a server that cannot be
// reached and for one whose answer cannot be read; a time-out, a request that
// cannot be sent and any other failure have fixed words.
std::string HttpFailureText(httplib::Error E, const char* NotReached, const char* NoAnswer);
