// Millisecond tick counter (monotonic) and local time stamps.
#pragma once

#include <cstdint>
#include <string>

// Milliseconds since an arbitrary fixed point; never goes backwards.
uint64_t TickMs();

// Local time formatted with strftime-style Pattern plus ".zzz" milliseconds
// when WithMillis is set, e.g. "%Y-%m-%d %H:%M:%S".
std::string LocalTimeText(const char* Pattern, bool WithMillis = false);
