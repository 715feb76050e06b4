#pragma once

// One log line on its way down: its prefix, the caller's errno, the format and its arguments.
// The line can write itself into a stream its caller holds, or finish itself in a buffer; which
// of the two is the stream writer's choice. Internal to hlog; include hlog.hpp.

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "hlog_format.hpp"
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

// Marks this thread as inside WRITE_LOG, from enter() to leave(), around the whole call. A call
// that starts while another is under way on the same thread can only come from a signal
// handler that interrupted that one, whose thread may hold the stream, the zone lock or a
// half-built prefix, or be inside pthread_setcanceltype: such a call must wait for none of
// them, and takes a path with no lock and only async-signal-safe calls. enter() and leave()
// are plain calls, so that WRITE_LOG's own frame has nothing to clean up; a cancellation or a
// pthread_exit that ends the thread inside the call leaves it marked, and any line its last
// destructors log takes that path too.
class write_scope {
public:
    // Whether the call that enters is nested in another.
    static bool enter() noexcept {
        const bool inside_another = depth()++ != 0;
        // Seen by a handler that interrupts this thread from here on.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        return inside_another;
    }
    static void leave() noexcept {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        --depth();
    }

    // own_prefix is left unset: a nested call writes it before use, and no other call pays.
    // cppcheck-suppress uninitMemberVar
    explicit write_scope(bool inside_another) noexcept : nested_(inside_another) {}
    write_scope(const write_scope&) = delete;
    write_scope& operator=(const write_scope&) = delete;

    // True for a call from a signal handler that interrupted this thread's own WRITE_LOG.
    bool nested() const noexcept { return nested_; }

    // Room for the prefix of a nested call, which cannot use the thread's cache.
    line_prefix own_prefix;

private:
    static int& depth() noexcept {
        thread_local int calls = 0;
        return calls;
    }

    const bool nested_;
};

// The line prefix for `level` at second `now`. Each thread keeps its own set, rebuilt when the
// second changes, so the clock is converted to local time and formatted once a second instead
// of once a line, and no thread waits on another for it. Whether stdout is the journal is
// asked then too, so a stdout reopened later is noticed within a second, at no cost per line.
class prefix_cache {
public:
    static const line_prefix& at(hlog_level level, std::time_t now, Htime& clock,
                                 write_scope& scope) {
        thread_local prefix_cache cache{};
        const int slot = level_place(level);
        if (scope.nested()) {
            return for_handler(cache, slot, scope, now);
        }
        if (!cache.valid_ || cache.second_ != now) {
            cache.rebuild(now, clock);
        }
        return cache.by_level_[slot];
    }

private:
    // The five levels, then the one prefix every other value shares ("UNKNOWN").
    static constexpr int count = level_places;

    // A handler's call uses the cache only when it is this second's and whole; otherwise it
    // makes its prefix without locks in its own room.
    static HLOG_NOINLINE const line_prefix& for_handler(const prefix_cache& cache, int slot,
                                                        write_scope& scope, std::time_t now) {
        if (cache.valid_ && !cache.rebuilding_ && cache.second_ == now) {
            return cache.by_level_[slot];
        }
        char time_text[Htime::text_capacity];
        const std::size_t time_size = Htime::format_without_locks(now, time_text);
        compose(scope.own_prefix, time_text, time_size, level_at_place(slot), cache.journal_);
        return scope.own_prefix;
    }

    // Once a second: out of line, so that its buffers and calls do not widen the frame every
    // line's call sets up.
    HLOG_NOINLINE void rebuild(std::time_t now, Htime& clock) {
        rebuilding_ = true;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        char time_text[Htime::text_capacity];
        const std::size_t time_size = clock.read_into(now, time_text);
        const bool journal = stdout_is_journal();
        journal_ = journal;
        for (int index = 0; index < count; ++index) {
            compose(by_level_[index], time_text, time_size, level_at_place(index), journal);
        }
        second_ = now;
        valid_ = true;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        rebuilding_ = false;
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
            *out++ = '<';
            *out++ = journal_priority(level);
            *out++ = '>';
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
    }

