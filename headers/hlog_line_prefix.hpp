#pragma once

// What every line begins with: the journal's mark when stdout is the journal, then
// "[" + time + "]:[" + level name filled to ten + "]--[", with the source field before the
// "--[" for an HLOG line that shows it. How it is laid out is said once, in compose() and
// put_prefix(), and it reaches a line only through put_prefix(), which writes the parts that
// change within a second, the fraction and the source field; each thread keeps the prefixes of
// its second. Internal to hlog; include hlog.hpp.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "hlog_level.hpp"
#include "hlog_line_journal.hpp"
#include "hlog_platform.hpp"
#include "hlog_platform_process.hpp"
#include "hlog_platform_time.hpp"
#include "hlog_source.hpp"
#include "hlog_time_format.hpp"
#include "htime.hpp"

namespace hlog_detail {

// Room for the journal's mark and the whole prefix of any year in any shape, and its zero
// byte.
constexpr std::size_t prefix_capacity = 64;

struct line_prefix {
    std::size_t size;
    char text[prefix_capacity];
    // 0, or the size of the journal's mark at the front of text, which each line of a
    // multi-line message carries too.
    std::size_t mark_size;
    // Where in text the digits of the second's fraction go, and how many (0, 3 or 6): the one
    // part of a prefix that differs from line to line.
    unsigned char fraction_at;
    unsigned char fraction_digits;
};

// The time a prefix shows: the date and time of day as Htime writes them ("YYYY-MM-DD
// hh:mm:ss"), in local time or, for HLOG_TIME_RFC3339_UTC, in UTC; the shape; and, for
// HLOG_TIME_RFC3339, the local time's offset from UTC in seconds, or unknown_offset when the
// time is given in UTC because its offset is not a whole number of minutes.
struct prefix_time {
    const char* text;
    std::size_t size;
    hlog_time shape;
    long long offset;
};

constexpr long long unknown_offset = -1LL - 0x7fffffffffffffffLL;

// Three digits of `value`, below 1000, at `out`.
inline void put_three_digits(char* out, std::uint32_t value) noexcept {
    out[0] = static_cast<char>('0' + value / 100);
    out[1] = static_cast<char>('0' + value / 10 % 10);
    out[2] = static_cast<char>('0' + value % 10);
}

// The most the source field adds to a prefix: ":[" + base name + ":" + the line's ten digits at
// most + "]".
constexpr std::size_t source_field_capacity = 2 + source_file_room + 1 + 10 + 1;

// The room a line's head may take where it is put down: the prefix's block, and the source
// field when the line shows one.
constexpr std::size_t head_capacity(const source_site* site) noexcept {
    return prefix_capacity + (site != nullptr ? source_field_capacity : 0);
}

// Writes ":[file:line]--[" at `to` and returns where it ends. Out of line, so that the paths of
// a line, with the field or without, grow by a call, not by its body.
inline HLOG_NOINLINE char* put_source_field(char* to, const source_site& site) noexcept {
    *to++ = ':';
    *to++ = '[';
    std::memcpy(to, site.file, site.file_size);
    to += site.file_size;
    *to++ = ':';
    std::memcpy(to, site.digits, sizeof site.digits);
    to += site.digits_size;
    static constexpr char close[] = {']', '-', '-', '['};
    std::memcpy(to, close, sizeof close);
    return to + sizeof close;
}

// Puts the prefix at `to`, with the fraction of the second `nanos` cut to its digits and the
// source field of `site` after the level when there is one (`[time]:[LEVEL     ]:[main.cpp:42]
// --[`), and returns where the message begins. The prefix goes down as one block of
// prefix_capacity bytes, which the compiler copies in a few stores: `to` must have
// head_capacity(site) bytes of room, whatever the head's own size.
inline char* put_prefix(char* to, const line_prefix& prefix, std::uint32_t nanos,
                        const source_site* site = nullptr) noexcept {
    std::memcpy(to, prefix.text, sizeof prefix.text);
    if (prefix.fraction_digits != 0) {
        char* const digits = to + prefix.fraction_at;
        if (prefix.fraction_digits == 3) {
            put_three_digits(digits, nanos / 1000000u);
        } else {
            const std::uint32_t micros = nanos / 1000u;
            put_three_digits(digits, micros / 1000u);
            put_three_digits(digits + 3, micros % 1000u);
        }
    }
    char* const message = to + prefix.size;
    // The field goes where the prefix's closing "--[" was.
    return site == nullptr ? message : put_source_field(message - 3, *site);
}

// The clock, read once for a line whose time takes `shape`: to the second for whole seconds,
// the cheapest reading there is, and from the precise clock otherwise.
inline clock_reading read_clock(hlog_time shape) noexcept {
    return shape == hlog_time::HLOG_TIME_SECONDS ? seconds_now() : precise_now();
}

// The line prefix for `level` at second `now`. Each thread keeps its own set, rebuilt when the
// second changes, so the clock is converted to local time and formatted once a second instead
// of once a line, and no thread waits on another for it. Whether stdout is the journal is
// asked then too, so a stdout reopened later is noticed within a second, at no cost per line.
class prefix_cache {
public:
    // A call nested in another on its thread (a signal handler's) gets its prefix made in
    // `room` when the cache is not whole and of this second and shape.
    static const line_prefix& at(hlog_level level, std::time_t now, hlog_time shape, Htime& clock,
                                 bool nested, line_prefix& room) {
        thread_local prefix_cache cache{};
        const int slot = level_place(level);
        if (nested) {
            return for_handler(cache, slot, room, now, shape);
        }
        if (!cache.valid_ || cache.key_ != key_of(now, shape)) {
            cache.rebuild(now, shape, clock);
        }
        return cache.by_level_[slot];
    }

