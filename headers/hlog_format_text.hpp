#pragma once

// Text conversions as free functions, and the escape set they write: %s %c, their wide forms
// %ls %lc %S %C (through wcrtomb, as printf's), and the spelling of a conversion printf does not
// know; and the scans for the end of the format's own text and of an argument's plain text.
// Internal to hlog; include hlog.hpp.
//
// Escapes, when asked for: the bytes an argument brings through %s %c %ls %lc (positional forms
// included) that are C0 controls but tab, DEL, or a UTF-8 C1 control (0xC2 0x80..0x9F) are
// written as \n, \r, and \xHH (two lower-case hex digits) for the rest; a C1 control becomes
// its two bytes' escapes, \xc2\x9b. The format's own text is never escaped. Precision counts the
// argument's raw bytes as printf does (cut first, then escape), so a C1 pair cut after its 0xC2
// leaves that byte as it is; width pads the escaped text to at least width.

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>

#include "hlog_format_digits.hpp"
#include "hlog_format_sink.hpp"
#include "hlog_format_spec.hpp"
#include "hlog_platform_scan.hpp"

namespace hlog_detail {
namespace formatting {

// The escape set, in its one scalar definition: the argument bytes written as escapes are those
// escapes_byte() marks, but a 0xC2 only where the byte after it makes a C1 control. The scans
// below find the candidates a block at a time (argument_stop, a superset: it adds the tab) and
// ask these of each.
constexpr bool escapes_byte(unsigned char c) noexcept {
    return (c < 0x20 && c != '\t') || c == 0x7f || c == 0xc2;
}
constexpr bool escapes_at(unsigned char c, unsigned char next) noexcept {
    return escapes_byte(c) && (c != 0xc2 || (next >= 0x80 && next <= 0x9f));
}

// Where the format's text from p stops: its next '%' or its end.
inline const char* literal_end(const char* p) noexcept {
    return first_stop<literal_stop>(p);
}

// Where an argument's text from s stops being plain: its end, or its first byte to escape.
inline const char* plain_end(const char* s) noexcept {
    for (;;) {
        s = first_stop<argument_stop>(s);
        const auto c = static_cast<unsigned char>(*s);
        // A tab, and a 0xc2 that starts no C1 control, are plain after all.
        if (c == 0 || escapes_at(c, c == 0xc2 ? static_cast<unsigned char>(s[1]) : 0)) {
            return s;
        }
        ++s;
    }
}

// The index of the first byte of text[from, size) that escapes_byte() marks, or size. Out of
// line, so that a compiler that sees a short array passed in does not take the block reads,
// which stay within the blocks the text's bytes are in, for reads past its end.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a range, start then end, as substr's
HLOG_NOINLINE inline std::size_t first_escapable_in_blocks(const char* text, std::size_t from,
                                                           std::size_t size) noexcept {
    const char* const end = text + size;
    for (const char* p = text + from;; ++p) {
        p = first_stop_before<argument_stop>(p, end);
        if (p == end || escapes_byte(static_cast<unsigned char>(*p))) {
            return static_cast<std::size_t>(p - text);
        }
    }
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a range, start then end, as substr's
inline std::size_t first_escapable(const char* text, std::size_t from, std::size_t size) noexcept {
    if (size - from >= 8) {
        return first_escapable_in_blocks(text, from, size);
    }
    for (std::size_t i = from; i < size; ++i) {
        if (escapes_byte(static_cast<unsigned char>(text[i]))) {
            return i;
        }
    }
    return size;
}

// The C1 control text[i] starts (text[i] is 0xC2): true when the byte after it, within size,
// makes one.
inline bool c1_at(const char* text, std::size_t i, std::size_t size) noexcept {
    return i + 1 < size && escapes_at(0xc2, static_cast<unsigned char>(text[i + 1]));
}

inline std::size_t escaped_size(const char* text, std::size_t size) noexcept {
    std::size_t total = size;
    for (std::size_t i = first_escapable(text, 0, size); i < size;
         i = first_escapable(text, i + 1, size)) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0xc2) {
            if (c1_at(text, i, size)) {
                total += 6;  // two bytes become eight
                ++i;
            }
        } else {
            total += c == '\n' || c == '\r' ? 1 : 3;
        }
    }
    return total;
}

inline void put_escaped(sink& out, const char* text, std::size_t size) {
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t pending = 0;  // start of the bytes not yet written
    for (std::size_t i = first_escapable(text, 0, size); i < size;
         i = first_escapable(text, i + 1, size)) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0xc2) {
            if (!c1_at(text, i, size)) {
                continue;
            }
            const auto next = static_cast<unsigned char>(text[i + 1]);
            out.put(text + pending, i - pending);
            const char pair[8] = {'\\', 'x', 'c', '2', '\\', 'x', hex[next >> 4], hex[next & 15]};
            out.put(pair, 8);
            ++i;
        } else {
            out.put(text + pending, i - pending);
            if (c == '\n' || c == '\r') {
                const char named[2] = {'\\', c == '\n' ? 'n' : 'r'};
                out.put(named, 2);
            } else {
                const char coded[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
                out.put(coded, 4);
            }
        }
        pending = i + 1;
    }
    out.put(text + pending, size - pending);
}

