#pragma once

// What every line begins with: the journal's mark when stdout is the journal, then
// "[" + time + "]:[" + level name filled to ten + "]--[", or for a JSON line
// {"time":" + time + ","level":" + level name + ","msg":" ; an HLOG line that shows where it
// was written has its source field after the level, ":[main.cpp:42]" or
// ,"file":"main.cpp","line":42 . How it is laid out is said once, in the frames of the two
// formats, which compose() puts together once a second and put_prefix() reads for the source
// field, the one part that differs from call site to call site; it reaches a line only
// through put_prefix(), which writes the fraction too, the one part that changes within a
// second. Each thread keeps the prefixes of its second. Internal to hlog; include hlog.hpp.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "hlog_json.hpp"
#include "hlog_level.hpp"
#include "hlog_line_format.hpp"
#include "hlog_line_journal.hpp"
#include "hlog_platform.hpp"
#include "hlog_platform_process.hpp"
#include "hlog_platform_time.hpp"
#include "hlog_platform_wait.hpp"
#include "hlog_source.hpp"
#include "hlog_time_format.hpp"
#include "htime.hpp"

namespace hlog_detail {

// Room for the journal's mark and the whole prefix of any year in any shape and line format,
// and its zero byte. It is put down in blocks of prefix_block bytes: one for a text line's
// prefix, two for a longer one (a JSON line's).
constexpr std::size_t prefix_capacity = 128;
constexpr std::size_t prefix_block = 64;

struct line_prefix {
    std::size_t size;
    char text[prefix_capacity];
    // 0, or the size of the journal's mark at the front of text, which each line of a
    // multi-line text message carries too.
    std::size_t mark_size;
    // Where in text the digits of the second's fraction go, and how many (0, 3 or 6): the one
    // part of a prefix that differs from line to line.
    unsigned char fraction_at;
    unsigned char fraction_digits;
    // Whether the line is a JSON object, whose message is JSON text and which ends its record.
    bool json;
};

// How a line looks, as the settings in force when it began say: its format and the shape of
// its time. Read once a line, so that the line is written whole in one look whatever another
// thread sets meanwhile; held as one small number, which is all a line carries of it.
class line_style {
public:
    constexpr line_style(hlog_line_format format, hlog_time shape) noexcept
        : index_(static_cast<unsigned>(format) * shapes + static_cast<unsigned>(shape)) {}

    static line_style in_force() noexcept { return {line_format::get(), time_format::get()}; }

    constexpr hlog_line_format format() const noexcept {
        return static_cast<hlog_line_format>(index_ / shapes);
    }
    constexpr hlog_time shape() const noexcept { return static_cast<hlog_time>(index_ % shapes); }

    // A number of its own for each style, below 16.
    constexpr unsigned index() const noexcept { return index_; }

private:
    static constexpr unsigned shapes = 8;
    unsigned index_;
};

// How a prefix writes its time, as a line's style asks:
//   the text line's shapes as hlog_time lists them;
//   a JSON line's, RFC 3339 with the local offset to the millisecond, to the microsecond for
//   HLOG_TIME_US, and in UTC with "Z" for HLOG_TIME_RFC3339_UTC.
struct time_layout {
    enum zone_kind : unsigned char { no_zone, local_offset, utc };
    bool rfc3339;          // a "T" between the date and the time of day
    unsigned char digits;  // of the second's fraction: 0, 3 or 6
    zone_kind zone;
};

constexpr time_layout layout_of(line_style style) noexcept {
    const bool json = style.format() == hlog_line_format::HLOG_LINE_JSON;
    switch (style.shape()) {
    case hlog_time::HLOG_TIME_MS:
        return json ? time_layout{true, 3, time_layout::local_offset}
                    : time_layout{false, 3, time_layout::no_zone};
    case hlog_time::HLOG_TIME_US:
        return json ? time_layout{true, 6, time_layout::local_offset}
                    : time_layout{false, 6, time_layout::no_zone};
    case hlog_time::HLOG_TIME_RFC3339:
        return {true, 3, time_layout::local_offset};
    case hlog_time::HLOG_TIME_RFC3339_UTC:
        return {true, 3, time_layout::utc};
    case hlog_time::HLOG_TIME_SECONDS:
        break;
    }
    return json ? time_layout{true, 3, time_layout::local_offset}
                : time_layout{false, 0, time_layout::no_zone};
}

// The time a prefix shows: the date and time of day as Htime writes them ("YYYY-MM-DD
// hh:mm:ss"), in local time or, where the style's time is in UTC, in UTC; the line's style;
// and, where the time shows its offset, the local time's offset from UTC in seconds, or
// unknown_offset when the time is given in UTC because its offset is not a whole number of
// minutes.
struct prefix_time {
    const char* text;
    std::size_t size;
    line_style style;
    long long offset;
};

constexpr long long unknown_offset = -1LL - 0x7fffffffffffffffLL;

// Three digits of `value`, below 1000, at `out`.
inline void put_three_digits(char* out, std::uint32_t value) noexcept {
    out[0] = static_cast<char>('0' + value / 100);
    out[1] = static_cast<char>('0' + value / 10 % 10);
    out[2] = static_cast<char>('0' + value % 10);
}

// A part of a line's frame: up to frame_part::room bytes, which put_part() copies as one block.
struct frame_part {
    static constexpr std::size_t room = 16;

