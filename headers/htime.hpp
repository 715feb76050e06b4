#pragma once

// hlog needs C++17 (inline variables, among others). Anything older, or a C compiler, gets this
// one line instead of a page of errors from deeper in. MSVC reports __cplusplus as 199711L
// unless /Zc:__cplusplus is given, so its own _MSVC_LANG counts too.
#if !defined(__cplusplus) || \
    (__cplusplus < 201703L && !(defined(_MSVC_LANG) && _MSVC_LANG >= 201703L))
#error "hlog needs C++17 or later: compile with -std=c++17 (or /std:c++17)"
#else

#include <atomic>
#include <cstddef>
#include <ctime>
#include <mutex>
#include <string>

#include "hlog_platform.hpp"

// The local date and time as the fixed-width text "YYYY-MM-DD hh:mm:ss" that heads every log
// line. Readings are safe to make from any number of threads at once, and each follows the
// process's time-zone setting (TZ) as it stands at that reading.
class Htime {
public:
    // Room for the text of any year a 64-bit time_t reaches, and its zero byte.
    static constexpr std::size_t text_capacity = 128;

    constexpr Htime() noexcept = default;

    // The present local time as a new string. The text is empty when the clock reads a
    // moment that local time cannot represent.
    std::string get_local_time_now() {
        char buffer[text_capacity] = {};
        const std::size_t size = read_into(std::time(nullptr), buffer);
        return std::string(buffer, size);
    }

    // Records `now` as the latest reading and writes its text as format_local_time does.
    std::size_t read_into(std::time_t now, char* out) {
        tv.store(now, std::memory_order_relaxed);
        return format_local_time(now, out);
    }

    // Writes the local time of `t` into `out` (text_capacity bytes), zero-terminated, and
    // returns the text's length: 19 for every four-digit year, 0 when `t` has no local time.
    static std::size_t format_local_time(std::time_t t, char* out) {
        out[0] = '\0';
        std::tm local{};
        {
            // The C library guards its zone data with a lock that thread checkers cannot see,
            // so they would report every pair of concurrent readings; this one they can.
            std::lock_guard<std::mutex> lock(zone_mtx);
            if (!hlog_detail::local_time(t, local)) {
                return 0;
            }
        }
        return std::strftime(out, text_capacity, "%Y-%m-%d %H:%M:%S", &local);
    }

    // The calendar time of the latest reading; 0 before the first.
    std::time_t last_reading() const noexcept { return tv.load(std::memory_order_relaxed); }

    // Held by hlog across fork(), so that a child never starts with it locked.
    static void lock_zone() noexcept { zone_mtx.lock(); }
    static void unlock_zone() noexcept { zone_mtx.unlock(); }

private:
    // Atomic because readings on the one shared object run concurrently.
    std::atomic<std::time_t> tv{0};

    static std::mutex zone_mtx;
};

inline std::mutex Htime::zone_mtx;

#endif  // C++17