// Text padded to width with spaces; an argument's bytes escaped when the sink asks for it,
// unless they are known to need none.
inline void put_text(sink& out, const conv_spec& directive, const char* text, std::size_t size,
                     bool from_arg, bool known_plain = false) {
    const bool plain =
        known_plain || !(from_arg && out.escapes()) || first_escapable(text, 0, size) == size;
    const std::size_t width = static_cast<std::size_t>(directive.width);
    const std::size_t used = plain ? size : escaped_size(text, size);
    const bool left = (directive.flags & flag_minus) != 0;
    const std::size_t gap = width > used ? width - used : 0;
    char* o = plain ? out.room(size + gap) : nullptr;
    if (o != nullptr) {
        if (!left) {
            o = fill_at(o, ' ', gap);
        }
        o = copy_at(o, text, size);
        if (left) {
            o = fill_at(o, ' ', gap);
        }
        out.advance(o);
        return;
    }
    if (!left) {
        out.pad(width, used);
    }
    if (plain) {
        out.put(text, size);
    } else {
        put_escaped(out, text, size);
    }
    if (left) {
        out.pad(width, used);
    }
}

// A size not known yet.
constexpr std::size_t unknown_size = SIZE_MAX;

// %s; a null argument as glibc writes it: "(null)" whole or, when the precision would cut it,
// not at all. `plain_size` is the text's size where it is known to need no escape: it is then
// measured and scanned once.
inline void put_string(sink& out, const conv_spec& directive, const char* text,
                       std::size_t plain_size = unknown_size) {
    if (plain_size != unknown_size && directive.prec < 0) {
        put_text(out, directive, text, plain_size, true, true);
        return;
    }
    if (text == nullptr) {
        const bool whole = directive.prec < 0 || directive.prec >= 6;
        put_text(out, directive, "(null)", whole ? 6 : 0, false);
        return;
    }
    std::size_t size;
    if (directive.prec < 0) {
        size = std::strlen(text);
    } else {
        // Never reads past the precision: the argument need not end in a NUL there.
        const std::size_t limit = static_cast<std::size_t>(directive.prec);
        size = 0;
        while (size < limit && text[size] != '\0') {
            ++size;
        }
    }
    put_text(out, directive, text, size, true);
}

// %c of a narrow character.
inline void put_char(sink& out, const conv_spec& directive, const arg_value& value) {
    const char c = static_cast<char>(static_cast<unsigned char>(value.bits));
    put_text(out, directive, &c, 1, true);
}

