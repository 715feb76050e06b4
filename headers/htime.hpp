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
#include <cstdint>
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
        long long offset = 0;
        return read_into(now, out, offset);
    }
    std::size_t read_into(std::time_t now, char* out, long long& offset) {
        tv.store(now, std::memory_order_relaxed);
        return format_local_time(now, out, offset);
    }

    // Writes the local time of `t` into `out` (text_capacity bytes), zero-terminated, and
    // returns the text's length: 19 for every four-digit year, 0 when `t` has no local time.
    static std::size_t format_local_time(std::time_t t, char* out) {
        long long offset = 0;
        return format_local_time(t, out, offset);
    }

    // The same, and the local time's offset from UTC at `t`, in seconds, in `offset`.
    static std::size_t format_local_time(std::time_t t, char* out, long long& offset) {
        out[0] = '\0';
        std::tm local{};
        {
            // The C library guards its zone data with a lock that thread checkers cannot see,
            // so they would report every pair of concurrent readings; this one they can.
            const zone_hold hold;
            if (!hlog_detail::local_time(t, local, true)) {
                return 0;
            }
        }
        offset = offset_of(t, local);
        zone_offset.store(offset, std::memory_order_relaxed);
        return std::strftime(out, text_capacity, "%Y-%m-%d %H:%M:%S", &local);
    }

    // Records `now` as the latest reading and writes its text as format_local_time does, but
    // asks the C library only when the offset it last found may no longer hold: when the
    // zone's setting has changed since (TZ, or the file a TZ left unset names), or `now` is
    // past the span over which that offset was checked, up to the zone's next change of
    // offset (daylight saving's, say) or a day on. Within the span nothing is locked or
    // called but a look at the setting, so that a line from a signal handler that interrupted
    // the program's own reading of the zone (localtime_r holds the C library's lock, and tzset
    // may allocate) does not wait on it. A reading that interrupted one of this class's own
    // on its thread takes the offset the latest reading found instead.
    std::size_t read_for_line(std::time_t now, char* out, long long& offset) {
        tv.store(now, std::memory_order_relaxed);
        const std::uint64_t zone = hlog_detail::zone_identity();
        if (span_offset(now, zone, offset)) {
            return format_civil(static_cast<long long>(now) + offset, out);
        }
        if (zone_held()) {
            offset = last_offset();
            return format_civil(static_cast<long long>(now) + offset, out);
        }
        out[0] = '\0';
        std::tm local{};
        {
            const zone_hold hold;
            const bool changed = zone == hlog_detail::zone_unknown ||
                                 zone != span_zone.load(std::memory_order_relaxed);
            if (!hlog_detail::local_time(now, local, changed)) {
                return 0;
            }
            offset = offset_of(now, local);
            zone_span checked{now, now, offset, zone};
            checked.until = span_end(checked);
            publish_span(checked);
        }
        zone_offset.store(offset, std::memory_order_relaxed);
        return std::strftime(out, text_capacity, "%Y-%m-%d %H:%M:%S", &local);
    }

    // The local time of `t` as format_local_time writes it, for a line written from a signal
    // handler: it takes no lock and calls nothing, so it is async-signal-safe. The zone's offset
    // from UTC is the one the latest reading of any thread found, so a change of TZ or of summer
    // time shows here only after the next reading.
    static std::size_t format_without_locks(std::time_t t, char* out) noexcept {
        return format_civil(static_cast<long long>(t) + offset_without_locks(t), out);
    }

    // The local time's offset from UTC at `t`, without a lock: the checked one where `t` is in
    // its span, else the one the latest reading of any thread found.
    static long long offset_without_locks(std::time_t t) noexcept {
        long long offset = 0;
        return span_offset(t, span_zone.load(std::memory_order_relaxed), offset) ? offset
                                                                                 : last_offset();
    }

    // The time of `t` in UTC, in the same text; it takes no lock and calls nothing.
    static std::size_t format_utc(std::time_t t, char* out) noexcept {
        return format_civil(static_cast<long long>(t), out);
    }

    // The local time's offset from UTC, in seconds, that the latest reading of any thread
    // found.
    static long long last_offset() noexcept { return zone_offset.load(std::memory_order_relaxed); }

    // The calendar time of the latest reading; 0 before the first.
    std::time_t last_reading() const noexcept { return tv.load(std::memory_order_relaxed); }

    // Held by hlog across fork(), so that a child never starts with it locked.
    static void lock_zone() noexcept { zone_mtx.lock(); }
    static void unlock_zone() noexcept { zone_mtx.unlock(); }