    bool valid_ = false;
    bool rebuilding_ = false;
    bool journal_ = false;
    std::time_t second_ = 0;
    line_prefix by_level_[count] = {};
};

// Whether the control characters an argument brings are written as escapes: on unless the
// program turns it off. Lock-free, so any thread may set or read it at any time.
class escaping {
public:
    static void set(bool on) noexcept { state.store(on, std::memory_order_relaxed); }
    static bool on() noexcept { return state.load(std::memory_order_relaxed); }

private:
    static std::atomic<bool> state;
};

inline std::atomic<bool> escaping::state{true};

// Puts a finished line into a held stream. When it would not fit in what is left of the
// buffer, the lines before it are sent to the operating system first, so that the stream's
// writes end at the end of a line wherever a line fits in the buffer.
inline void write_whole_line(std::FILE* stream, const char* text, std::size_t size) {
    char* begin = nullptr;
    char* end = nullptr;
    if (stdio_file::free_room(stream, begin, end)) {
        if (size <= static_cast<std::size_t>(end - begin)) {
            if (stdio_file::stores_allowed) {
                std::memcpy(begin, text, size);
                stdio_file::commit(stream, begin + size);
                return;
            }
        } else if (stdio_file::pending_before(stream, begin)) {
            flush_unlocked(stream);
        }
    }
    write_unlocked(text, size, stream);
}

// Where a line written into a held stream goes while it is formatted: straight into the
// stream's buffer where the platform lets bytes be put there, else a chunk on the stack that
// is copied in as it fills. Into the buffer, a line that meets its end has the lines before it
// sent to the operating system first and starts the buffer afresh, so the stream's writes end
// at the end of a line wherever a line fits in the buffer. For the journal, the mark follows
// every newline of the message.
class stream_sink {
public:
    stream_sink(std::FILE* stream, const line_prefix& prefix) noexcept
        : stream_(stream), prefix_(prefix) {
        char* begin = nullptr;
        char* end = nullptr;
        direct_ = direct_room(stream, prefix, begin, end);
        if (direct_) {
            std::memcpy(begin, prefix.text, sizeof prefix.text);
            out_ = {begin, begin + prefix.size, end, &drain, this, &pass};
            line_start_ = begin;
            return;
        }
        out_ = {chunk_, chunk_, chunk_ + sizeof chunk_, &drain, this, &pass};
        if (prefix.mark_size == 0) {
            std::memcpy(chunk_, prefix.text, sizeof prefix.text);
            out_.next += prefix.size;
        } else {
            write_unlocked(prefix.text, prefix.size, stream);
            marking_ = true;
        }
    }
    // Takes over a line begun at `begin` in the stream's free room, written up to `next`. The
    // chunk is left unset: it is written before use, once the line leaves the buffer.
    // cppcheck-suppress uninitMemberVar
    stream_sink(std::FILE* stream, const line_prefix& prefix, char* begin, char* next,
                char* end) noexcept
        : stream_(stream), prefix_(prefix), direct_(true), line_start_(begin), out_{begin, next,
                                                                                    end,   &drain,
                                                                                    this,  &pass} {}
    stream_sink(const stream_sink&) = delete;
    stream_sink& operator=(const stream_sink&) = delete;

    // Room in the stream's buffer for the prefix and a line end at least: where a line goes
    // straight in, and then begins with the prefix copied as one block of known size.
    static bool direct_room(std::FILE* stream, const line_prefix& prefix, char*& begin,
                            char*& end) noexcept {
        return stdio_file::stores_allowed && prefix.mark_size == 0 &&
               stdio_file::free_room(stream, begin, end) &&
               static_cast<std::size_t>(end - begin) > sizeof prefix.text + 2;
    }

    format_out& out() noexcept { return out_; }

