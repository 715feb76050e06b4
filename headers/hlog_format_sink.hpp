#pragma once

// Where the formatter's bytes go: the room a caller hands it (format_out), and the sink that
// puts one message into it, drains it when full and counts what the message took; then the
// runs of fill and the parts of a number, sign, zeros, digits and pad, as one conversion writes
// them. Internal to hlog; include hlog.hpp.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hlog_format_spec.hpp"

namespace hlog_detail {

// Where formatted bytes go. [next, end) is free room. When it is full the formatter calls
// drain(out), which must make room again (write out [begin, next) and reset next, or point
// begin/next/end at new room). With drain null, bytes past end are counted but dropped; so are
// they when a drain leaves no room. A drain that sets next to null stops the message: the
// formatter writes nothing more (it sets end to null too) and returns as soon as the conversion
// or run of text under way is counted, so its count is the bytes placed before the stop plus
// those of that piece, one at least, never the whole message's.
struct format_out {
    char* begin;
    char* next;
    char* end;
    void (*drain)(format_out& out);
    void* context;  // for drain's use
    // May be set, beside a drain, to take as it is, with no copy through the room, a run of at
    // least pass_at_least bytes that does not fit in the room left. The bytes stay the caller's
    // until the message ends: pass may keep their place rather than copy them.
    void (*pass)(format_out& out, const char* text, std::size_t size) = nullptr;

    static constexpr std::size_t pass_at_least = 256;
};

namespace formatting {

// Copies size bytes, without a call for the short runs a log line is made of.
HLOG_ALWAYS_INLINE inline void copy_bytes(char* to, const char* from, std::size_t size) noexcept {
    if (size <= 16) {
        if (size >= 8) {
            std::uint64_t a;
            std::uint64_t b;
            std::memcpy(&a, from, 8);
            std::memcpy(&b, from + size - 8, 8);
            std::memcpy(to, &a, 8);
            std::memcpy(to + size - 8, &b, 8);
        } else if (size >= 4) {
            std::uint32_t a;
            std::uint32_t b;
            std::memcpy(&a, from, 4);
            std::memcpy(&b, from + size - 4, 4);
            std::memcpy(to, &a, 4);
            std::memcpy(to + size - 4, &b, 4);
        } else if (size != 0) {
            to[0] = from[0];
            to[size / 2] = from[size / 2];
            to[size - 1] = from[size - 1];
        }
        return;
    }
    if (size <= 32) {
        char a[16];
        char b[16];
        std::memcpy(a, from, 16);
        std::memcpy(b, from + size - 16, 16);
        std::memcpy(to, a, 16);
        std::memcpy(to + size - 16, b, 16);
        return;
    }
    std::memcpy(to, from, size);
}
HLOG_ALWAYS_INLINE inline char* copy_at(char* o, const char* text, std::size_t size) noexcept {
    copy_bytes(o, text, size);
    return o + size;
}

// size bytes of c at o, short runs in a few overlapping stores, as copy_bytes does; returns
// where they end.
HLOG_ALWAYS_INLINE inline char* fill_at(char* o, char c, std::size_t size) noexcept {
    if (size > 16) {
        std::memset(o, c, size);
    } else if (size >= 8) {
        const std::uint64_t w = 0x0101010101010101u * static_cast<unsigned char>(c);
        std::memcpy(o, &w, 8);
        std::memcpy(o + size - 8, &w, 8);
    } else if (size >= 4) {
        const std::uint32_t w = 0x01010101u * static_cast<unsigned char>(c);
        std::memcpy(o, &w, 4);
        std::memcpy(o + size - 4, &w, 4);
    } else if (size != 0) {
        o[0] = c;
        o[size / 2] = c;
        o[size - 1] = c;
    }
    return o + size;
}

// The bytes of one message going into a format_out, and their count; `escape` says whether
// the control characters an argument brings are written as escapes.
class sink {
public:
    sink(format_out& out, const char* start, bool escape) noexcept
        : out_(out),
          outside_(0),
          start_(static_cast<std::size_t>(start - out.begin)),
          escape_(escape) {}

    void put(const char* text, std::size_t size) {
        if (size <= static_cast<std::size_t>(out_.end - out_.next)) {
            if (size != 0) {  // the room may be null, for a count alone
                std::memcpy(out_.next, text, size);
                out_.next += size;
            }
        } else {
            put_slow(text, size);
        }
    }
    void put(char c) {
        if (out_.next != out_.end) {
            *out_.next++ = c;
        } else {
            put_slow(&c, 1);
        }
    }
    // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): memset's order
    void fill(char c, std::size_t size) {
        while (size != 0) {
            std::size_t left = static_cast<std::size_t>(out_.end - out_.next);
            if (left == 0) {
                if (!make_room()) {
                    add_outside(size);
                    return;
                }
                left = static_cast<std::size_t>(out_.end - out_.next);
            }
            const std::size_t part = size < left ? size : left;
            std::memset(out_.next, c, part);
            out_.next += part;
            size -= part;
        }
    }
    // Spaces to make `used` bytes up to `width`.
    void pad(std::size_t width, std::size_t used) {
        if (width > used) {
            fill(' ', width - used);
        }
    }