private:
    // zone_mtx, held while the C library is asked about the zone, and this thread marked as
    // holding it, which a signal handler that interrupts the thread then sees.
    class zone_hold {
    public:
        zone_hold() {
            zone_mtx.lock();
            held_here() = true;
            std::atomic_signal_fence(std::memory_order_seq_cst);
        }
        zone_hold(const zone_hold&) = delete;
        zone_hold& operator=(const zone_hold&) = delete;
        ~zone_hold() {
            std::atomic_signal_fence(std::memory_order_seq_cst);
            held_here() = false;
            zone_mtx.unlock();
        }
    };

    static bool& held_here() noexcept {
        thread_local bool held = false;
        return held;
    }
    static bool zone_held() noexcept { return held_here(); }

    static long long offset_of(std::time_t t, const std::tm& local) noexcept {
        return seconds_of(local.tm_year + 1900LL, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec) -
               static_cast<long long>(t);
    }

    // The zone's offset at `t`, as the C library has it, or `fallback` where `t` has no local
    // time. The caller holds zone_mtx.
    static long long offset_at(std::time_t t, long long fallback) noexcept {
        std::tm local{};
        return hlog_detail::local_time(t, local, false) ? offset_of(t, local) : fallback;
    }

    // The seconds [from, until) over which the offset was checked to hold, for the zone setting
    // `zone`.
    struct zone_span {
        std::time_t from;
        std::time_t until;
        long long offset;
        std::uint64_t zone;
    };

    // The first second after span.from at which the zone's offset is no longer span.offset,
    // looked for an hour at a time over the next day and then to the second; a day on if there
    // is none. Zones change their offset months apart, never twice within an hour. The caller
    // holds zone_mtx.
    static std::time_t span_end(const zone_span& span) noexcept {
        const std::time_t now = span.from;
        const long long offset = span.offset;
        constexpr std::time_t hour = 3600;
        constexpr int hours = 24;
        std::time_t same = now;
        for (int step = 1; step <= hours; ++step) {
            const std::time_t probe = now + step * hour;
            if (offset_at(probe, offset) != offset) {
                std::time_t changed = probe;
                while (changed - same > 1) {
                    const std::time_t middle = same + (changed - same) / 2;
                    (offset_at(middle, offset) == offset ? same : changed) = middle;
                }
                return changed;
            }
            same = probe;
        }
        return same;
    }

    // The span, for readers that take no lock: a sequence count, odd while it is written, around
    // its fields, each stored with release so that no reader sees one without the count's change
    // before it.
    static void publish_span(const zone_span& span) noexcept {
        const unsigned version = span_version.load(std::memory_order_relaxed);
        span_version.store(version + 1, std::memory_order_relaxed);
        span_from.store(span.from, std::memory_order_release);
        span_until.store(span.until, std::memory_order_release);
        span_offset_seconds.store(span.offset, std::memory_order_release);
        span_zone.store(span.zone, std::memory_order_release);
        span_version.store(version + 2, std::memory_order_release);
    }

    // True, with the span's offset in `offset`, when `t` lies in the span checked for `zone`.
    static bool span_offset(std::time_t t, std::uint64_t zone, long long& offset) noexcept {
        const unsigned version = span_version.load(std::memory_order_acquire);
        if ((version & 1U) != 0 || zone == hlog_detail::zone_unknown) {
            return false;
        }
        // Acquire, so that the count read after them is no older than their writer's.
        const std::time_t from = span_from.load(std::memory_order_acquire);
        const std::time_t until = span_until.load(std::memory_order_acquire);
        const long long found = span_offset_seconds.load(std::memory_order_acquire);
        const std::uint64_t of_zone = span_zone.load(std::memory_order_acquire);
        if (span_version.load(std::memory_order_relaxed) != version || of_zone != zone ||
            t < from || t >= until) {
            return false;
        }
        offset = found;
        return true;
    }

    // `local`, seconds since 1970-01-01 00:00:00 of the proleptic Gregorian calendar, as the
    // text format_local_time writes.
    static std::size_t format_civil(long long local, char* out) noexcept {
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
    // The span the latest reading for a line checked; see publish_span().
    static std::atomic<unsigned> span_version;
    static std::atomic<std::time_t> span_from;
    static std::atomic<std::time_t> span_until;
    static std::atomic<long long> span_offset_seconds;
    static std::atomic<std::uint64_t> span_zone;
};

inline std::mutex Htime::zone_mtx;
inline std::atomic<long long> Htime::zone_offset{0};
inline std::atomic<unsigned> Htime::span_version{0};
inline std::atomic<std::time_t> Htime::span_from{0};
inline std::atomic<std::time_t> Htime::span_until{0};
inline std::atomic<long long> Htime::span_offset_seconds{0};
inline std::atomic<std::uint64_t> Htime::span_zone{hlog_detail::zone_unknown};

#endif  // C++17
