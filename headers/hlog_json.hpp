#pragma once

// A message's bytes as the inside of a JSON string, for JSON lines. Internal to hlog; include
// hlog.hpp.
//
// What the text decodes to is the message's exact text wherever that is valid UTF-8, and no raw
// control byte ever reaches the line:
//   - '"' and '\' are written \" and \\;
//   - the C0 controls as \b \t \n \f \r, and the rest of them as \u00XX (lower-case hex);
//   - DEL as \u007f, and the C1 controls (U+0080..U+009F, the UTF-8 pairs 0xC2 0x80..0x9F) as
//     \u0080..\u009f;
//   - invalid UTF-8 as U+FFFD, one for each byte that does not begin a whole sequence in the
//     shortest form of a scalar value (no surrogate, nothing past U+10FFFF), as Go's
//     encoding/json does: a sequence cut short after n bytes gives n of them;
//   - every other byte as it is, so valid UTF-8 stays UTF-8.
// This depends on nothing but the bytes: not on the locale, nor on any switch of the logger's.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hlog_format.hpp"
#include "hlog_platform_scan.hpp"

namespace hlog_detail {
namespace json_text {

// The most bytes one piece of the message (a byte, or a UTF-8 sequence) becomes: \u00XX.
constexpr std::size_t longest_piece = 6;

// The bytes that are written as they are, whatever is around them: printable ASCII but '"' and
// '\'. The platform's scan (json_stop) stops at every other byte.
constexpr bool plain_byte(unsigned char c) noexcept {
    return !json_stop::byte(c);
}

// How many bytes from `s` on are plain_byte(), up to `size`: a block at a time.
inline std::size_t plain_run(const char* s, std::size_t size) noexcept {
    return static_cast<std::size_t>(first_stop_before<json_stop>(s, s + size) - s);
}

// The size of the whole UTF-8 sequence of a scalar value at s[0, size), which begins with a
// byte of 0x80 or above: 2 to 4; 0 when s[0] begins none (it is a bad byte); and, with `cut`
// set, 0 when s[0, size) is a true beginning of one that the end of the bytes cuts short.
// The ranges are those of the Unicode standard's table of well-formed sequences.
inline std::size_t sequence_size(const unsigned char* s, std::size_t size, bool& cut) noexcept {
    cut = false;
    const unsigned char lead = s[0];
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    for (std::size_t at = 1; at < length; ++at) {
        if (at == size) {
            cut = true;
            return 0;
        }
        if (s[at] < low || s[at] > high) {
            return 0;
        }
        low = 0x80;
        high = 0xbf;
    }
    return length;
}

// The escape a byte below 0x80 that is not plain_byte() is written as, at `out`, which has room
// for longest_piece bytes; returns its size.
inline std::size_t escape_ascii(unsigned char c, char* out) noexcept {
    // The shorthand of each C0 control that JSON has one for, and of '"' and '\'.
    static constexpr char shorthand[0x60] = {
        0, 0, 0,   0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f',  'r', 0, 0,  // 0x00
        0, 0, 0,   0, 0, 0, 0, 0, 0,   0,   0,   0, 0,    0,   0, 0,  // 0x10
        0, 0, '"', 0, 0, 0, 0, 0, 0,   0,   0,   0, 0,    0,   0, 0,  // 0x20
        0, 0, 0,   0, 0, 0, 0, 0, 0,   0,   0,   0, 0,    0,   0, 0,  // 0x30
        0, 0, 0,   0, 0, 0, 0, 0, 0,   0,   0,   0, 0,    0,   0, 0,  // 0x40
        0, 0, 0,   0, 0, 0, 0, 0, 0,   0,   0,   0, '\\', 0,   0, 0,  // 0x50
    };
    static constexpr char hex[] = "0123456789abcdef";
    out[0] = '\\';
    if (c < sizeof shorthand && shorthand[c] != 0) {
        out[1] = shorthand[c];
        return 2;
    }
    out[1] = 'u';
    out[2] = '0';
    out[3] = '0';
    out[4] = hex[c >> 4];
    out[5] = hex[c & 0xf];
    return 6;
}

// How far encode() went: the bytes of the message it read and those it wrote.
struct progress {
    std::size_t read;
    std::size_t written;
};

// Writes text[0, size) as JSON string text into out[0, room), piece by piece, and stops at the
// first piece that does not fit: a piece is never written in part, so whatever was written is
// whole JSON text. With `more_follows`, a UTF-8 sequence that the end of `text` cuts short is
// left unread, for the caller to give again with the bytes that follow it; without, its bytes
// are bad bytes. Writes nothing past out + room; `out` and `text` do not overlap.
inline progress encode(const char* text, std::size_t size, char* out, std::size_t room,
                       bool more_follows) noexcept {
    const auto* const bytes = reinterpret_cast<const unsigned char*>(text);
    std::size_t read = 0;
    std::size_t written = 0;
    while (read < size) {
        const unsigned char c = bytes[read];
        const std::size_t left = room - written;
        if (plain_byte(c)) {
            // Scanned no further than the room takes, so that a long message written into
            // room after room is scanned once, not once a room.
            const std::size_t plain =
                plain_run(text + read, size - read < left ? size - read : left);
            if (plain == left) {
                formatting::copy_bytes(out + written, text + read, left);
                read += left;
                written += left;
                break;
            }
            formatting::copy_bytes(out + written, text + read, plain);
            read += plain;
            written += plain;
            continue;
        }
        if (c < 0x80) {
            if (left >= longest_piece) {
                written += escape_ascii(c, out + written);
            } else {
                char escape[longest_piece];
                const std::size_t length = escape_ascii(c, escape);
                if (length > left) {
                    break;
                }
                std::memcpy(out + written, escape, length);
                written += length;
            }
            ++read;
            continue;
        }
        bool cut = false;
        const std::size_t length = sequence_size(bytes + read, size - read, cut);
        if (cut && more_follows) {
            break;
        }
        if (length == 0) {
            // U+FFFD for the bad byte.
            if (left < 3) {
                break;
            }
            static constexpr char replacement[] = "\xef\xbf\xbd";
            std::memcpy(out + written, replacement, sizeof replacement - 1);
            written += sizeof replacement - 1;
            ++read;
        } else if (c == 0xc2 && bytes[read + 1] <= 0x9f) {
            // A C1 control, U+0080..U+009F.
            if (left < 6) {
                break;
            }
            static constexpr char hex[] = "0123456789abcdef";
            out[written] = '\\';
            out[written + 1] = 'u';
            out[written + 2] = '0';
            out[written + 3] = '0';
            out[written + 4] = hex[bytes[read + 1] >> 4];
            out[written + 5] = hex[bytes[read + 1] & 0xf];
            written += 6;
            read += 2;
        } else {
            if (length > left) {
                break;
            }
            std::memcpy(out + written, text + read, length);
            written += length;
            read += length;
        }
    }
    return {read, written};
}

// The most bytes after its first byte to escape that a message can have and still be made
// JSON text where it was formatted.
constexpr std::size_t in_place_tail = 512;

// What follows the first byte to escape of a message that encode_in_place() turns into JSON
// text: copied aside and written back as JSON text from `from`, up to `limit`; returns where
// the text ends, or null when it does not fit.
HLOG_NOINLINE inline char* escape_in_place(char* from, std::size_t rest,
                                           const char* limit) noexcept {
    char aside[in_place_tail];
    std::memcpy(aside, from, rest);
    const progress done = encode(aside, rest, from, static_cast<std::size_t>(limit - from), false);
    return done.read == rest ? from + done.written : nullptr;
}

// Turns the message's bytes at text[0, size), formatted into a buffer that may be used up to
// `limit`, into their JSON text where they are; returns where the text ends, or null, with the
// buffer's bytes past the message's first byte to escape changed, when it does not fit or more
// than in_place_tail bytes follow that byte (the caller then makes the text some other way).
// The common message, with nothing to escape, is only scanned; otherwise what follows its first
// byte to escape is copied aside and written back as JSON text.
HLOG_ALWAYS_INLINE inline char* encode_in_place(char* text, std::size_t size,
                                                const char* limit) noexcept {
    const std::size_t plain = plain_run(text, size);
    if (plain == size) {
        return text + size;
    }
    const std::size_t rest = size - plain;
    return rest <= in_place_tail ? escape_in_place(text + plain, rest, limit) : nullptr;
}

}  // namespace json_text

// Where the formatter writes a message's bytes for a JSON line: a chunk of its own, whose bytes
// go on as JSON text into the format_out below whenever it fills, and at close(). A UTF-8
// sequence the chunk's end cuts short waits at its front for the rest. When the format_out
// below stops the message, so does this one.
class json_sink {
public:
    // The chunk is left unset: bytes are written into it before any is read.
    // cppcheck-suppress uninitMemberVar
    explicit json_sink(format_out& below) noexcept
        : below_(below), out_{chunk_, chunk_, chunk_ + sizeof chunk_, &drain, this, &pass} {}
    json_sink(const json_sink&) = delete;
    json_sink& operator=(const json_sink&) = delete;

