#pragma once

// What every line begins with: the journal's mark when stdout is the journal, then
// "[" + time text + "]:[" + level name filled to ten + "]--[", or for a JSON line
// {"time":"<RFC 3339>","level":"<name>","msg":" . How it is laid out is said once, in
// compose() and compose_json(), and it reaches a line only through put_prefix(); each thread
// keeps the prefixes of its second. Internal to hlog; include hlog.hpp.

#include <atomic>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "hlog_format.hpp"
#include "hlog_level.hpp"
#include "hlog_line_format.hpp"
#include "hlog_line_journal.hpp"
#include "hlog_platform.hpp"
#include "hlog_platform_process.hpp"
#include "htime.hpp"

namespace hlog_detail {

// Room for the journal's mark and the whole prefix of any year, and its zero byte. It is put
// down in blocks of prefix_block bytes: one for a text line's prefix, two for a JSON line's.
constexpr std::size_t prefix_capacity = 128;
constexpr std::size_t prefix_block = 64;

struct line_prefix {
    std::size_t size;
    char text[prefix_capacity];
    // 0, or the size of the journal's mark at the front of text, which each line of a
    // multi-line text message carries too.
    std::size_t mark_size;
    // Whether the line is a JSON object.
    bool json;
    // How many digits of the second's fraction each line writes at text[fraction_at], 0 for
    // none: they are the line's own, not the second's.
    std::size_t fraction_digits;
    std::size_t fraction_at;
};

// Writes the first `digits` (1 to 9) digits of the `nanos` nanoseconds into a second at `to`:
// truncated, not rounded, so that a time never runs ahead of the clock. Milliseconds, the
// common case, by one division by a constant.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a value, then how much of it
inline void put_fraction(char* to, long nanos, std::size_t digits) noexcept {
    auto value = static_cast<unsigned long>(nanos);
    if (digits == 3) {
        value /= 1000000;
        to[0] = static_cast<char>('0' + value / 100);
        std::memcpy(to + 1, formatting::digit_pairs + value % 100 * 2, 2);
        return;
    }
    for (std::size_t cut = digits; cut < 9; ++cut) {
        value /= 10;
    }
    for (std::size_t at = digits; at > 0; --at) {
        to[at - 1] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// Puts the prefix at `to`, with the fraction of the line's second `nanos` where the prefix
// has one, and returns where the message begins. It writes prefix_block bytes, or twice that
// for a longer prefix, as blocks of known size, which the compiler copies in a few stores:
// `to` must have prefix_capacity bytes of room, whatever the prefix's own size.
inline char* put_prefix(char* to, const line_prefix& prefix, long nanos = 0) noexcept {
    std::memcpy(to, prefix.text, prefix_block);
    if (prefix.size >= prefix_block) {
        std::memcpy(to + prefix_block, prefix.text + prefix_block, prefix_block);
    }
    if (prefix.fraction_digits != 0) {
        put_fraction(to + prefix.fraction_at, nanos, prefix.fraction_digits);
    }
    return to + prefix.size;
}

// The line prefix for `level` at second `now`. Each thread keeps its own set, rebuilt when the
// second changes, so the clock is converted to local time and formatted once a second instead
// of once a line, and no thread waits on another for it. Whether stdout is the journal is
// asked then too, so a stdout reopened later is noticed within a second, at no cost per line.
class prefix_cache {
public:
    // A call nested in another on its thread (a signal handler's) gets its prefix made in
    // `room` when the cache is not whole and of this second.
    static const line_prefix& at(hlog_level level, std::time_t now, Htime& clock, bool nested,
                                 line_prefix& room,
                                 hlog_line_format format = hlog_line_format::HLOG_LINE_TEXT) {
        thread_local prefix_cache cache{};
        const int index = static_cast<int>(level);
        const int slot = (index >= 0 && index < count - 1) ? index : count - 1;
        const bool json = format == hlog_line_format::HLOG_LINE_JSON;
        if (nested) {
            return for_handler(cache, slot, json, room, now);
        }
        if (!cache.valid_ || cache.second_ != now) {
            cache.rebuild(now, clock);
        }
        return json ? cache.json_by_level_[slot] : cache.by_level_[slot];
    }

    // The journal's mark if asked for, then "[" + time text + "]:[" + level name filled to ten
    // + "]--[", cut to fit (only a year beyond any calendar's needs would be).
    static void compose(line_prefix& prefix, const char* time_text, std::size_t time_size,
                        hlog_level level, bool journal) noexcept {
        const char* const name = level_name(level);
        const std::size_t name_size = std::strlen(name);
        constexpr std::size_t fixed = 1 + 3 + 4;
        constexpr std::size_t field = 10;
        const std::size_t padded = name_size < field ? field : name_size;
        prefix.mark_size = journal ? journal_mark_size : 0;
        const std::size_t time_room = prefix_capacity - 1 - prefix.mark_size - fixed - padded;
        time_size = time_size < time_room ? time_size : time_room;
        char* out = prefix.text;
        if (journal) {
            out = put_journal_mark(out, level);
        }
        *out++ = '[';
        std::memcpy(out, time_text, time_size);
        out += time_size;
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
        prefix.json = false;
        prefix.fraction_digits = 0;
        prefix.fraction_at = 0;
    }

    // The journal's mark if asked for, then {"time":" + the time in RFC 3339 to the millisecond
    // with the zone's `offset` from UTC (in seconds) + ","level":" + level name + ","msg":" .
    // The time text is the local time as Htime writes it; the milliseconds are each line's,
    // written by put_prefix() where "000" stands here. Cut to fit, as compose() is.
    // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): compose()'s order, and the offset
    static void compose_json(line_prefix& prefix, const char* time_text, std::size_t time_size,
                             long long offset, hlog_level level, bool journal) noexcept {
        static const char head[] = "{\"time\":\"";
        static const char middle[] = "\",\"level\":\"";
        static const char tail[] = "\",\"msg\":\"";
        constexpr std::size_t fraction = 4;  // ".000"
        constexpr std::size_t zone = 6;      // "+hh:mm"
        const char* const name = level_name(level);
        const std::size_t name_size = std::strlen(name);
        prefix.mark_size = journal ? journal_mark_size : 0;
        const std::size_t fixed = prefix.mark_size + sizeof head - 1 + fraction + zone +
                                  sizeof middle - 1 + name_size + sizeof tail - 1;
        const std::size_t time_room = prefix_capacity - 1 - fixed;
        time_size = time_size < time_room ? time_size : time_room;
        char* out = prefix.text;
        if (journal) {
            out = put_journal_mark(out, level);
        }
        out = put_text(out, head, sizeof head - 1);
        // "YYYY-MM-DD hh:mm:ss" becomes "YYYY-MM-DDThh:mm:ss".
        for (std::size_t i = 0; i < time_size; ++i) {
            *out++ = time_text[i] == ' ' ? 'T' : time_text[i];
        }
        *out++ = '.';
        prefix.fraction_at = static_cast<std::size_t>(out - prefix.text);
        prefix.fraction_digits = 3;
        out = put_text(out, "000", 3);
        // RFC 3339 gives the offset in hours and minutes; a zone's seconds, which only local
        // mean times of long ago have, are left out.
        const long long minutes = (offset < 0 ? -offset : offset) / 60;
        *out++ = offset < 0 ? '-' : '+';
        *out++ = static_cast<char>('0' + minutes / 60 / 10 % 10);
        *out++ = static_cast<char>('0' + minutes / 60 % 10);
        *out++ = ':';
        *out++ = static_cast<char>('0' + minutes % 60 / 10);
        *out++ = static_cast<char>('0' + minutes % 10);
        out = put_text(out, middle, sizeof middle - 1);
        out = put_text(out, name, name_size);
        out = put_text(out, tail, sizeof tail - 1);
        *out = '\0';
        prefix.size = static_cast<std::size_t>(out - prefix.text);
        prefix.json = true;
    }

private:
    static char* put_text(char* out, const char* text, std::size_t size) noexcept {
        std::memcpy(out, text, size);
        return out + size;
    }

    // The four levels, then the one prefix every other value shares ("UNKNOWN").
    static constexpr int count = 5;

    // A handler's call uses the cache only when it is this second's and whole; otherwise it
    // makes its prefix without locks in its own room.
    static HLOG_NOINLINE const line_prefix& for_handler(const prefix_cache& cache, int slot,
                                                        bool json, line_prefix& room,
                                                        std::time_t now) {
        if (cache.valid_ && !cache.rebuilding_ && cache.second_ == now) {
            return json ? cache.json_by_level_[slot] : cache.by_level_[slot];
        }
        char time_text[Htime::text_capacity];
        const std::size_t time_size = Htime::format_without_locks(now, time_text);
        if (json) {
            compose_json(room, time_text, time_size, Htime::offset_of_latest_reading(),
                         static_cast<hlog_level>(slot), cache.journal_);
        } else {
            compose(room, time_text, time_size, static_cast<hlog_level>(slot), cache.journal_);
        }
        return room;
    }

    // Once a second: out of line, so that its buffers and calls do not widen the frame every
    // line's call sets up.
    HLOG_NOINLINE void rebuild(std::time_t now, Htime& clock) {
        rebuilding_ = true;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        char time_text[Htime::text_capacity];
        long long offset = 0;
        const std::size_t time_size = clock.read_into(now, time_text, offset);
        const bool journal = stdout_is_journal();
        journal_ = journal;
        for (int index = 0; index < count; ++index) {
            compose(by_level_[index], time_text, time_size, static_cast<hlog_level>(index),
                    journal);
            compose_json(json_by_level_[index], time_text, time_size, offset,
                         static_cast<hlog_level>(index), journal);
        }
        second_ = now;
        valid_ = true;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        rebuilding_ = false;
    }

    bool valid_ = false;
    bool rebuilding_ = false;
    bool journal_ = false;
    std::time_t second_ = 0;
    line_prefix by_level_[count] = {};
    line_prefix json_by_level_[count] = {};
};

}  // namespace hlog_detail
