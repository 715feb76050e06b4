#pragma once

#include <cstdio>
#include <cstdlib>
#include <ctime>

// The few system calls the tests make beside the logger, as POSIX and Windows spell them.

// Holds `stream`'s own lock, as another part of the program writing to it would.
inline void hold_stream(std::FILE* stream) {
#if defined(_WIN32)
    _lock_file(stream);
#else
    flockfile(stream);
#endif
}

inline void release_stream(std::FILE* stream) {
#if defined(_WIN32)
    _unlock_file(stream);
#else
    funlockfile(stream);
#endif
}

// Sets the environment variable `name`, or removes it when `value` is null. The C library's
// time-zone data stays as it was until reread_time_zone() or a reading that rereads it.
inline void set_env(const char* name, const char* value) {
#if defined(_WIN32)
    _putenv_s(name, value != nullptr ? value : "");
#else
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
#endif
}

inline void reread_time_zone() {
#if defined(_WIN32)
    _tzset();
#else
    tzset();
#endif
}

// `t` broken down as UTC.
inline std::tm utc_of(std::time_t t) {
    std::tm utc{};
#if defined(_WIN32)
    gmtime_s(&utc, &t);
#else
    gmtime_r(&t, &utc);
#endif
    return utc;
}
