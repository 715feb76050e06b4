#pragma once

// The calendar's local time, as the C library knows the process's time zone. Internal to hlog;
// include hlog.hpp.

#include <ctime>

#include "hlog_platform.hpp"

#if HLOG_PLATFORM == HLOG_PLATFORM_GLIBC || HLOG_PLATFORM == HLOG_PLATFORM_LINUX_OTHER || \
    HLOG_PLATFORM == HLOG_PLATFORM_POSIX
#include <time.h>
#endif

namespace hlog_detail {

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
