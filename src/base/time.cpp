/*
 * Converts between instants, RFC 3339 text, Unix time and durations. An instant is a count of Unix
 * seconds plus 0 to 999999999 nanoseconds that count forward, also before 1970. Now, Add and Parse
 * build their results through FromUnix, which restores that range; the defaulted comparison in the
 * header, seconds first and then nanoseconds, relies on it. Parse folds the offset into UTC, so
 * Format does not give the original offset back.
 */
#include "base/time.h"

#include <cstdio>

namespace ottersend {

using namespace std::chrono;

Time Time::FromUnix(int64_t sec, int32_t nsec) {
  Time t;
  sec += nsec / 1000000000;
  nsec %= 1000000000;
  // The remainder keeps the sign of nsec, so a negative one borrows a second: (10, -1) becomes 9 s
  // and 999999999 ns.
  if (nsec < 0) {
    nsec += 1000000000;
    sec -= 1;
  }
  t.sec_ = sec;
  t.nsec_ = nsec;
  return t;
}

Time Time::FromSysTime(system_clock::time_point tp) {
  auto ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(ns / 1000000000, static_cast<int32_t>(ns % 1000000000));
}

Time Time::Now() { return FromSysTime(system_clock::now()); }

Time Time::Add(Duration d) const {
  int64_t ns = d.count();
  // Splitting off whole seconds first keeps the nanosecond sum below 2000000000 in size, which
  // fits int32_t.
  return FromUnix(sec_ + ns / 1000000000, nsec_ + static_cast<int32_t>(ns % 1000000000));
}

Duration Time::Sub(const Time& earlier) const {
  // A negative nanosecond difference corrects the seconds: 2.1 s less 1.9 s is 1000000000 -
  // 800000000 = 200000000 ns. The gap has to fit int64_t nanoseconds, about 292 years either way.
  return Duration((sec_ - earlier.sec_) * 1000000000 + (nsec_ - earlier.nsec_));
}

std::string Time::Format() const {
  sys_seconds s{seconds{sec_}};
  // floor rather than a truncating cast: second -1 belongs to day -1 at 23:59:59, and truncation
  // would give day 0 with a negative time.
  auto days = floor<std::chrono::days>(s);
  year_month_day ymd{days};
  hh_mm_ss hms{s - days};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()));
  std::string out = buf;
  if (nsec_ != 0) {
    char frac[16];
    // Padding to nine digits keeps leading zeros: 5000000 ns gives "005000000", trimmed to "005".
    std::snprintf(frac, sizeof frac, "%09d", nsec_);
    std::string f = frac;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

namespace {

// Takes exactly n digits and returns false when they would run past the end. `out` may hold a
// partial number after a failure.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Result<Time> Time::Parse(std::string_view s) {
  auto bad = [&](const char* why) {
    return Error("parsing time \"" + std::string(s) + "\": " + why);
  };
  int Y, M, D, h, m, sec;
  // The length test must precede the direct indexing: 19 characters cover everything up to the
  // seconds.
  if (!Digits(s, 0, 4, Y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, M) || s[7] != '-' ||
      !Digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, m) || s[16] != ':' || !Digits(s, 17, 2, sec))
    return bad("not RFC 3339");
  year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  // Month lengths and leap years are checked here, so 2023-02-29 is refused.
  if (!ymd.ok()) return bad("day out of range");
  if (h > 23 || m > 59 || sec > 59) return bad("time out of range");
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // ".25" adds 2 * 100000000 and 5 * 10000000. After nine digits scale is 0, so further digits
      // are accepted but cut off, not rounded.
      if (scale > 0) nsec += static_cast<int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad("empty fraction");
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return bad("bad offset");
    // Local time is ahead of UTC for "+", so the offset is subtracted below: 01:00:00+02:00 is
    // 23:00:00Z of the day before.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad("missing offset");
  }
  if (pos != s.size()) return bad("extra text");
  int64_t unix = sys_days{ymd}.time_since_epoch().count() * 86400 + h * 3600 + m * 60 + sec - offset;
  return FromUnix(unix, nsec);
}

// Below one second a single unit is used, such as 1500000 ns as "1.5ms". From there on it is
// split: 90 s gives m = 1 and a rest of 30 s, "1m30s".
std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  std::string sign = ns < 0 ? "-" : "";
  if (ns < 0) ns = -ns;
  auto frac = [](int64_t v, int64_t unit, const char* suffix) {
    std::string s = std::to_string(v / unit);
    if (int64_t rest = v % unit) {
      char buf[32];
      // The width matches the unit's decimal places, so 1005 ms keeps its zeros and reads
      // "1.005s".
      int digits = unit == 1000000000 ? 9 : unit == 1000000 ? 6 : 3;
      std::snprintf(buf, sizeof buf, "%0*lld", digits, static_cast<long long>(rest));
      std::string f = buf;
      while (f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s + suffix;
  };
  if (ns == 0) return "0s";
  if (ns < 1000) return sign + std::to_string(ns) + "ns";
  if (ns < 1000000) return sign + frac(ns, 1000, "µs");
  if (ns < 1000000000) return sign + frac(ns, 1000000, "ms");
  int64_t h = ns / 3600000000000, m = ns / 60000000000 % 60;
  std::string out = sign;
  if (h) out += std::to_string(h) + "h";
  // Minutes are written after hours even when zero, so one hour reads "1h0m0s".
  if (h || m) out += std::to_string(m) + "m";
  return out + frac(ns % 60000000000, 1000000000, "s");
}

}  // namespace ottersend