    // The journal's mark if asked for, then "[" + time + "]:[" + level name filled to ten +
    // "]--[". The time is the date and time of day, with a "T" between them in the RFC 3339
    // shapes, then a point and room for the fraction's digits where the shape has them, then
    // the zone where it has one: "Z" for UTC, else the offset as +hh:mm or -hh:mm, and -00:00
    // (RFC 3339's "offset unknown") for a time given in UTC. The date and time are cut to fit
    // (only a year beyond any calendar's needs would be).
    static void compose(line_prefix& prefix, const prefix_time& time, hlog_level level,
                        bool journal) noexcept {
        const char* const name = level_name(level);
        const std::size_t name_size = std::strlen(name);
        constexpr std::size_t fixed = 1 + 3 + 4;
        constexpr std::size_t field = 10;
        const std::size_t padded = name_size < field ? field : name_size;
        const bool rfc3339 = time.shape == hlog_time::HLOG_TIME_RFC3339 ||
                             time.shape == hlog_time::HLOG_TIME_RFC3339_UTC;
        const std::size_t digits = time.shape == hlog_time::HLOG_TIME_SECONDS ? 0
                                   : time.shape == hlog_time::HLOG_TIME_US    ? 6
                                                                              : 3;
        char zone[8];
        const std::size_t zone_size = zone_text(time, zone);
        prefix.mark_size = journal ? journal_mark_size : 0;
        const std::size_t time_room = prefix_capacity - 1 - prefix.mark_size - fixed - padded -
                                      (digits != 0 ? digits + 1 : 0) - zone_size;
        const std::size_t time_size = time.size < time_room ? time.size : time_room;
        char* out = prefix.text;
        if (journal) {
            out = put_journal_mark(out, level);
        }
        *out++ = '[';
        std::memcpy(out, time.text, time_size);
        // The space before the time of day, which a four-digit year puts at index 10.
        if (rfc3339 && time_size >= 9 && out[time_size - 9] == ' ') {
            out[time_size - 9] = 'T';
        }
        out += time_size;
        prefix.fraction_digits = static_cast<unsigned char>(digits);
        prefix.fraction_at = 0;
        if (digits != 0) {
            *out++ = '.';
            prefix.fraction_at = static_cast<unsigned char>(out - prefix.text);
            std::memset(out, '0', digits);
            out += digits;
        }
        std::memcpy(out, zone, zone_size);
        out += zone_size;
        std::memcpy(out, "]:[", 3);
        out += 3;
        std::memcpy(out, name, name_size);
        out += name_size;
        for (std::size_t fill = name_size; fill < field; ++fill) {
            *out++ = ' ';
        }
        std::memcpy(out, "]--[", 4);
        out += 4;
        *out = '\0';
        prefix.size = static_cast<std::size_t>(out - prefix.text);
    }

private:
    // The five levels, then the one prefix every other value shares ("UNKNOWN").
    static constexpr int count = level_places;

