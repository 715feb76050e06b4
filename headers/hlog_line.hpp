#pragma once

// One log line on its way down: its prefix, the caller's errno, the format and its arguments.
// The line can write itself into a stream its caller holds, or finish itself in a buffer; which
// of the two is the stream writer's choice. A JSON line's message is formatted as a text line's
// is and then written as JSON text (hlog_json.hpp). Internal to hlog; include hlog.hpp.

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "hlog_format.hpp"
#include "hlog_json.hpp"
#include "hlog_line_journal.hpp"
#include "hlog_line_prefix.hpp"
#include "hlog_platform.hpp"
#include "hlog_platform_stream.hpp"
#include "hlog_platform_time.hpp"
#include "hlog_stream.hpp"

namespace hlog_detail {

// The longest line finished in a buffer and written in one piece: as much as a pipe takes in
// one write without mixing it with another process's.
constexpr std::size_t line_capacity = 4096;

// What ends every line: the message's closing bracket and a newline; for a JSON line, the
// message's closing quote, the object's brace and a newline.
constexpr char line_ending[] = "]\n";
constexpr std::size_t line_ending_size = sizeof line_ending - 1;
constexpr char json_line_ending[] = "\"}\n";
constexpr std::size_t json_line_ending_size = sizeof json_line_ending - 1;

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

// Where a line written into a held stream goes while it is formatted, and how it reaches the
// operating system. A line that fits in the stream's buffer is formatted straight into it and
// left there. One that meets the buffer's end, or has a run too long to copy, is gathered: its
// bytes in the buffer's free room and then in a chunk on the stack, its long runs (a %s
// argument, the format's own text) left where they are, and at its end the lines before it,
// its pieces and its end go out in one writev, from the caller's memory, so that the write ends
// at the line's end. Only a line with more pieces than one writev takes, or more bytes of its
// own than the buffer and the chunk hold, goes through the stream in pieces, as printf's would,
// with a handler's lines parked until its end is out. So do a journal's text lines, whose mark
// follows every newline of the message (a JSON line has none: its newlines are escaped), and
// every line where the stream's buffer cannot be seen or written around.
class stream_sink {
public:
    // The pieces are written before they are read, as the line is gathered. Not noexcept: it
    // may flush, and nothing on a line's path that calls out is (see on_unwind).
    // cppcheck-suppress uninitMemberVar
    stream_sink(std::FILE* stream, const line_prefix& prefix, std::uint32_t nanos,
                const source_site* site)
        : stream_(stream), prefix_(prefix) {
        char* begin = nullptr;
        char* end = nullptr;
        if (direct_room(stream, prefix, begin, end, site)) {
            way_ = way::in_buffer;
            line_start_ = begin;
            out_ = {begin, put_prefix(begin, prefix, nanos, site), end, &drain, this, &pass};
            return;
        }
        out_ = {
            chunk_, put_prefix(chunk_, prefix, nanos, site), chunk_ + sizeof chunk_, &drain, this,
            &pass};
        run_start_ = chunk_;
        if (prefix.mark_size == 0 || prefix.json) {
            // Gathered where the C library has set the stream up for writing (a buffer to
            // write around, or none at all), not into a stream it has yet to give a buffer.
            if (stdio_file::writes_around(stream) &&
                (!stdio_file::buffered(stream) || stdio_file::free_room(stream, begin, end))) {
                // The lines before it in the same write only where the kernel takes it whole.
                if (stdio_file::pending_before(stream, stdio_file::write_mark(stream)) &&
                    !stdio_file::takes_writes_whole(stream)) {
                    flush_unlocked(stream);
                }
                way_ = way::gathered;
            }
        } else {
            // The mark at the prefix's front goes out with it; those after the message's
            // newlines are put in as the chunk is copied out.
            marking_ = true;
        }
    }
    // Takes over a line begun at `begin` in the stream's free room, written up to `next`. The
    // chunk is left unset: it is written before use, once the line leaves the buffer.
    // cppcheck-suppress uninitMemberVar
    stream_sink(std::FILE* stream, const line_prefix& prefix, char* begin, char* next,
                char* end) noexcept
        : stream_(stream), prefix_(prefix), way_(way::in_buffer), line_start_(begin) {
        out_ = {begin, next, end, &drain, this, &pass};
    }
    stream_sink(const stream_sink&) = delete;
    stream_sink& operator=(const stream_sink&) = delete;

