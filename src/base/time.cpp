/*
 * Converts between time points and RFC 3339 text, and formats log times and durations. The date
 * writers share one helper that knows only UTC: a local time is made by adding the offset to the
 * instant first, and the parser undoes this by subtracting it. FormatLogTime cuts its pieces out
 * of FormatRFC3339's text, so the two layouts must change together.
 */
#include "base/time.h"

#include <cstdio>

namespace base {

namespace {

void AppendDateTime(std::string& out, std::chrono::sys_seconds secs) {
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps times before 1970 right: one second before the epoch
  // gives the previous day and 23:59:59.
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
  // Since secs is rounded down, this lies in 0 to 999999999 even before 1970, so no minus sign
  // reaches the fraction.
  long long nanos = (local - secs).count();
  std::string out;
  AppendDateTime(out, secs);
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", nanos);
    // 50000000 ns prints as ".050000000" and is cut to ".05". A nonzero fraction has a nonzero
    // digit, so the trimming stops before the point.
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
    // The sign is already split off, so -19800 gives "-05:30". Odd seconds in an offset are
    // dropped.
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, (off / 3600) % 100, (off / 60) % 60);
    out += buf;
  }
  return out;
}

std::string FormatLogTime(SysTime t, std::chrono::seconds utcOffset) {
  std::string r = FormatRFC3339(t + utcOffset);
  return r.substr(0, 4) + "/" + r.substr(5, 2) + "/" + r.substr(8, 2) + " " + r.substr(11, 8);
}

Result<SysTime> ParseRFC3339(std::string_view text) {
  using namespace std::chrono;
  auto fail = [&] { return Fail("parsing time \"" + std::string(text) + "\": not RFC 3339"); };
  auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > text.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  // The size test comes before the first direct index, and 20 is the shortest valid text: 19
  // characters and a "Z".
  if (!digits(0, 4, y) || text.size() < 20 || text[4] != '-' || !digits(5, 2, mo) || text[7] != '-' ||
      !digits(8, 2, d) || (text[10] != 'T' && text[10] != 't') || !digits(11, 2, h) || text[13] != ':' ||
      !digits(14, 2, mi) || text[16] != ':' || !digits(17, 2, s)) {
    return fail();
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Impossible dates such as 30 February fail here, and so does a leap second written as 60.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return fail();
  std::size_t pos = 19;
  long long nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, so the fraction is cut, not rounded. The
      // loop below scales short ones: ".5" becomes 500000000.
      if (pos - start < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    if (pos == start) return fail();
    for (std::size_t k = pos - start; k < 9; ++k) nanos *= 10;
  }
  if (pos >= text.size()) return fail();
  long long offset = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' || !digits(pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return fail();
    }
    offset = (oh * 3600LL + om * 60LL) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail();
  }
  if (pos != text.size()) return fail();
  // Local time minus offset is UTC: 12:00:00+02:00 becomes 10:00:00. The sum stays in whole
  // seconds so the range can be checked before the conversion to the clock's finer unit, which
  // could overflow.
  auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) - seconds(offset);
  // The clock counts nanoseconds in 64 bits (years 1678 to 2262); instants
  // beyond stay at the edge instead of wrapping round to the other end.
  constexpr auto kMax = floor<seconds>(SysTime::max()), kMin = ceil<seconds>(SysTime::min());
  if (t.time_since_epoch() >= kMax.time_since_epoch()) return SysTime::max();
  if (t.time_since_epoch() <= kMin.time_since_epoch()) return SysTime::min();
  return time_point_cast<SysTime::duration>(t) + nanoseconds(nanos);
}

std::string FormatMilliseconds(std::chrono::milliseconds d) {
  const long long ms = d.count();
  // Negative durations also end here, so -1500 prints as "-1500ms".
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string out = std::to_string(ms / 1000);
  if (long long frac = ms % 1000; frac != 0) {
    // Adding 1000 keeps the leading zeros: 1050 ms leaves 50, which becomes "1050", then "050",
    // then "05", giving "1.05s".
    std::string digits = std::to_string(1000 + frac).substr(1);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

}  // namespace base