    // Where `size` bytes may be written at once, or null; advance() then says how many were.
    char* room(std::size_t size) const noexcept {
        return static_cast<std::size_t>(out_.end - out_.next) >= size ? out_.next : nullptr;
    }
    void advance(char* to) noexcept { out_.next = to; }
    char* room_next() const noexcept { return out_.next; }
    char* room_end() const noexcept { return out_.end; }
    // The drain has ended the message: nothing more is written.
    bool stopped() const noexcept { return stopped_; }
    bool escapes() const noexcept { return escape_; }

    // Bytes of the message so far, saturated at SIZE_MAX.
    std::size_t count() const noexcept {
        const std::size_t inside = stopped_ ? 0 : static_cast<std::size_t>(out_.next - out_.begin);
        const std::size_t total = outside_ > SIZE_MAX - inside ? SIZE_MAX : outside_ + inside;
        return total == SIZE_MAX ? total : total - start_;
    }

private:
    void add_outside(std::size_t size) noexcept {
        outside_ = outside_ > SIZE_MAX - size ? SIZE_MAX : outside_ + size;
    }
    // Drains; false when there is no drain, it left no room or it stopped the message.
    bool make_room() {
        if (out_.drain == nullptr || stopped_) {
            return false;
        }
        add_outside(static_cast<std::size_t>(out_.next - out_.begin));
        out_.drain(out_);
        if (out_.next == nullptr) {
            stopped_ = true;
            out_.end = nullptr;  // no room, for the bytes of the conversion under way
            return false;
        }
        // A drain that hands back room already holding bytes keeps them out of the count.
        const std::size_t held = static_cast<std::size_t>(out_.next - out_.begin);
        if (outside_ != SIZE_MAX) {
            outside_ -= held < outside_ ? held : outside_;
        }
        return out_.next != out_.end;
    }
    void put_slow(const char* text, std::size_t size) {
        if (out_.pass != nullptr && size >= format_out::pass_at_least && !stopped_) {
            // Counted as a drain counts: the pass may hand back other room, as a drain does.
            add_outside(size);
            add_outside(static_cast<std::size_t>(out_.next - out_.begin));
            out_.pass(out_, text, size);
            const std::size_t held = static_cast<std::size_t>(out_.next - out_.begin);
            if (outside_ != SIZE_MAX) {
                outside_ -= held < outside_ ? held : outside_;
            }
            return;
        }
        for (;;) {
            const std::size_t left = static_cast<std::size_t>(out_.end - out_.next);
            const std::size_t part = size < left ? size : left;
            if (part != 0) {
                std::memcpy(out_.next, text, part);
                out_.next += part;
                text += part;
                size -= part;
            }
            if (size == 0) {
                return;
            }
            if (!make_room()) {
                add_outside(size);
                return;
            }
        }
    }

    format_out& out_;
    std::size_t outside_;  // drained or dropped
    std::size_t start_;    // what the room held before the message
    bool stopped_ = false;
    bool escape_;
};

// A number's sign as the flags ask for it: "-", "+", " " or nothing.
inline const char* sign_of(const conv_spec& directive, bool negative) noexcept {
    if (negative) {
        return "-";
    }
    if ((directive.flags & flag_plus) != 0) {
        return "+";
    }
    return (directive.flags & flag_space) != 0 ? " " : "";
}

// The parts of a number, as it is written with sign, prefix, zeros and padding.
struct number_text {
    const char* prefix = "";  // sign and 0x
    std::size_t prefix_size = 0;
    std::size_t zeros = 0;  // after the prefix, before the digits
    const char* body = nullptr;
    std::size_t body_size = 0;
    std::size_t trailing_zeros = 0;  // a float's fraction past its exact digits
    const char* tail = "";           // a float's exponent
    std::size_t tail_size = 0;
};

// A number padded to the directive's width: spaces before it, zeros after its prefix when
// zero_pad, or spaces after it under '-'.
inline void put_number(sink& out, const conv_spec& directive, const number_text& text,
                       bool zero_pad) {
    const std::size_t used =
        text.prefix_size + text.zeros + text.body_size + text.trailing_zeros + text.tail_size;
    const std::size_t width = static_cast<std::size_t>(directive.width);
    const std::size_t gap = width > used ? width - used : 0;
    const bool left = (directive.flags & flag_minus) != 0;
    // Written straight into the room when it takes the whole conversion.
    if (char* o = out.room(used + gap)) {
        if (!left && !zero_pad) {
            o = fill_at(o, ' ', gap);
        }
        o = copy_at(o, text.prefix, text.prefix_size);
        o = fill_at(o, '0', text.zeros + (zero_pad && !left ? gap : 0));
        o = copy_at(o, text.body, text.body_size);
        o = fill_at(o, '0', text.trailing_zeros);
        o = copy_at(o, text.tail, text.tail_size);
        if (left) {
            o = fill_at(o, ' ', gap);
        }
        out.advance(o);
        return;
    }
    if (gap != 0 && !left && !zero_pad) {
        out.fill(' ', gap);
    }
    out.put(text.prefix, text.prefix_size);
    out.fill('0', text.zeros + (zero_pad && !left ? gap : 0));
    out.put(text.body, text.body_size);
    out.fill('0', text.trailing_zeros);
    out.put(text.tail, text.tail_size);
    if (gap != 0 && left) {
        out.fill(' ', gap);
    }
}

}  // namespace formatting
}  // namespace hlog_detail