    // Room in the stream's buffer for the line's head and a line end at least: where a line
    // goes straight in, and then begins with the prefix put down in blocks. A text line marked
    // for the journal goes through the chunk, which marks its newlines.
    static bool direct_room(std::FILE* stream, const line_prefix& prefix, char*& begin, char*& end,
                            const source_site* site) noexcept {
        return stdio_file::stores_allowed && (prefix.mark_size == 0 || prefix.json) &&
               stdio_file::free_room(stream, begin, end) &&
               static_cast<std::size_t>(end - begin) > head_capacity(site) + json_line_ending_size;
    }

    format_out& out() noexcept { return out_; }

    // For a line begun at `start` in the stream's free room and written up to `next`, whose
    // room has run out: the lines before it leave for the operating system, and it moves to
    // the front of the buffer, with room up to `end` after it. False, with the line where it
    // was and nothing of it handed over, where no line was before it, or the flush failed or
    // left the buffer as it was.
    static bool move_to_front(std::FILE* stream, char*& start, char*& next, char*& end) {
        if (!stdio_file::pending_before(stream, start)) {
            return false;
        }
        const std::size_t started = static_cast<std::size_t>(next - start);
        stdio_file::commit(stream, start);
        flush_unlocked(stream);
        char* begin = nullptr;
        char* room_end = nullptr;
        if (!stdio_file::free_room(stream, begin, room_end) ||
            stdio_file::pending_before(stream, begin) ||
            static_cast<std::size_t>(room_end - begin) <= started) {
            return false;
        }
        std::memmove(begin, start, started);
        start = begin;
        next = begin + started;
        end = room_end;
        return true;
    }

    // Ends the line, and hands the rest of it to the stream.
    void close() {
        const char* const ending = prefix_.json ? json_line_ending : line_ending;
        const std::size_t ending_size = prefix_.json ? json_line_ending_size : line_ending_size;
        if (way_ == way::in_buffer &&
            out_.end - out_.next >= static_cast<std::ptrdiff_t>(ending_size)) {
            std::memcpy(out_.next, ending, ending_size);
            stdio_file::commit(stream_, out_.next + ending_size);
            return;
        }
        if (marking_) {
            drain(out_);
            marking_ = false;
        }
        put(ending, ending_size);
        switch (way_) {
        case way::in_buffer:
            stdio_file::commit(stream_, out_.next);
            return;
        case way::gathered:
            write_gathered();
            parked_.close(stream_);
            return;
        case way::through_stream:
            break;
        }
        if (in_buffer_room_) {
            stdio_file::commit(stream_, out_.next);
        } else if (whole_in_chunk_) {
            write_whole_line(stream_, chunk_, static_cast<std::size_t>(out_.next - chunk_));
        } else {
            write_unlocked(chunk_, static_cast<std::size_t>(out_.next - chunk_), stream_);
        }
        if (parked_.is_open()) {
            // The line's end leaves now, so that the lines parked behind it can follow.
            flush_unlocked(stream_);
            parked_.close(stream_);
        }
    }

private:
    // in_buffer: the line so far lies in the buffer's free room, from line_start_, nothing of
    // it written. gathered: its pieces so far, then the run from run_start_ in the room (the
    // buffer's free room past them, or the chunk), nothing of it written. through_stream: it
    // goes into the stream as it comes, printf's way.
    enum class way : unsigned char { in_buffer, gathered, through_stream };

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

    // The line so far, in the buffer from line_start_, becomes the first of its pieces.
    void start_gathering() noexcept {
        pieces_[0] = {line_start_, static_cast<std::size_t>(out_.next - line_start_)};
        piece_count_ = 1;
        run_start_ = out_.next;
        room_is_buffer_ = true;
        way_ = way::gathered;
    }

