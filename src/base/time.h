// Points in time with nanosecond precision over the full calendar range
// (the zero instant is 0001-01-01T00:00:00Z, as in the stored files).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ottersend {

using Duration = std::chrono::nanoseconds;

class Time {
 public:
  // The zero instant.
  Time() = default;
  static Time Now();
  static Time FromUnix(int64_t sec, int32_t nsec);
  static Time FromSysTime(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  Time Add(Duration d) const;
  Time Truncate() const { return FromUnix(sec_, 0); }  // whole seconds
  Duration Sub(const Time& earlier) const;

  auto operator<=>(const Time&) const = default;
  bool operator==(const Time&) const = default;

  // RFC 3339 in UTC with fractional seconds: trailing zeros dropped, no
  // fraction when it is zero, "Z" suffix.
  std::string Format() const;
  // Parses RFC 3339 with any offset (or Z) and an optional fraction.
  static Result<Time> Parse(std::string_view text);

 private:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
};

// "30s", "1.5s", "100ms", "2m0s": a duration as text.
std::string FormatDuration(Duration d);

}  // namespace ottersend
