#pragma once
// RFC 3339 time texts, one set for the whole program.
#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

using SysTime = std::chrono::system_clock::time_point;

// "2006-01-02T15:04:05Z": UTC, whole seconds.
std::string FormatRFC3339(SysTime t);
// Up to nine fraction digits with trailing zeros dropped (none when the fraction
// is zero); "Z" when the offset is zero, else "+hh:mm" / "-hh:mm". The offset is
// the local zone's at t (platform::LocalOffset) or zero for UTC.
std::string FormatRFC3339Nano(SysTime t, std::chrono::seconds utcOffset = std::chrono::seconds(0));

// "2006/01/02 15:04:05": the wall-clock time at utcOffset, as diagnostic log
// lines begin.
std::string FormatLogTime(SysTime t, std::chrono::seconds utcOffset);

// Reads what FormatRFC3339 and FormatRFC3339Nano write (and any RFC 3339
// date-time: "T" or "t", "Z" or an offset, 0-9 fraction digits).
Result<SysTime> ParseRFC3339(std::string_view text);

// A duration of whole milliseconds for messages: milliseconds under a second,
// else seconds with the fraction needed ("250ms", "1s", "1.05s", "90s").
std::string FormatMilliseconds(std::chrono::milliseconds d);

}  // namespace base
