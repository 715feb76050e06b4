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

#include "hlog_platform_time.hpp"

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
        const long long offset = seconds_of(local.tm_year + 1900LL, local.tm_mon + 1, local.tm_mday,
                                            local.tm_hour, local.tm_min, local.tm_sec) -
                                 static_cast<long long>(t);
        zone_offset.store(offset, std::memory_order_relaxed);
        return std::strftime(out, text_capacity, "%Y-%m-%d %H:%M:%S", &local);
    }

    // The local time of `t` as format_local_time writes it, for a line written from a signal
    // handler: it takes no lock and calls nothing, so it is async-signal-safe. The zone's offset
    // from UTC is the one the latest reading of any thread found, so a change of TZ or of summer
    // time shows here only after the next reading.
    static std::size_t format_without_locks(std::time_t t, char* out) noexcept {
        long long local = static_cast<long long>(t) + zone_offset.load(std::memory_order_relaxed);
        long long days = local / 86400;
        long long second = local % 86400;
        if (second < 0) {
            second += 86400;
            --days;
        }
        // Days since 1970-01-01 to a date of the proleptic Gregorian calendar, by 400-year eras.
        days += 719468;
        const long long era = (days >= 0 ? days : days - 146096) / 146097;
        const long long of_era = days - era * 146097;
        const long long year_of_era =
            (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
        const long long of_year =
            of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
        const long long shifted_month = (5 * of_year + 2) / 153;
        const int day = static_cast<int>(of_year - (153 * shifted_month + 2) / 5 + 1);
        const int month =
            static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
        const long long year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

        std::size_t size = 0;
        unsigned long long magnitude = year < 0 ? 0ULL - static_cast<unsigned long long>(year)
                                                : static_cast<unsigned long long>(year);
        if (year < 0) {
            out[size++] = '-';
        }
        char digits[24];
        std::size_t count = 0;
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        while (count != 0) {
            out[size++] = digits[--count];
        }
        const auto two = [&](char before, long long value) {
            out[size++] = before;
            out[size++] = static_cast<char>('0' + value / 10);
            out[size++] = static_cast<char>('0' + value % 10);
        };
        two('-', month);
        two('-', day);
        two(' ', second / 3600);
        two(':', second / 60 % 60);
        two(':', second % 60);
        out[size] = '\0';
        return size;
    }

    // The calendar time of the latest reading; 0 before the first.
    std::time_t last_reading() const noexcept { return tv.load(std::memory_order_relaxed); }

    // Held by hlog across fork(), so that a child never starts with it locked.
    static void lock_zone() noexcept { zone_mtx.lock(); }
    static void unlock_zone() noexcept { zone_mtx.unlock(); }

private:
    // Seconds from 1970-01-01 00:00:00 to that moment of the proleptic Gregorian calendar.
    // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the calendar's own order
    static long long seconds_of(long long year, int month, int day, int hour, int minute,
                                int second) noexcept {
        year -= month <= 2 ? 1 : 0;
        const long long era = (year >= 0 ? year : year - 399) / 400;
        const long long year_of_era = year - era * 400;
        const long long of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
        const long long of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + of_year;
        const long long days = era * 146097 + of_era - 719468;
        return days * 86400 + hour * 3600LL + minute * 60LL + second;
    }

    // Atomic because readings on the one shared object run concurrently.
    std::atomic<std::time_t> tv{0};

    static std::mutex zone_mtx;
    // The local time's offset from UTC at the latest reading, in seconds.
    static std::atomic<long long> zone_offset;
};

inline std::mutex Htime::zone_mtx;
inline std::atomic<long long> Htime::zone_offset{0};

#endif  // C++17
