#pragma once

// The journal's priority mark: when standard output is systemd's journal stream, a line begins
// with "<N>", N the syslog priority of its level, and so does every line of a message that
// spans several, so that the journal stores each with its priority. Internal to hlog; include
// hlog.hpp.

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "hlog_level.hpp"
#include "hlog_platform_stream.hpp"

namespace hlog_detail {

// "<N>": three bytes.
constexpr std::size_t journal_mark_size = 3;

// The priority journald reads from a line's "<N>": the syslog levels debug, info, warning,
// err, crit. A value outside the enumeration is a caller's bug, shown as an error.
constexpr char journal_priority(hlog_level level) noexcept {
    switch (level) {
    case hlog_level::HLOG_DEBUG:
        return '7';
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

// Writes the mark for `level` at `out`; returns where it ends.
inline char* put_journal_mark(char* out, hlog_level level) noexcept {
    out[0] = '<';
    out[1] = journal_priority(level);
    out[2] = '>';
    return out + journal_mark_size;
}

// Writes `size` bytes into `stream`, which the caller holds, with the `mark_size` bytes of
// `mark` after each newline among them.
inline void write_marking_lines(std::FILE* stream, const char* text, std::size_t size,
                                const char* mark, std::size_t mark_size) {
    for (const char* at = static_cast<const char*>(std::memchr(text, '\n', size)); at != nullptr;
         at = static_cast<const char*>(std::memchr(text, '\n', size))) {
        const std::size_t part = static_cast<std::size_t>(at + 1 - text);
        write_unlocked(text, part, stream);
        write_unlocked(mark, mark_size, stream);
        text += part;
        size -= part;
    }
    write_unlocked(text, size, stream);
}

// Puts the `mark_size` bytes of `mark` after every newline in text[from, size), moving what
// follows, and adds them to `size`; false, with nothing moved, when the text would then take
// more than `room` bytes.
inline bool mark_lines(char* text, std::size_t from, std::size_t& size, std::size_t room,
                       const char* mark, std::size_t mark_size) noexcept {
    std::size_t newlines = 0;
    for (std::size_t at = from; at < size; ++at) {
        newlines += text[at] == '\n' ? 1 : 0;
    }
    const std::size_t grown = size + newlines * mark_size;
    if (grown > room) {
        return false;
    }
    std::size_t to = grown;
    for (std::size_t at = size; at > from && to != at;) {
        const char c = text[--at];
        if (c == '\n') {
            to -= mark_size;
            std::memcpy(text + to, mark, mark_size);
        }
        text[--to] = c;
    }
    size = grown;
    return true;
}

}  // namespace hlog_detail