    // Ends the line with "]" and a newline, and hands the rest of it to the stream.
    void close() {
        if (direct_ && out_.end - out_.next >= 2) {
            out_.next[0] = ']';
            out_.next[1] = '\n';
            stdio_file::commit(stream_, out_.next + 2);
            return;
        }
        if (marking_) {
            drain(out_);
            marking_ = false;
        }
        put("]\n", 2);
        if (direct_) {
            stdio_file::commit(stream_, out_.next);
        } else if (whole_in_chunk_) {
            write_whole_line(stream_, chunk_, static_cast<std::size_t>(out_.next - chunk_));
        } else {
            write_unlocked(chunk_, static_cast<std::size_t>(out_.next - chunk_), stream_);
        }
    }

private:
    void put(const char* text, std::size_t size) {
        while (size > 0) {
            if (out_.next == out_.end) {
                drain(out_);
            }
            const std::size_t room = static_cast<std::size_t>(out_.end - out_.next);
            const std::size_t part = size < room ? size : room;
            std::memcpy(out_.next, text, part);
            out_.next += part;
            text += part;
            size -= part;
        }
    }

    static void drain(format_out& out) {
        stream_sink& sink = *static_cast<stream_sink*>(out.context);
        sink.whole_in_chunk_ = false;
        if (!sink.direct_) {
            sink.write_chunk();
            return;
        }
        // The lines before this one leave first, and this one's start moves to the front.
        const std::size_t started = static_cast<std::size_t>(out.next - sink.line_start_);
        char* begin = nullptr;
        char* end = nullptr;
        if (stdio_file::pending_before(sink.stream_, sink.line_start_)) {
            stdio_file::commit(sink.stream_, sink.line_start_);
            flush_unlocked(sink.stream_);
            if (stdio_file::free_room(sink.stream_, begin, end) &&
                !stdio_file::pending_before(sink.stream_, begin) &&
                static_cast<std::size_t>(end - begin) > started) {
                std::memmove(begin, sink.line_start_, started);
                sink.line_start_ = begin;
                out = {begin, begin + started, end, &drain, &sink, &pass};
                return;
            }
            // The flush failed or left the buffer as it was: the line goes on where it is.
            stdio_file::commit(sink.stream_, out.next);
        } else {
            // Longer than the whole buffer: it goes in pieces, as printf's would.
            stdio_file::commit(sink.stream_, out.next);
        }
        sink.direct_ = false;
        out = {sink.chunk_, sink.chunk_, sink.chunk_ + sizeof sink.chunk_, &drain, &sink, &pass};
    }

    // A long run of bytes goes to the stream as it is, in one call, as printf's would: into an
    // unbuffered stream that is one write, not one for each chunk. The room is empty (drained);
    // for the journal the run is marked as it goes.
    static void pass(format_out& out, const char* text, std::size_t size) {
        stream_sink& sink = *static_cast<stream_sink*>(out.context);
        if (sink.direct_) {
            stdio_file::commit(sink.stream_, out.next);
            sink.direct_ = false;
            out = {sink.chunk_, sink.chunk_, sink.chunk_ + sizeof sink.chunk_,
                   &drain,      &sink,       &pass};
        }
        if (sink.marking_) {
            for (const char* at = static_cast<const char*>(std::memchr(text, '\n', size));
                 at != nullptr; at = static_cast<const char*>(std::memchr(text, '\n', size))) {
                const std::size_t part = static_cast<std::size_t>(at + 1 - text);
                write_unlocked(text, part, sink.stream_);
                write_unlocked(sink.prefix_.text, sink.prefix_.mark_size, sink.stream_);
                text += part;
                size -= part;
            }
        }
        write_unlocked(text, size, sink.stream_);
    }

    // Copies the chunk into the stream, the journal's mark after each newline of the message.
    void write_chunk() {
        const char* from = chunk_;
        if (marking_) {
            for (const char* at = chunk_; at != out_.next; ++at) {
                if (*at == '\n') {
                    write_unlocked(from, static_cast<std::size_t>(at + 1 - from), stream_);
                    write_unlocked(prefix_.text, prefix_.mark_size, stream_);
                    from = at + 1;
                }
            }
        }
        write_unlocked(from, static_cast<std::size_t>(out_.next - from), stream_);
        out_.next = chunk_;
    }