// One wide character's bytes as wcrtomb writes them; false where printf fails.
inline bool wide_bytes(wchar_t wc, char (&bytes)[MB_LEN_MAX], std::size_t& size) noexcept {
    std::mbstate_t state{};
    // With a state of its own, wcrtomb shares nothing between threads.
    const std::size_t n = std::wcrtomb(bytes, wc, &state);  // NOLINT(concurrency-mt-unsafe)
    if (n == static_cast<std::size_t>(-1)) {
        return false;
    }
    size = n;
    return true;
}

// printf fails on a wide character the locale cannot write; the conversion then writes nothing.
inline void put_wide_char(sink& out, const conv_spec& directive, std::wint_t wc) {
    char bytes[MB_LEN_MAX];
    std::size_t size = 0;
    const int saved = errno;
    const bool ok = wide_bytes(static_cast<wchar_t>(wc), bytes, size);
    errno = saved;
    if (ok) {
        put_text(out, directive, bytes, size, true);
    }
}

inline void put_wide_string(sink& out, const conv_spec& directive, const wchar_t* text) {
    if (text == nullptr) {
        put_string(out, directive, nullptr);
        return;
    }
    // First the size (precision counts bytes and never cuts a character), then the bytes. As
    // printf, no character past a precision used up is converted: one the locale cannot write
    // there is never met.
    const int saved = errno;
    const std::size_t limit =
        directive.prec < 0 ? SIZE_MAX : static_cast<std::size_t>(directive.prec);
    std::size_t raw = 0;
    std::size_t shown = 0;
    std::size_t chars = 0;
    char bytes[MB_LEN_MAX];
    std::size_t size = 0;
    for (; text[chars] != L'\0' && raw != limit; ++chars) {
        if (!wide_bytes(text[chars], bytes, size)) {
            errno = saved;
            return;
        }
        if (size > limit - raw) {
            break;
        }
        raw += size;
        shown += out.escapes() ? escaped_size(bytes, size) : size;
    }
    const std::size_t width = static_cast<std::size_t>(directive.width);
    const bool left = (directive.flags & flag_minus) != 0;
    if (!left) {
        out.pad(width, shown);
    }
    for (std::size_t i = 0; i < chars; ++i) {
        (void)wide_bytes(text[i], bytes, size);
        if (out.escapes()) {
            put_escaped(out, bytes, size);
        } else {
            out.put(bytes, size);
        }
    }
    if (left) {
        out.pad(width, shown);
    }
    errno = saved;
}

// The spelling glibc gives a conversion it does not know, as it rebuilds it.
inline void put_unknown(sink& out, const conv_spec& directive) {
    char text[40];
    std::size_t size = 0;
    text[size++] = '%';
    if ((directive.flags & flag_hash) != 0) {
        text[size++] = '#';
    }
    if ((directive.flags & flag_quote) != 0) {
        text[size++] = '\'';
    }
    if ((directive.flags & flag_plus) != 0) {
        text[size++] = '+';
    } else if ((directive.flags & flag_space) != 0) {
        text[size++] = ' ';
    }
    if ((directive.flags & flag_minus) != 0) {
        text[size++] = '-';
    } else if ((directive.flags & flag_zero) != 0) {
        text[size++] = '0';
    }
    if ((directive.flags & flag_i18n) != 0) {
        text[size++] = 'I';
    }
    char digits[24];
    char* const end = digits + sizeof digits;
    if (directive.width != 0) {
        const char* first = decimal_digits(end, static_cast<std::uint64_t>(directive.width));
        std::memcpy(text + size, first, static_cast<std::size_t>(end - first));
        size += static_cast<std::size_t>(end - first);
    }
    if (directive.prec >= 0) {
        text[size++] = '.';
        const char* first = decimal_digits(end, static_cast<std::uint64_t>(directive.prec));
        std::memcpy(text + size, first, static_cast<std::size_t>(end - first));
        size += static_cast<std::size_t>(end - first);
    }
    text[size++] = directive.conv;
    out.put(text, size);
}

}  // namespace formatting
}  // namespace hlog_detail
