// Millisecond tick counter (monotonic) and local time stamps.
#pragma once

#include <cstdint>
#include <string>

// Milliseconds since an arbitrary fixed point; never goes backwards.
uint64_t TickMs();

// Local time formatted with strftime-style Pattern plus ".zzz" milliseconds
// when WithMillis is set, e.g. "%Y-%m-%d %H:%M:%S".
std::string LocalTimeText(const char* Pattern, bool WithMillis = false);

// Milliseconds since 1970-01-01 UTC (the wall clock: it may jump).
int64_t UnixMs();

// The local time of UnixMs formatted with strftime-style Pattern.
std::string LocalTimeTextAt(int64_t UnixMs, const char* Pattern);

// The wall-clock time (UnixMs) at which local day Date ("YYYY-MM-DD") begins;
// false when Date is not such a day.
bool LocalDayStartMs(const std::string& Date, int64_t& Ms);