    format_out& out() noexcept { return out_; }

    // Puts the rest below, with nothing to follow: a sequence cut short at the end is bad bytes.
    void close() {
        if (!stopped_) {
            (void)put_below(chunk_, static_cast<std::size_t>(out_.next - chunk_), false);
            out_.next = chunk_;
        }
    }

    // Whether the format_out below stopped the message.
    bool stopped() const noexcept { return stopped_; }

private:
    static void drain(format_out& out) {
        json_sink& sink = *static_cast<json_sink*>(out.context);
        const std::size_t size = static_cast<std::size_t>(out.next - sink.chunk_);
        const std::size_t held = sink.stopped_ ? 0 : sink.put_below(sink.chunk_, size, true);
        if (sink.stopped_) {
            out.next = nullptr;
            return;
        }
        std::memmove(sink.chunk_, sink.chunk_ + size - held, held);
        out.next = sink.chunk_ + held;
    }

    // A long run, which the formatter hands over where it does not fit in the room left:
    // straight below, with no copy through the chunk, once the bytes before it have gone (a
    // sequence they leave cut taking the run's first bytes to end it). Where that stops the
    // message, the room is left empty, and the next drain says so.
    static void pass(format_out& out, const char* text, std::size_t size) {
        json_sink& sink = *static_cast<json_sink*>(out.context);
        if (out.next != sink.chunk_) {
            drain(out);
        }
        while (!sink.stopped_ && out.next != sink.chunk_ && size != 0) {
            const std::size_t part = size < 3 ? size : 3;
            std::memcpy(out.next, text, part);
            out.next += part;
            text += part;
            size -= part;
            drain(out);
        }
        if (size == 0 && !sink.stopped_) {
            return;  // the run went through the chunk, which holds what is left of it
        }
        const std::size_t held = sink.stopped_ ? 0 : sink.put_below(text, size, true);
        if (sink.stopped_) {
            out.next = sink.chunk_;
            out.end = sink.chunk_;
            return;
        }
        std::memcpy(sink.chunk_, text + size - held, held);
        out.next = sink.chunk_ + held;
    }

    // Encodes text[0, size) below, draining it as it fills; returns how many bytes at the end
    // are a cut sequence held back for what follows. Stops this message where the one below
    // stops, and drops the rest where it has no drain.
    std::size_t put_below(const char* text, std::size_t size, bool more_follows) {
        while (size != 0) {
            const json_text::progress done =
                json_text::encode(text, size, below_.next,
                                  static_cast<std::size_t>(below_.end - below_.next), more_follows);
            below_.next += done.written;
            text += done.read;
            size -= done.read;
            if (size == 0 ||
                static_cast<std::size_t>(below_.end - below_.next) >= json_text::longest_piece) {
                // Read whole, or all but a cut sequence, which any room would take.
                return size;
            }
            if (below_.drain == nullptr) {
                return 0;
            }
            below_.drain(below_);
            if (below_.next == nullptr) {
                stopped_ = true;
                return 0;
            }
        }
        return 0;
    }

    format_out& below_;
    format_out out_;
    bool stopped_ = false;
    char chunk_[1024];
};

}  // namespace hlog_detail
