// qv::Time: an instant in UTC with nanosecond precision whose default value
// is the zero time, 0001-01-01T00:00:00Z, apart from every real instant
// (the Unix epoch included). Records use it for "not set", and peers send
// dates far from today ("9999-12-31T23:59:59Z" for "never"), so it holds
// whole seconds in 64 bits beside the nanoseconds instead of one 64-bit count
// of nanoseconds (which ends in 1677 and 2262).
//
// It converts implicitly from the system clock's time points, so clocks and
// std::chrono arithmetic keep working, and back to them for code that still
// takes time points. In that view (time points and durations since the
// epoch) a count of 0 has always meant "not set", so 0 and the zero time map
// to each other both ways and the view saturates at the time point's range;
// the real instant 1970-01-01T00:00:00Z is FromUnix(0), which is what the
// JSON codec reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace qv {

class Time {
 public:
  using clock = std::chrono::system_clock;
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;

  // Seconds from the zero time to the Unix epoch.
  static constexpr int64_t kZeroUnix = -62135596800;

  constexpr Time() noexcept = default;

  // The same instant as a system-clock time point of any precision.
  template <class D>
  constexpr Time(std::chrono::time_point<clock, D> tp) noexcept  // NOLINT: implicit by design
      : Time(tp.time_since_epoch()) {}

  // The instant d after the Unix epoch (like a time point's constructor);
  // a zero d gives the zero time.
  template <class Rep, class Period>
  constexpr explicit Time(std::chrono::duration<Rep, Period> d) noexcept {
    if (d == d.zero()) return;
    auto s = std::chrono::floor<std::chrono::seconds>(d);
    sec_ = s.count();
    nsec_ = static_cast<int32_t>(std::chrono::duration_cast<duration>(d - s).count());
  }

  // sec seconds and nsec nanoseconds after the Unix epoch, the epoch itself
  // included; nsec may be out of [0, 1e9) and is carried into the seconds.
  static constexpr Time FromUnix(int64_t sec, int64_t nsec = 0) noexcept {
    Time t;
    sec += nsec / 1000000000;
    nsec %= 1000000000;
    if (nsec < 0) {
      nsec += 1000000000;
      --sec;
    }
    t.sec_ = sec;
    t.nsec_ = static_cast<int32_t>(nsec);
    return t;
  }
  static constexpr Time min() noexcept { return FromUnix(std::numeric_limits<int64_t>::min()); }
  static constexpr Time max() noexcept {
    return FromUnix(std::numeric_limits<int64_t>::max(), 999999999);
  }

  constexpr bool IsZero() const noexcept { return sec_ == kZeroUnix && nsec_ == 0; }
  // Whole seconds since the Unix epoch (rounded down) and the nanoseconds
  // within that second, for any instant including the zero time.
  constexpr int64_t Unix() const noexcept { return sec_; }
  constexpr int32_t Nanosecond() const noexcept { return nsec_; }
  // The whole seconds as a time point for calendar arithmetic over the whole
  // range (std::chrono::floor<std::chrono::days>(t.SysSeconds())).
  constexpr std::chrono::sys_seconds SysSeconds() const noexcept {
    return std::chrono::sys_seconds(std::chrono::seconds(sec_));
  }

  // Nanoseconds since the Unix epoch, saturated at the 64-bit range; 0 for
  // the zero time (see the header note).
  constexpr duration time_since_epoch() const noexcept {
    if (IsZero()) return duration(0);
    return SaturatedNanos(sec_, nsec_);
  }
  constexpr operator clock::time_point() const noexcept {  // NOLINT: implicit by design
    return clock::time_point(std::chrono::duration_cast<clock::duration>(time_since_epoch()));
  }

  // Arithmetic saturates at min() and max() rather than wrapping.
  constexpr Time& operator+=(duration d) noexcept { return *this = Add(d); }
  constexpr Time& operator-=(duration d) noexcept {
    if (d.count() == std::numeric_limits<rep>::min()) return *this = Add(d.max()).Add(duration(1));
    return *this = Add(-d);
  }
  friend constexpr Time operator+(Time t, duration d) noexcept { return t.Add(d); }
  friend constexpr Time operator+(duration d, Time t) noexcept { return t.Add(d); }
  friend constexpr Time operator-(Time t, duration d) noexcept { return t -= d; }
  // The time from b to a, saturated at the range of a duration.
  friend constexpr duration operator-(Time a, Time b) noexcept {
    __int128 ns = (static_cast<__int128>(a.sec_) - b.sec_) * 1000000000 + (a.nsec_ - b.nsec_);
    if (ns > std::numeric_limits<rep>::max()) return duration::max();
    if (ns < std::numeric_limits<rep>::min()) return duration::min();
    return duration(static_cast<rep>(ns));
  }

  friend constexpr bool operator==(const Time&, const Time&) noexcept = default;
  friend constexpr auto operator<=>(const Time&, const Time&) noexcept = default;

 private:
  static constexpr duration SaturatedNanos(int64_t sec, int32_t nsec) noexcept {
    __int128 ns = static_cast<__int128>(sec) * 1000000000 + nsec;
    if (ns > std::numeric_limits<rep>::max()) return duration::max();
    if (ns < std::numeric_limits<rep>::min()) return duration::min();
    return duration(static_cast<rep>(ns));
  }

  constexpr Time Add(duration d) const noexcept {
    __int128 ns = static_cast<__int128>(nsec_) + d.count() % 1000000000;
    __int128 sec = static_cast<__int128>(sec_) + d.count() / 1000000000;
    if (ns < 0) {
      ns += 1000000000;
      --sec;
    } else if (ns >= 1000000000) {
      ns -= 1000000000;
      ++sec;
    }
    if (sec > std::numeric_limits<int64_t>::max()) return max();
    if (sec < std::numeric_limits<int64_t>::min()) return min();
    Time t;
    t.sec_ = static_cast<int64_t>(sec);
    t.nsec_ = static_cast<int32_t>(ns);
    return t;
  }

  // Field order matters: the defaulted comparisons compare seconds first.
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;  // [0, 1e9)
};

}  // namespace qv
