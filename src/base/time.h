#pragma once
// RFC 3339 time texts, one set for the whole program.
#include <chrono>
#include <string>

namespace base {

using SysTime = std::chrono::system_clock::time_point;

// "2006-01-02T15:04:05Z": UTC, whole seconds.
std::string FormatRFC3339(SysTime t);
// Up to nine fraction digits with trailing zeros dropped (none when the fraction
// is zero); "Z" when the offset is zero, else "+hh:mm" / "-hh:mm". The offset is
// the local zone's at t (platform::LocalOffset) or zero for UTC.
std::string FormatRFC3339Nano(SysTime t, std::chrono::seconds utcOffset = std::chrono::seconds(0));

}  // namespace base