    std::FILE* const stream_;
    const line_prefix& prefix_;
    bool direct_ = false;
    bool marking_ = false;
    bool whole_in_chunk_ = true;
    char* line_start_ = nullptr;
    format_out out_{};
    char chunk_[line_capacity];
};

// One line, as WRITE_LOG was called. It holds the caller's arguments, so it lives only as long
// as that call, and may be written or finished any number of times.
class line {
public:
    line(const line_prefix& prefix, int caller_errno, const char* fmt, std::va_list* args) noexcept
        : prefix_(prefix),
          caller_errno_(caller_errno),
          fmt_(fmt),
          args_(args),
          escape_(escaping::on()) {}

    // Prefix, message and line end straight into `stream`, which the caller holds (or is the
    // only thread there is); the message is formatted once, however long it is.
    HLOG_UNWOUND_FRAME void write_into(std::FILE* stream) const {
        std::va_list args;
        va_copy(args, *args_);
        char* begin = nullptr;
        char* end = nullptr;
        // cppcheck-suppress knownConditionTrueFalse ; constant but under AddressSanitizer
        if (!HLOG_UNCHECKED_FRAME && stream_sink::direct_room(stream, prefix_, begin, end)) {
            // The common line: into the buffer, with no sink unless the formatter needs one.
            std::memcpy(begin, prefix_.text, sizeof prefix_.text);
            char* const message = begin + prefix_.size;
            formatting::fast_state st{fmt_,    message, end - 2, &args,
                                      0,       escape_, -1,      formatting::pending_none,
                                      nullptr, 0.0};
            if (formatting::formatter::run_fast(st)) {
                st.o[0] = ']';
                st.o[1] = '\n';
                stdio_file::commit(stream, st.o + 2);
            } else {
                stream_sink sink(stream, prefix_, begin, st.o, end);
                (void)formatting::format_rest(sink.out(), message, st, caller_errno_);
                sink.close();
            }
        } else {
            stream_sink sink(stream, prefix_);
#if HLOG_UNCHECKED_FRAME
            // The formatter's locals in a frame of its own, which AddressSanitizer checks.
            (void)format_message(sink.out(), fmt_, args, caller_errno_, escape_);
#else
            (void)format_taking(sink.out(), fmt_, &args, caller_errno_, escape_);
#endif
            sink.close();
        }
        va_end(args);
    }

    // Finishes the whole line in `text`: prefix, message, "]" and newline, and returns its
    // size; 0 when the message does not fit, and the line must be written into the stream
    // instead, unless `cut_to_fit` asks for as much of the message as fits.
    std::size_t finish(char (&text)[line_capacity], bool cut_to_fit = false) const {
        std::memcpy(text, prefix_.text, prefix_.size);
        char* const message = text + prefix_.size;
        const std::size_t room = line_capacity - prefix_.size - 2;
        // A message that does not fit stops being formatted where the room ends: it is written
        // into the stream instead, and formatted there once.
        char* stopped_at = nullptr;
        format_out out{message, message, message + room, &stop, &stopped_at};
        std::size_t size = format_message(out, fmt_, *args_, caller_errno_, escape_);
        if (stopped_at != nullptr) {
            if (!cut_to_fit) {
                return 0;
            }
            size = static_cast<std::size_t>(stopped_at - message);
        }
        size += prefix_.size;
        if (prefix_.mark_size != 0 && !mark_lines(text, size, prefix_.size)) {
            if (!cut_to_fit) {
                return 0;
            }
        }
        text[size++] = ']';
        text[size++] = '\n';
        return size;
    }

private:
    static void stop(format_out& out) noexcept {
        *static_cast<char**>(out.context) = out.next;
        out.next = nullptr;
    }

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
    const bool escape_;
};

}  // namespace hlog_detail
