#pragma once

// The clock, read to the second or to the system's finest, and the calendar's local time, as
// the C library knows the process's time zone. Internal to hlog; include hlog.hpp.

#include <cstdint>
#include <ctime>

#include "hlog_platform.hpp"

#if HLOG_PLATFORM == HLOG_PLATFORM_GLIBC || HLOG_PLATFORM == HLOG_PLATFORM_LINUX_OTHER || \
    HLOG_PLATFORM == HLOG_PLATFORM_POSIX
#include <time.h>
#endif

#if HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_UCRT || HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_MSVCRT
// The precise clock of <windows.h>, declared as <sysinfoapi.h> declares it, so that an includer
// does not get the whole of <windows.h> and its macros.
struct _FILETIME;
extern "C" __declspec(dllimport) void __stdcall GetSystemTimePreciseAsFileTime(
    struct _FILETIME* time);
#endif

namespace hlog_detail {

// A reading of the calendar time: the second, and the nanoseconds into it.
struct clock_reading {
    std::time_t second;
    std::uint32_t nanos;
};

// The calendar time now, to the second: the cheapest reading there is.
inline clock_reading seconds_now() noexcept {
    return {std::time(nullptr), 0};
}

// The calendar time now, from the system's precise clock.
inline clock_reading precise_now() noexcept {
#if HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_UCRT || HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_MSVCRT
    // A FILETIME is the count of 100 ns since 1601-01-01 as two 32-bit halves, low first: on
    // every Windows machine, a little-endian 64-bit number.
    std::uint64_t ticks = 0;
    GetSystemTimePreciseAsFileTime(reinterpret_cast<struct _FILETIME*>(&ticks));
    constexpr std::uint64_t ticks_to_1970 = 116444736000000000u;
    constexpr std::uint64_t ticks_per_second = 10000000u;
    const std::uint64_t since_1970 = ticks - ticks_to_1970;
    return {static_cast<std::time_t>(since_1970 / ticks_per_second),
            static_cast<std::uint32_t>(since_1970 % ticks_per_second * 100u)};
#else
    timespec now{};
    (void)clock_gettime(CLOCK_REALTIME, &now);
    return {now.tv_sec, static_cast<std::uint32_t>(now.tv_nsec)};
#endif
}

// `t` as local time under the process's time-zone setting as it stands now: tzset keeps a
// change of TZ visible, as localtime would, while localtime_r shares no record between
// threads. False when `t` has no local time.
inline bool local_time(std::time_t t, std::tm& local) noexcept {
#if HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_UCRT || HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_MSVCRT
    _tzset();
    return localtime_s(&local, &t) == 0;
#else
    tzset();
    return localtime_r(&t, &local) != nullptr;
#endif
}

}  // namespace hlog_detail
