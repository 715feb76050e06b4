#pragma once

// The calendar's local time, as the C library knows the process's time zone, and the wall clock
// to below the second. Internal to hlog; include hlog.hpp.

#include <ctime>

#include "hlog_platform.hpp"

#if HLOG_PLATFORM == HLOG_PLATFORM_GLIBC || HLOG_PLATFORM == HLOG_PLATFORM_LINUX_OTHER || \
    HLOG_PLATFORM == HLOG_PLATFORM_POSIX
#include <time.h>
#endif

#if HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_UCRT || HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_MSVCRT
// The system's precise clock, declared as <winbase.h> declares it (Windows 8 on), so that an
// includer does not get the whole of <windows.h> and its macros.
struct _FILETIME;
extern "C" __declspec(dllimport) void __stdcall GetSystemTimePreciseAsFileTime(struct _FILETIME*);
#endif

namespace hlog_detail {

// The wall clock: the second since 1970, as std::time gives it, and in `nanos` the nanoseconds
// into it, as finely as the system keeps them. One reading of one clock, so the two agree.
inline std::time_t wall_clock(long& nanos) noexcept {
#if HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_UCRT || HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_MSVCRT
    // A FILETIME: 100-nanosecond ticks since 1601, in two 32-bit halves.
    struct {
        unsigned long low;
        unsigned long high;
    } ticks_since_1601{};
    GetSystemTimePreciseAsFileTime(reinterpret_cast<struct _FILETIME*>(&ticks_since_1601));
    const unsigned long long ticks =
        ((static_cast<unsigned long long>(ticks_since_1601.high) << 32) | ticks_since_1601.low) -
        116444736000000000ULL;
    nanos = static_cast<long>(ticks % 10000000) * 100;
    return static_cast<std::time_t>(ticks / 10000000);
#else
    timespec now{};
    (void)clock_gettime(CLOCK_REALTIME, &now);
    nanos = now.tv_nsec;
    return now.tv_sec;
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
