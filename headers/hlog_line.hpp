#pragma once

// One log line on its way down: its prefix, the caller's errno, the format and its arguments.
// The line can write itself into a stream its caller holds, or finish itself in a buffer; which
// of the two is the stream writer's choice. Internal to hlog; include hlog.hpp.

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "hlog_format.hpp"
#include "hlog_line_journal.hpp"
#include "hlog_line_prefix.hpp"
#include "hlog_platform.hpp"
#include "hlog_platform_stream.hpp"
#include "hlog_stream.hpp"

namespace hlog_detail {

// The longest line finished in a buffer and written in one piece: as much as a pipe takes in
// one write without mixing it with another process's.
constexpr std::size_t line_capacity = 4096;

// What ends every line: the message's closing bracket and a newline.
constexpr char line_ending[] = "]\n";
constexpr std::size_t line_ending_size = sizeof line_ending - 1;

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
            out_ = {begin, put_prefix(begin, prefix), end, &drain, this, &pass};
            line_start_ = begin;
            return;
        }
        out_ = {chunk_, put_prefix(chunk_, prefix), chunk_ + sizeof chunk_, &drain, this, &pass};
        // The mark at the prefix's front goes out with it; those after the message's newlines
        // are put in as the chunk is copied out.
        marking_ = prefix.mark_size != 0;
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
    // straight in, and then begins with the prefix put down as one block.
    static bool direct_room(std::FILE* stream, const line_prefix& prefix, char*& begin,
                            char*& end) noexcept {
        return stdio_file::stores_allowed && prefix.mark_size == 0 &&
               stdio_file::free_room(stream, begin, end) &&
               static_cast<std::size_t>(end - begin) > prefix_capacity + line_ending_size;
    }

    format_out& out() noexcept { return out_; }

    // Ends the line, and hands the rest of it to the stream.
    void close() {
        if (direct_ && out_.end - out_.next >= static_cast<std::ptrdiff_t>(line_ending_size)) {
            std::memcpy(out_.next, line_ending, line_ending_size);
            stdio_file::commit(stream_, out_.next + line_ending_size);
            return;
        }
        if (marking_) {
            drain(out_);
            marking_ = false;
        }
        put(line_ending, line_ending_size);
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
            write_marking_lines(sink.stream_, text, size, sink.prefix_.text,
                                sink.prefix_.mark_size);
        } else {
            write_unlocked(text, size, sink.stream_);
        }
    }

    // Copies the chunk into the stream, the journal's mark after each newline of the message.
    void write_chunk() {
        const std::size_t size = static_cast<std::size_t>(out_.next - chunk_);
        if (marking_) {
            write_marking_lines(stream_, chunk_, size, prefix_.text, prefix_.mark_size);
        } else {
            write_unlocked(chunk_, size, stream_);
        }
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
    // What the stream writer asks of a line: the buffer finish() fills, and the bytes that end
    // a line.
    static constexpr std::size_t capacity = line_capacity;
    static constexpr const char (&ending)[line_ending_size + 1] = line_ending;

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
        if (checked_frame && stream_sink::direct_room(stream, prefix_, begin, end)) {
            // The common line: into the buffer, with no sink unless the formatter needs one.
            char* const message = put_prefix(begin, prefix_);
            formatting::fast_state st{fmt_,    message, end - line_ending_size,   &args,   0,
                                      escape_, -1,      formatting::pending_none, nullptr, 0.0};
            if (formatting::formatter::run_fast(st)) {
                std::memcpy(st.o, line_ending, line_ending_size);
                stdio_file::commit(stream, st.o + line_ending_size);
            } else {
                stream_sink sink(stream, prefix_, begin, st.o, end);
                (void)formatting::format_rest(sink.out(), message, st, caller_errno_);
                sink.close();
            }
        } else {
            stream_sink sink(stream, prefix_);
            if (checked_frame) {
                (void)format_taking(sink.out(), fmt_, &args, caller_errno_, escape_);
            } else {
                // The formatter's locals in a frame of its own, which AddressSanitizer checks.
                (void)format_message(sink.out(), fmt_, args, caller_errno_, escape_);
            }
            sink.close();
        }
        va_end(args);
    }

    // Finishes the whole line in `text`: prefix, message and line end, and returns its size; 0
    // when the message does not fit, and the line must be written into the stream instead,
    // unless `cut_to_fit` asks for as much of the message as fits.
    std::size_t finish(char (&text)[capacity], bool cut_to_fit = false) const {
        char* const message = put_prefix(text, prefix_);
        const std::size_t room = capacity - prefix_.size - line_ending_size;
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
        if (prefix_.mark_size != 0 &&
            !mark_lines(text, prefix_.size, size, capacity - line_ending_size, prefix_.text,
                        prefix_.mark_size)) {
            if (!cut_to_fit) {
                return 0;
            }
        }
        std::memcpy(text + size, line_ending, line_ending_size);
        return size + line_ending_size;
    }

private:
    // False where the frame write_into sets up is not checked by AddressSanitizer, so that the
    // formatter, which would run inline in it, keeps its locals in a frame of its own.
    static constexpr bool checked_frame = HLOG_UNCHECKED_FRAME == 0;

    static void stop(format_out& out) noexcept {
        *static_cast<char**>(out.context) = out.next;
        out.next = nullptr;
    }

    const line_prefix& prefix_;
    const int caller_errno_;
    const char* const fmt_;
    std::va_list* const args_;
    const bool escape_;
};

// Standard output, as lines of this kind are written to it.
using stdout_writer = stream_writer<line>;

}  // namespace hlog_detail
