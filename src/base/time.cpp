#include "base/time.h"

#include <cstdio>

namespace base {

namespace {

void AppendDateTime(std::string& out, std::chrono::sys_seconds secs) {
  using namespace std::chrono;
  sys_days day = floor<days>(secs);
  year_month_day ymd(day);
  hh_mm_ss hms(secs - day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  out += buf;
}

}  // namespace

std::string FormatRFC3339(SysTime t) {
  std::string out;
  AppendDateTime(out, std::chrono::floor<std::chrono::seconds>(t));
  out.push_back('Z');
  return out;
}

std::string FormatRFC3339Nano(SysTime t, std::chrono::seconds utcOffset) {
  using namespace std::chrono;
  auto local = time_point_cast<nanoseconds>(t) + utcOffset;
  auto secs = floor<seconds>(local);
  long long nanos = (local - secs).count();
  std::string out;
  AppendDateTime(out, secs);
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", nanos);
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long long off = utcOffset.count();
  if (off == 0) {
    out.push_back('Z');
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, (off / 3600) % 100, (off / 60) % 60);
    out += buf;
  }
  return out;
}

}  // namespace base
