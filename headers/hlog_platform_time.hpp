#pragma once

// The clock, read to the second or to the system's finest; the calendar's local time, as the C
// library knows the process's time zone; and whether that zone's setting has changed.
// Internal to hlog; include hlog.hpp.

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "hlog_platform.hpp"

#if HLOG_PLATFORM == HLOG_PLATFORM_GLIBC || HLOG_PLATFORM == HLOG_PLATFORM_LINUX_OTHER || \
    HLOG_PLATFORM == HLOG_PLATFORM_POSIX
#include <sys/stat.h>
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

// `t` as local time under the process's time-zone setting: as it stands now where
// `reread_zone` asks (tzset keeps a change of TZ visible, as localtime would), else as the C
// library last read it; localtime_r shares no record between threads. False when `t` has no
// local time.
inline bool local_time(std::time_t t, std::tm& local, bool reread_zone) noexcept {
#if HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_UCRT || HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_MSVCRT
    if (reread_zone) {
        _tzset();
    }
    return localtime_s(&local, &t) == 0;
#else
    if (reread_zone) {
        tzset();
    }
    return localtime_r(&t, &local) != nullptr;
#endif
}

// What zone_identity() gives where the zone's setting cannot be seen without the C library.
constexpr std::uint64_t zone_unknown = 0;

// A number that changes whenever the zone's setting does, as far as tzset would see: TZ's
// text and, with TZ unset, the file the C library then reads (glibc's /etc/localtime), by its
// identity and time of change. It takes no lock and allocates nothing: a signal handler may
// ask. zone_unknown on Windows, where the system's own zone can change unseen: every reading
// there asks the C library.
inline std::uint64_t zone_identity() noexcept {
#if HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_UCRT || HLOG_PLATFORM == HLOG_PLATFORM_WINDOWS_MSVCRT
    return zone_unknown;
#else
    // FNV-1a, over TZ's bytes or over the file's details.
    std::uint64_t hash = 14695981039346656037u;
    const auto mix = [&hash](std::uint64_t value) {
        for (int byte = 0; byte < 8; ++byte) {
            hash = (hash ^ ((value >> (8 * byte)) & 0xffu)) * 1099511628211u;
        }
    };
    // Read, not changed: a setenv racing with it is the program's race, as with any getenv.
    const char* tz = std::getenv("TZ");  // NOLINT(concurrency-mt-unsafe)
    if (tz != nullptr) {
        mix(1);
        for (; *tz != '\0'; ++tz) {
            mix(static_cast<unsigned char>(*tz));
        }
    } else {
        struct stat file {};
        mix(2);
        if (stat("/etc/localtime", &file) == 0) {
            mix(static_cast<std::uint64_t>(file.st_dev));
            mix(static_cast<std::uint64_t>(file.st_ino));
            mix(static_cast<std::uint64_t>(file.st_size));
            mix(static_cast<std::uint64_t>(file.st_mtime));
        }
    }
    return hash == zone_unknown ? 1 : hash;
#endif
}

}  // namespace hlog_detail