    void end_run() noexcept {
        if (out_.next != run_start_) {
            pieces_[piece_count_++] = {run_start_,
                                       static_cast<std::size_t>(out_.next - run_start_)};
        }
        run_start_ = out_.next;
    }

    // The lines before this one and its pieces, in one writev where it takes one; while it
    // lasts, the line may stand cut at the operating system (a pipe takes part of a write when
    // a signal comes).
    void write_gathered() {
        end_run();
        parked_.open();
        (void)stdio_file::write_around(stream_, pieces_, piece_count_);
        piece_count_ = 0;
    }

    // More pieces than one writev takes, or more bytes than the buffer and the chunk hold: what
    // the line has so far goes out, and the rest of it through the stream, into a buffer now
    // empty, with a handler's lines parked until its end is out.
    void spill() {
        write_gathered();
        way_ = way::through_stream;
        char* begin = nullptr;
        char* end = nullptr;
        if (stdio_file::free_room(stream_, begin, end)) {
            in_buffer_room_ = true;
            line_start_ = begin;
            out_ = {begin, begin, end, &drain, this, &pass};
        } else {
            out_ = {chunk_, chunk_, chunk_ + sizeof chunk_, &drain, this, &pass};
        }
        whole_in_chunk_ = false;
    }

    // Whether the line, so far all in the buffer, is gathered from here on: where the kernel
    // takes a write whole, with the lines before it in the same write; elsewhere (a pipe) once
    // those have gone in a write of their own, which ends at a line's end, and this line starts
    // the buffer afresh.
    bool gathers_from_buffer() {
        if (!stdio_file::writes_around(stream_)) {
            return false;
        }
        if (!stdio_file::pending_before(stream_, line_start_) ||
            stdio_file::takes_writes_whole(stream_)) {
            return true;
        }
        return move_to_front();
    }

    // The lines before this one leave first, and this one's start moves to the front; false
    // when the flush failed or left the buffer as it was.
    bool move_to_front() {
        char* next = out_.next;
        char* end = out_.end;
        if (move_to_front(stream_, line_start_, next, end)) {
            out_ = {line_start_, next, end, &drain, this, &pass};
            return true;
        }
        return false;
    }

    // The line leaves the buffer's room for the chunk, through the stream: the bytes so far are
    // the stream's, and the line's start goes with the next write, as printf's would.
    void to_chunk_through_stream() {
        stdio_file::commit(stream_, out_.next);
        parked_.open();
        way_ = way::through_stream;
        in_buffer_room_ = false;
        whole_in_chunk_ = false;
        out_ = {chunk_, chunk_, chunk_ + sizeof chunk_, &drain, this, &pass};
    }

    static void drain(format_out& out) {
        stream_sink& sink = *static_cast<stream_sink*>(out.context);
        if (sink.way_ == way::in_buffer) {
            const bool whole = stdio_file::writes_around(sink.stream_) &&
                               stdio_file::takes_writes_whole(sink.stream_);
            if (!whole && stdio_file::pending_before(sink.stream_, sink.line_start_)) {
                // Into a pipe the line may yet fit in the buffer once the lines before it
                // have gone: then its writes still end at the end of a line.
                if (!sink.move_to_front()) {
                    sink.to_chunk_through_stream();
                }
                return;
            }
            if (!stdio_file::writes_around(sink.stream_)) {
                // Longer than the whole buffer: in pieces, as printf's would go.
                sink.to_chunk_through_stream();
                return;
            }
            sink.start_gathering();
        }
        if (sink.way_ == way::gathered) {
            sink.end_run();
            if (sink.room_is_buffer_ && sink.piece_count_ < max_pieces) {
                sink.room_is_buffer_ = false;
                sink.run_start_ = sink.chunk_;
                out = {sink.chunk_, sink.chunk_, sink.chunk_ + sizeof sink.chunk_,
                       &drain,      &sink,       &pass};
            } else {
                sink.spill();
            }
            return;
        }
        if (sink.in_buffer_room_) {
            sink.to_chunk_through_stream();
            return;
        }
        sink.whole_in_chunk_ = false;
        sink.parked_.open();
        sink.write_chunk();
    }