    template <std::size_t n>
    // cppcheck-suppress noExplicitConstructor ; a frame is written as the list of its literals
    constexpr frame_part(const char (&literal)[n]) noexcept : size(n - 1) {
        static_assert(n <= room, "a frame's part fits its block");
        for (std::size_t at = 0; at + 1 < n; ++at) {
            text[at] = literal[at];
        }
    }

    char text[room] = {};
    std::size_t size;
};

// What a line's format puts around the time, the level's name and, on a line that shows where
// it was written, the file and line of its source field, which follows the level. The tail
// ends where the message begins.
struct line_frame {
    frame_part head;
    frame_part after_time;
    std::size_t name_field;  // the width the name is filled to with spaces
    frame_part after_name;
    frame_part before_file;
    frame_part before_line;
    frame_part after_line;
    frame_part tail;
};

inline constexpr line_frame text_frame = {"[", "]:[", 10, "]", ":[", ":", "]", "--["};
inline constexpr line_frame json_frame = {"{\"time\":\"", "\",\"level\":\"", 0,  "\"",
                                          ",\"file\":\"", "\",\"line\":",    "", ",\"msg\":\""};

constexpr const line_frame& frame_of(bool json) noexcept {
    return json ? json_frame : text_frame;
}

// `part` at `out`, copied as its whole block: `out` has frame_part::room bytes of room.
inline char* put_part(char* out, const frame_part& part) noexcept {
    std::memcpy(out, part.text, frame_part::room);
    return out + part.size;
}

// The most the source field adds to a prefix, with the room its parts are copied in: its
// parts, the base name (as JSON text in a JSON line, cut to the same room), and the line's
// ten digits at most.
constexpr std::size_t source_field_capacity = 4 * frame_part::room + source_file_room + 10;

// The room a line's head may take where it is put down: the prefix's blocks, and the source
// field when the line shows one.
constexpr std::size_t head_capacity(const source_site* site) noexcept {
    return prefix_capacity + (site != nullptr ? source_field_capacity : 0);
}

// The source field of `site` at `message`, where a prefix put down for a line of this format
// ends: the field takes the place of the prefix's tail, which follows it, and this returns
// where the message now begins. A JSON line's file is JSON text like any other: a base name
// can hold a quote or a control byte, through #line. Out of line, so that the paths of a line,
// with the field or without, grow by a call, not by its body.
inline HLOG_NOINLINE char* put_source_field(char* message, bool json,
                                            const source_site& site) noexcept {
    const line_frame& frame = frame_of(json);
    char* to = put_part(message - frame.tail.size, frame.before_file);
    if (json) {
        to += json_text::encode(site.file, site.file_size, to, source_file_room, false).written;
    } else {
        std::memcpy(to, site.file, site.file_size);
        to += site.file_size;
    }
    to = put_part(to, frame.before_line);
    std::memcpy(to, site.digits, sizeof site.digits);
    to += site.digits_size;
    to = put_part(to, frame.after_line);
    return put_part(to, frame.tail);
}

// Puts the prefix at `to`, with the fraction of the second `nanos` cut to its digits and the
// source field of `site` after the level when there is one, and returns where the message
// begins. It writes prefix_block bytes, or twice that for a longer prefix, as blocks of known
// size, which the compiler copies in a few stores: `to` must have head_capacity(site) bytes of
// room, whatever the head's own size.
inline char* put_prefix(char* to, const line_prefix& prefix, std::uint32_t nanos,
                        const source_site* site = nullptr) noexcept {
    std::memcpy(to, prefix.text, prefix_block);
    if (prefix.size > prefix_block) {
        std::memcpy(to + prefix_block, prefix.text + prefix_block, prefix_block);
    }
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
    return site == nullptr ? message : put_source_field(message, prefix.json, *site);
}

// The clock, read once for a line of `style`: to the second for a text line in whole seconds,
// the one layout of the time without a fraction, and the cheapest reading there is; from the
// precise clock otherwise.
inline clock_reading read_clock(line_style style) noexcept {
    constexpr line_style whole_seconds{hlog_line_format::HLOG_LINE_TEXT,
                                       hlog_time::HLOG_TIME_SECONDS};
    return style.index() == whole_seconds.index() ? seconds_now() : precise_now();
}

// The line prefix for `level` at second `now`. Each thread keeps its own set, rebuilt when the
// second changes, so the clock is converted to local time and formatted once a second instead
// of once a line, and no thread waits on another for it. Whether stdout is the journal is
// asked then too, so a stdout reopened later is noticed within a second, at no cost per line.
class prefix_cache {
public:
    // A call nested in another on its thread (a signal handler's) gets its prefix made in
    // `room` when the cache is not whole and of this second and style.
    static const line_prefix& at(hlog_level level, std::time_t now, line_style style, Htime& clock,
                                 bool nested, line_prefix& room) {
        thread_local prefix_cache cache{};
        const int slot = level_place(level);
        if (nested) {
            return for_handler(cache, slot, room, now, style);
        }
        if (!cache.valid_ || cache.key_ != key_of(now, style)) {
            cache.rebuild(now, style, clock);
        }
        return cache.by_level_[slot];
    }