    static unsigned long long key_of(std::time_t now, hlog_time shape) noexcept {
        return static_cast<unsigned long long>(now) * 8u + static_cast<unsigned>(shape);
    }

    // The zone's text for `time`, at most six bytes; returns its size.
    static std::size_t zone_text(const prefix_time& time, char (&zone)[8]) noexcept {
        if (time.shape == hlog_time::HLOG_TIME_RFC3339_UTC) {
            zone[0] = 'Z';
            return 1;
        }
        if (time.shape != hlog_time::HLOG_TIME_RFC3339) {
            return 0;
        }
        const bool unknown = time.offset == unknown_offset;
        const long long east = unknown ? 0 : time.offset;
        const long long minutes = (east < 0 ? -east : east) / 60 % 6000;
        zone[0] = east < 0 || unknown ? '-' : '+';
        zone[1] = static_cast<char>('0' + minutes / 600);
        zone[2] = static_cast<char>('0' + minutes / 60 % 10);
        zone[3] = ':';
        zone[4] = static_cast<char>('0' + minutes % 60 / 10);
        zone[5] = static_cast<char>('0' + minutes % 10);
        return 6;
    }

    // The time of `now` in `shape`, in `text`, without a lock. Local time takes the offset the
    // latest reading checked, or else the one it found.
    static prefix_time time_without_locks(std::time_t now, hlog_time shape,
                                          char (&text)[Htime::text_capacity]) noexcept {
        if (shape == hlog_time::HLOG_TIME_RFC3339_UTC) {
            return {text, Htime::format_utc(now, text), shape, 0};
        }
        const long long offset = Htime::offset_without_locks(now);
        if (shape == hlog_time::HLOG_TIME_RFC3339 && offset % 60 != 0) {
            return {text, Htime::format_utc(now, text), shape, unknown_offset};
        }
        return {text, Htime::format_without_locks(now, text), shape, offset};
    }

    // A handler's call uses the cache only when it is this second's, this shape's and whole;
    // otherwise it makes its prefix without locks in its own room.
    static HLOG_NOINLINE const line_prefix& for_handler(const prefix_cache& cache, int slot,
                                                        line_prefix& room, std::time_t now,
                                                        hlog_time shape) {
        if (cache.valid_ && !cache.rebuilding_ && cache.key_ == key_of(now, shape)) {
            return cache.by_level_[slot];
        }
        char time_text[Htime::text_capacity];
        compose(room, time_without_locks(now, shape, time_text), level_at_place(slot),
                cache.journal_);
        return room;
    }

    // Once a second, or when the shape changes: out of line, so that its buffers and calls do
    // not widen the frame every line's call sets up. Local time has the offset of that very
    // second, from the C library only where the one it last gave may have changed (see
    // Htime::read_for_line); UTC needs no zone.
    HLOG_NOINLINE void rebuild(std::time_t now, hlog_time shape, Htime& clock) {
        rebuilding_ = true;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        char time_text[Htime::text_capacity];
        prefix_time time{time_text, 0, shape, 0};
        if (shape == hlog_time::HLOG_TIME_RFC3339_UTC) {
            time.size = Htime::format_utc(now, time_text);
        } else {
            time.size = clock.read_for_line(now, time_text, time.offset);
            if (shape == hlog_time::HLOG_TIME_RFC3339 && time.offset % 60 != 0) {
                // An offset of seconds (a zone's mean time before standard time) has no
                // RFC 3339 form: the time is given in UTC, its offset unknown.
                time.size = Htime::format_utc(now, time_text);
                time.offset = unknown_offset;
            }
        }
        const bool journal = stdout_is_journal();
        journal_ = journal;
        for (int index = 0; index < count; ++index) {
            compose(by_level_[index], time, level_at_place(index), journal);
        }
        key_ = key_of(now, shape);
        valid_ = true;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        rebuilding_ = false;
    }

    bool valid_ = false;
    bool rebuilding_ = false;
    bool journal_ = false;
    // The second and the shape the prefixes are of, as one number, compared once a line.
    unsigned long long key_ = 0;
    line_prefix by_level_[count] = {};
};

}  // namespace hlog_detail
