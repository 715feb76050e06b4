#pragma once

// One log line on its way down: its prefix, the caller's errno, the format and its arguments.
// The line can write itself into a stream its caller holds, or finish itself in a buffer; which
// of the two is the stream writer's choice. Internal to hlog; include hlog.hpp.

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "hlog_level.hpp"
#include "hlog_platform.hpp"
#include "htime.hpp"

namespace hlog_detail {

// The journal's priority mark, "<N>", then "[" + time text + "]:[" + level name filled to ten
// + "]--[", with room for any year.
constexpr std::size_t prefix_capacity = 64;
constexpr std::size_t journal_mark_size = 3;
// The longest line finished in a buffer and written in one piece: as much as a pipe takes in
// one write without mixing it with another process's.
constexpr std::size_t line_capacity = 4096;

struct line_prefix {
    std::size_t size;
    char text[prefix_capacity];
    // 0, or the size of the journal's mark at the front of text, which each line of a
    // multi-line message carries too.
    std::size_t mark_size;
};

// The priority journald reads from a line's "<N>": the syslog levels info, warning, err, crit.
// A value outside the enumeration is a caller's bug, shown as an error.
constexpr char journal_priority(hlog_level level) noexcept {
    switch (level) {
    case hlog_level::HLOG_INFO:
        return '6';
    case hlog_level::HLOG_WARN:
        return '4';
    case hlog_level::HLOG_ERR:
        return '3';
    case hlog_level::HLOG_CRIT:
        return '2';
    }
    return '3';
}

// The line prefix for `level` at second `now`. Each thread keeps its own set, rebuilt when the
// second changes, so the clock is converted to local time and formatted once a second instead
// of once a line, and no thread waits on another for it. Whether stdout is the journal is
// asked then too, so a stdout reopened later is noticed within a second, at no cost per line.
class prefix_cache {
public:
    static const line_prefix& at(hlog_level level, std::time_t now, Htime& clock) {
        thread_local prefix_cache cache{};
        if (!cache.valid_ || cache.second_ != now) {
            cache.rebuild(now, clock);
        }
        const int index = static_cast<int>(level);
        return cache.by_level_[(index >= 0 && index < count - 1) ? index : count - 1];
    }

private:
    // The four levels, then the one prefix every other value shares ("UNKNOWN").
    static constexpr int count = 5;

    void rebuild(std::time_t now, Htime& clock) {
        char time_text[Htime::text_capacity];
        const std::size_t time_size = clock.read_into(now, time_text);
        const bool journal = stdout_is_journal();
        for (int index = 0; index < count; ++index) {
            line_prefix& prefix = by_level_[index];
            const auto level = static_cast<hlog_level>(index);
            prefix.mark_size = journal ? journal_mark_size : 0;
            prefix.text[0] = '<';
            prefix.text[1] = journal_priority(level);
            prefix.text[2] = '>';
            const int written = std::snprintf(
                prefix.text + prefix.mark_size, prefix_capacity - prefix.mark_size,
                "[%.*s]:[%-10s]--[", static_cast<int>(time_size), time_text, level_name(level));
            const std::size_t size =
                prefix.mark_size + (written < 0 ? 0 : static_cast<std::size_t>(written));
            prefix.size = size < prefix_capacity ? size : prefix_capacity - 1;
        }
        second_ = now;
        valid_ = true;
    }

    bool valid_ = false;
    std::time_t second_ = 0;
    line_prefix by_level_[count] = {};
};

// One line, as WRITE_LOG was called. It holds the caller's arguments, so it lives only as long
// as that call. It may be finished more than once, but written into a stream only last: that
// takes the arguments themselves, with no copy of them left in a frame that a cancellation
// blocked in the write may unwind (AddressSanitizer's unwinding trips over one).
class line {
public:
    line(const line_prefix& prefix, int caller_errno, const char* fmt, std::va_list* args) noexcept
        : prefix_(prefix), caller_errno_(caller_errno), fmt_(fmt), args_(args) {}

    // Prefix, message and line end straight into `stream`, which the caller holds (or is the
    // only thread there is).
    void write_into(std::FILE* stream) const {
        // For the journal, each newline of the message must be followed by the mark, which
        // the finished line has; a message too long for it keeps the mark on its first line.
        if (prefix_.mark_size != 0) {
            char text[line_capacity];
            const std::size_t size = finish(text);
            if (size != 0) {
                write_unlocked(text, size, stream);
                return;
            }
        }
        write_unlocked(prefix_.text, prefix_.size, stream);
        errno = caller_errno_;
        HLOG_CHECKED_FORMAT_BEGIN
        print_unlocked(stream, fmt_, *args_);
        HLOG_CHECKED_FORMAT_END
        end_line(stream);
    }

    // Finishes the whole line in `text`: prefix, message, "]" and newline, and returns its
    // size; 0 when the message does not fit, and the line must be written into the stream
    // instead. A message whose expansion fails part way (a wide string with no multibyte form,
    // say) keeps what came out before the failure and still gets its line end.
    std::size_t finish(char (&text)[line_capacity]) const {
        std::memcpy(text, prefix_.text, prefix_.size);
        const std::size_t room = line_capacity - prefix_.size - 2;
        text[prefix_.size] = '\0';
        std::va_list ap;
        va_copy(ap, *args_);
        errno = caller_errno_;
        HLOG_CHECKED_FORMAT_BEGIN
        const int written = std::vsnprintf(text + prefix_.size, room + 1, fmt_, ap);
        HLOG_CHECKED_FORMAT_END
        va_end(ap);
        std::size_t message = 0;
        if (written < 0) {
            const void* end = std::memchr(text + prefix_.size, '\0', room);
            message = end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) -
                                                                (text + prefix_.size))
                                     : room;
        } else if (static_cast<std::size_t>(written) <= room) {
            message = static_cast<std::size_t>(written);
        } else {
            return 0;
        }
        std::size_t size = prefix_.size + message;
        if (prefix_.mark_size != 0 && !mark_lines(text, size, prefix_.size)) {
            return 0;
        }
        text[size++] = ']';
        text[size++] = '\n';
        return size;
    }

private:
    // Puts the prefix's journal mark after every newline of the message in text[from, size),
    // moving what follows; false when the line would then not fit with its "]" and newline.
    bool mark_lines(char (&text)[line_capacity], std::size_t& size, std::size_t from) const {
        std::size_t newlines = 0;
        for (std::size_t at = from; at < size; ++at) {
            newlines += text[at] == '\n' ? 1 : 0;
        }
        const std::size_t grown = size + newlines * prefix_.mark_size;
        if (grown + 2 > line_capacity) {
            return false;
        }
        std::size_t to = grown;
        for (std::size_t at = size; at > from && to != at;) {
            const char c = text[--at];
            if (c == '\n') {
                to -= prefix_.mark_size;
                std::memcpy(text + to, prefix_.text, prefix_.mark_size);
            }
            text[--to] = c;
        }
        size = grown;
        return true;
    }

    const line_prefix& prefix_;
    const int caller_errno_;
    const char* const fmt_;
    std::va_list* const args_;
};

}  // namespace hlog_detail