    // The journal's mark if asked for, then the line's frame around the time and the level's
    // name: "[" + time + "]:[" + level name filled to ten + "]--[", or for a JSON line
    // {"time":" + time + ","level":" + level name + ","msg":" ; a line that shows its source
    // has the field put in before the tail ("--[", or ,"msg":"), per line. The time is the date
    // and time of day, with a "T" between them in RFC 3339, then a point and room for the
    // fraction's digits where the layout has them, then the zone where it has one: "Z" for UTC,
    // else the offset as +hh:mm or -hh:mm, and -00:00 (RFC 3339's "offset unknown") for a time
    // given in UTC. The date and time are cut to fit (only a year beyond any calendar's needs
    // would be).
    static void compose(line_prefix& prefix, const prefix_time& time, hlog_level level,
                        bool journal) noexcept {
        const bool json = time.style.format() == hlog_line_format::HLOG_LINE_JSON;
        const line_frame& parts = frame_of(json);
        const time_layout layout = layout_of(time.style);
        const char* const name = level_name(level);
        const std::size_t name_size = std::strlen(name);
        const std::size_t padded = name_size < parts.name_field ? parts.name_field : name_size;
        const std::size_t digits = layout.digits;
        char zone[8];
        const std::size_t zone_size = zone_text(layout, time.offset, zone);
        prefix.mark_size = journal ? journal_mark_size : 0;
        const std::size_t fixed_size =
            parts.head.size + parts.after_time.size + parts.after_name.size + parts.tail.size;
        const std::size_t time_room = prefix_capacity - 1 - prefix.mark_size - fixed_size - padded -
                                      (digits != 0 ? digits + 1 : 0) - zone_size;
        const std::size_t time_size = time.size < time_room ? time.size : time_room;
        char* out = prefix.text;
        if (journal) {
            out = put_journal_mark(out, level);
        }
        out = put_text(out, parts.head);
        std::memcpy(out, time.text, time_size);
        // The space before the time of day, which a four-digit year puts at index 10.
        if (layout.rfc3339 && time_size >= 9 && out[time_size - 9] == ' ') {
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
        out = put_text(out, parts.after_time);
        std::memcpy(out, name, name_size);
        out += name_size;
        for (std::size_t fill = name_size; fill < parts.name_field; ++fill) {
            *out++ = ' ';
        }
        out = put_text(out, parts.after_name);
        // Where a line that shows its source has its field (put_source_field), before the tail.
        out = put_text(out, parts.tail);
        *out = '\0';
        prefix.size = static_cast<std::size_t>(out - prefix.text);
        prefix.json = json;
    }

private:
    // The five levels, then the one prefix every other value shares ("UNKNOWN").
    static constexpr int count = level_places;

    // A frame's part at `out`, its own bytes and no more; returns where it ends.
    static char* put_text(char* out, const frame_part& part) noexcept {
        std::memcpy(out, part.text, part.size);
        return out + part.size;
    }

    // The second and the style, as one number.
    static unsigned long long key_of(std::time_t now, line_style style) noexcept {
        return static_cast<unsigned long long>(now) * 16u + style.index();
    }

    // The zone's text for a time of `layout` with `offset`, at most six bytes; returns its
    // size.
    static std::size_t zone_text(time_layout layout, long long offset, char (&zone)[8]) noexcept {
        if (layout.zone == time_layout::utc) {
            zone[0] = 'Z';
            return 1;
        }
        if (layout.zone != time_layout::local_offset) {
            return 0;
        }
        const bool unknown = offset == unknown_offset;
        const long long east = unknown ? 0 : offset;
        const long long minutes = (east < 0 ? -east : east) / 60 % 6000;
        zone[0] = east < 0 || unknown ? '-' : '+';
        zone[1] = static_cast<char>('0' + minutes / 600);
        zone[2] = static_cast<char>('0' + minutes / 60 % 10);
        zone[3] = ':';
        zone[4] = static_cast<char>('0' + minutes % 60 / 10);
        zone[5] = static_cast<char>('0' + minutes % 10);
        return 6;
    }

    // The time of `now` for a line of `style`, in `text`, without a lock. Local time takes
    // the offset the latest reading checked, or else the one it found.
    static prefix_time time_without_locks(std::time_t now, line_style style,
                                          char (&text)[Htime::text_capacity]) noexcept {
        const time_layout layout = layout_of(style);
        if (layout.zone == time_layout::utc) {
            return {text, Htime::format_utc(now, text), style, 0};
        }
        const long long offset = Htime::offset_without_locks(now);
        if (layout.zone == time_layout::local_offset && offset % 60 != 0) {
            return {text, Htime::format_utc(now, text), style, unknown_offset};
        }
        return {text, Htime::format_without_locks(now, text), style, offset};
    }

    // A handler's call uses the cache only when it is this second's, this style's and whole;
    // otherwise it makes its prefix without locks in its own room.
    static HLOG_NOINLINE const line_prefix& for_handler(const prefix_cache& cache, int slot,
                                                        line_prefix& room, std::time_t now,
                                                        line_style style) {
        if (cache.valid_ && !cache.rebuilding_ && cache.key_ == key_of(now, style)) {
            return cache.by_level_[slot];
        }
        char time_text[Htime::text_capacity];
        compose(room, time_without_locks(now, style, time_text), level_at_place(slot),
                cache.journal_);
        return room;
    }

    // Once a second, or when the style changes: out of line, so that its buffers and calls do
    // not widen the frame every line's call sets up. Local time has the offset of that very
    // second, from the C library only where the one it last gave may have changed (see
    // Htime::read_for_line); UTC needs no zone.
    HLOG_NOINLINE void rebuild(std::time_t now, line_style style, Htime& clock) {
        rebuilding_ = true;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        char time_text[Htime::text_capacity];
        prefix_time time{time_text, 0, style, 0};
        const time_layout layout = layout_of(style);
        if (layout.zone == time_layout::utc) {
            time.size = Htime::format_utc(now, time_text);
        } else {
            // The C library's zone code holds a lock of its own: a signal handler that ended
            // the thread in there, or jumped out, would leave it held for every thread.
            const signal_set before = hold_off_signals();
            time.size = clock.read_for_line(now, time_text, time.offset);
            let_signals(before);
            if (layout.zone == time_layout::local_offset && time.offset % 60 != 0) {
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
        key_ = key_of(now, style);
        valid_ = true;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        rebuilding_ = false;
    }

    bool valid_ = false;
    bool rebuilding_ = false;
    bool journal_ = false;
    // The second and the style the prefixes are of, as one number, compared once a line.
    unsigned long long key_ = 0;
    line_prefix by_level_[count] = {};
};

}  // namespace hlog_detail