    // A long run of bytes, kept where it is: one of the gathered line's pieces, or, through
    // the stream, handed to it in one call, as printf's would be (into an unbuffered stream that
    // is one write, not one for each chunk). For the journal the run is marked as it goes.
    static void pass(format_out& out, const char* text, std::size_t size) {
        stream_sink& sink = *static_cast<stream_sink*>(out.context);
        if (sink.way_ == way::in_buffer) {
            if (sink.gathers_from_buffer()) {
                sink.start_gathering();
            } else {
                sink.to_chunk_through_stream();
            }
        }
        if (sink.way_ == way::gathered) {
            // Room for this run's piece, the one before it, and the one that ends the line.
            if (sink.piece_count_ + 3 <= max_pieces) {
                sink.end_run();
                sink.pieces_[sink.piece_count_++] = {text, size};
                return;
            }
            sink.spill();
        }
        sink.whole_in_chunk_ = false;
        sink.parked_.open();
        if (sink.in_buffer_room_) {
            sink.to_chunk_through_stream();
        } else {
            sink.write_chunk();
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

    static constexpr int max_pieces = stdio_file::max_pieces;

    std::FILE* const stream_;
    const line_prefix& prefix_;
    way way_ = way::through_stream;
    bool marking_ = false;
    bool whole_in_chunk_ = true;
    // Gathered: the run goes into the buffer's free room, not yet into the chunk.
    bool room_is_buffer_ = false;
    // Through the stream: the room is the buffer's, committed at the line's end or a drain.
    bool in_buffer_room_ = false;
    char* line_start_ = nullptr;
    char* run_start_ = nullptr;
    int piece_count_ = 0;
    format_out out_{};
    out_piece pieces_[max_pieces];
    parked_lines parked_;
    char chunk_[line_capacity];
};

// One line, as WRITE_LOG or HLOG was called: with the place of an HLOG call when the line shows
// it, else none. It holds the caller's arguments, so it lives only as long as that call, and may
// be written or finished any number of times.
class line {
public:
    // What the stream writer asks of a line: the buffer finish() fills.
    static constexpr std::size_t capacity = line_capacity;

    // `now`: the clock as the line read it, whose fraction of a second a prefix may show.
    line(const line_prefix& prefix, const source_site* site, const clock_reading& now,
         int caller_errno, const char* fmt, std::va_list* args) noexcept
        : prefix_(prefix),
          site_(site),
          nanos_(now.nanos),
          caller_errno_(caller_errno),
          fmt_(format_or_marker(fmt)),
          args_(args),
          escape_(escaping::on()) {}

    // The bytes that end this line, zero-terminated, and those that end a finished line of
    // `size` bytes at `text`: they close a line a cancellation cut short, as the line would
    // have been closed. A text line ends "]\n", a JSON line "\"}\n".
    const char* ending() const noexcept { return prefix_.json ? json_line_ending : line_ending; }
    static const char* ending_of(const char* text, std::size_t size) noexcept {
        return size >= json_line_ending_size && text[size - 2] == '}' ? json_line_ending
                                                                      : line_ending;
    }

    // Prefix, message and line end straight into `stream`, which the caller holds (or is the
    // only thread there is); the message is formatted once, however long it is (a JSON line
    // that cannot be made JSON text where it was formatted, once more through the JSON sink).
    void write_into(std::FILE* stream) const {
        if (prefix_.json) {
            write_json_into(stream);
        } else {
            write_text_into(stream);
        }
    }

    // Finishes the whole line in `text`: prefix, message and line end, and returns its size; 0
    // when the message does not fit, and the line must be written into the stream instead,
    // unless `cut_to_fit` asks for as much of the message as fits.
    std::size_t finish(char (&text)[capacity], bool cut_to_fit = false) const {
        if (prefix_.json) {
            return finish_json(text, cut_to_fit);
        }
        char* const message = put_prefix(text, prefix_, nanos_, site_);
        const std::size_t head = static_cast<std::size_t>(message - text);
        const std::size_t room = capacity - head - line_ending_size;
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
        size += head;
        if (prefix_.mark_size != 0 && !mark_lines(text, head, size, capacity - line_ending_size,
                                                  prefix_.text, prefix_.mark_size)) {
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

    // The rest of a line begun in the buffer, for a message the fast loop stopped in: out of
    // line, so that the sink's chunk, pieces and slot widen no other line's frame.
    HLOG_NOINLINE HLOG_UNWOUND_FRAME void finish_through_sink(std::FILE* stream, char* begin,
                                                              char* end, char* message,
                                                              formatting::fast_state& st) const {
        stream_sink sink(stream, prefix_, begin, st.o, end);
        (void)formatting::format_rest(sink.out(), message, st, caller_errno_);
        sink.close();
    }

    // A whole line through the sink, where it does not start straight in the buffer.
    HLOG_NOINLINE HLOG_UNWOUND_FRAME void write_through_sink(std::FILE* stream,
                                                             std::va_list* args) const {
        stream_sink sink(stream, prefix_, nanos_, site_);
        if (checked_frame) {
            (void)format_taking(sink.out(), fmt_, args, caller_errno_, escape_);
        } else {
            // The formatter's locals in a frame of its own, which AddressSanitizer checks.
            (void)format_message(sink.out(), fmt_, *args, caller_errno_, escape_);
        }
        sink.close();
    }

    static void stop(format_out& out) noexcept {
        *static_cast<char**>(out.context) = out.next;
        out.next = nullptr;
    }

    // A text line into a held stream.
    HLOG_NOINLINE HLOG_UNWOUND_FRAME void write_text_into(std::FILE* stream) const {
        std::va_list args;
        va_copy(args, *args_);
        char* begin = nullptr;
        char* end = nullptr;
        // cppcheck-suppress knownConditionTrueFalse ; constant but under AddressSanitizer
        if (checked_frame && stream_sink::direct_room(stream, prefix_, begin, end, site_)) {
            // The common line: into the buffer, with no sink unless the formatter needs one.
            char* const message = put_prefix(begin, prefix_, nanos_, site_);
            formatting::fast_state st{fmt_,    message, end - line_ending_size,   &args,   0,
                                      escape_, -1,      formatting::pending_none, nullptr, 0.0};
            if (formatting::run_fast(st)) {
                std::memcpy(st.o, line_ending, line_ending_size);
                stdio_file::commit(stream, st.o + line_ending_size);
            } else {
                finish_through_sink(stream, begin, end, message, st);
            }
        } else {
            write_through_sink(stream, &args);
        }
        va_end(args);
    }

    // The message's bytes formatted into `out`, as printf writes them, the format's own text
    // and every argument's alike: the escape switch has no say, since the JSON text escapes
    // them all. False when they do not fit: out's drain stopped them.
    HLOG_ALWAYS_INLINE bool format_raw(format_out& out, std::va_list* args) const {
        (void)format_taking(out, fmt_, args, caller_errno_, false);
        return out.next != nullptr;
    }

    // A JSON line's room in the stream's buffer while its message is formatted there.
    struct buffer_line {
        std::FILE* stream;
        char* start;
    };

    // When that room runs out, the line moves to the buffer's front once the lines before it
    // have left, so that it stays whole in the buffer; where it cannot, the message stops.
    static void move_or_stop(format_out& out) {
        buffer_line& room = *static_cast<buffer_line*>(out.context);
        char* end = out.end + json_line_ending_size;
        if (stream_sink::move_to_front(room.stream, room.start, out.next, end)) {
            out.begin = room.start;
            out.end = end - json_line_ending_size;
        } else {
            out.next = nullptr;
        }
    }

    // A JSON line into a held stream: the message formatted straight into the buffer and made
    // JSON text there, which for the common message is a scan and nothing more; a line that
    // meets the buffer's end has the lines before it sent to the operating system first, as a
    // text line does. Where the buffer cannot be written into, or has too little room left for
    // the prefix, the line is finished first; a line that fits neither way, or has much to
    // follow its first byte to escape, is formatted again, through the JSON sink, into the
    // stream sink.
    HLOG_NOINLINE HLOG_UNWOUND_FRAME void write_json_into(std::FILE* stream) const {
        // cppcheck-suppress knownConditionTrueFalse ; constant but under AddressSanitizer
        if (!checked_frame) {
            // The formatter's locals in a frame of their own, which AddressSanitizer checks.
            write_json_through_sinks(stream);
            return;
        }
        char* begin = nullptr;
        char* end = nullptr;
        if (!stream_sink::direct_room(stream, prefix_, begin, end, site_)) {
            write_json_finished_first(stream);
            return;
        }
        std::va_list args;
        va_copy(args, *args_);
        buffer_line room{stream, begin};
        char* const head_end = put_prefix(begin, prefix_, nanos_, site_);
        const std::size_t head = static_cast<std::size_t>(head_end - begin);
        format_out out{begin, head_end, end - json_line_ending_size, &move_or_stop, &room};
        const bool formatted = format_raw(out, &args);
        va_end(args);
        // Where the message begins once the line has stopped moving.
        char* const message = room.start + head;
        char* const text_end =
            formatted ? json_text::encode_in_place(
                            message, static_cast<std::size_t>(out.next - message), out.end)
                      : nullptr;
        if (text_end != nullptr) {
            std::memcpy(text_end, json_line_ending, json_line_ending_size);
            stdio_file::commit(stream, text_end + json_line_ending_size);
            return;
        }
        write_json_through_sinks(stream);
    }

    // A JSON line finished on the stack and put into the stream whole, or, too long for the
    // stack, written through the sinks.
    HLOG_NOINLINE void write_json_finished_first(std::FILE* stream) const {
        char text[capacity];
        const std::size_t size = finish_json(text, false);
        if (size != 0) {
            write_whole_line(stream, text, size);
        } else {
            write_json_through_sinks(stream);
        }
    }

    // The message through the JSON sink, into the stream sink, which makes room as a text
    // line's does and, for a line longer than the buffer, hands it over in pieces.
    HLOG_NOINLINE HLOG_UNWOUND_FRAME void write_json_through_sinks(std::FILE* stream) const {
        stream_sink sink(stream, prefix_, nanos_, site_);
        {
            json_sink json(sink.out());
            (void)format_message(json.out(), fmt_, *args_, caller_errno_, false);
            json.close();
        }
        sink.close();
    }

    // finish() for a JSON line: formatted in `text` and made JSON text there; where that cannot
    // be, formatted again through the JSON sink, which stops between whole pieces of JSON text
    // where the room ends: then the line does not fit, unless it is to be cut to fit.
    std::size_t finish_json(char (&text)[capacity], bool cut_to_fit) const {
        char* const message = put_prefix(text, prefix_, nanos_, site_);
        char* const limit = text + capacity - json_line_ending_size;
        std::va_list args;
        va_copy(args, *args_);
        char* stopped_at = nullptr;
        format_out raw{message, message, limit, &stop, &stopped_at};
        char* text_end = format_raw(raw, &args)
                             ? json_text::encode_in_place(
                                   message, static_cast<std::size_t>(raw.next - message), limit)
                             : nullptr;
        va_end(args);
        if (text_end == nullptr) {
            stopped_at = nullptr;
            format_out out{message, message, limit, &stop, &stopped_at};
            json_sink json(out);
            (void)format_message(json.out(), fmt_, *args_, caller_errno_, false);
            json.close();
            if (stopped_at != nullptr && !cut_to_fit) {
                return 0;
            }
            text_end = stopped_at != nullptr ? stopped_at : out.next;
        }
        std::memcpy(text_end, json_line_ending, json_line_ending_size);
        return static_cast<std::size_t>(text_end + json_line_ending_size - text);
    }

    const line_prefix& prefix_;
    const source_site* const site_;
    const std::uint32_t nanos_;
    const int caller_errno_;
    const char* const fmt_;
    std::va_list* const args_;
    const bool escape_;
};

// Standard output, as lines of this kind are written to it.
using stdout_writer = stream_writer<line>;

}  // namespace hlog_detail
