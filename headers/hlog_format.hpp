#pragma once

// hlog's own printf: expands a format and its arguments byte for byte as the platform's printf
// would, straight into a caller's buffer, and writes the control characters an argument brings
// as visible escapes. Internal to hlog; include hlog.hpp.
//
// What it does itself: %d %i %u %o %x %X %c %s %p %% and %n, the flags - + space # 0, width and
// precision (* included), the lengths hh h l ll z j t (and glibc's q Z and L on integers), and
// %f %F %e %E %g %G at any precision. What it leaves to the C library, one conversion at a time
// so that an argument's bytes can still be told from the format's: %a %A, long double, the ' and
// I flags, %m, floats when the decimal point is not '.' or the rounding mode is not to nearest,
// and whatever this platform's printf spells in a way of its own (see hlog_platform.hpp).
// %ls %lc go through wcrtomb, as printf's do. Positional formats (%1$s) are read into an array
// of values first and then formatted as above.
//
// Escapes, when asked for: the bytes an argument brings through %s %c %ls %lc (positional forms
// included) that are C0 controls but tab, DEL, or a UTF-8 C1 control (0xC2 0x80..0x9F) are
// written as \n, \r, and \xHH (two lower-case hex digits) for the rest; a C1 control becomes
// its two bytes' escapes, \xc2\x9b. The format's own text is never escaped. Precision counts the
// argument's raw bytes as printf does (cut first, then escape), so a C1 pair cut after its 0xC2
// leaves that byte as it is; width pads the escaped text to at least width.

#include <cerrno>
#include <cfenv>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <type_traits>

#include "hlog_platform.hpp"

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

inline constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline constexpr std::uint64_t powers_of_ten[] = {1u,
                                                  10u,
                                                  100u,
                                                  1000u,
                                                  10000u,
                                                  100000u,
                                                  1000000u,
                                                  10000000u,
                                                  100000000u,
                                                  1000000000u,
                                                  10000000000u,
                                                  100000000000u,
                                                  1000000000000u,
                                                  10000000000000u,
                                                  100000000000000u,
                                                  1000000000000000u,
                                                  10000000000000000u,
                                                  100000000000000000u,
                                                  1000000000000000000u,
                                                  10000000000000000000u};

// How many decimal digits v has: log10 from its bit length, then one comparison.
inline std::size_t digit_count(std::uint64_t v) noexcept {
    const unsigned guess = (bit_length(v) * 1233) >> 12;
    return guess + ((v | 1) >= powers_of_ten[guess] ? 1 : 0);  // and 0 has one
}

inline std::size_t hex_digit_count(std::uint64_t v) noexcept {
    return (bit_length(v) + 3) / 4;
}

// Which argument bytes are written as escapes: C0 but tab, DEL, and 0xC2, the first byte of a
// UTF-8 C1 control (whether the next byte makes it one is checked where it is met).
inline constexpr bool escapes_byte(unsigned char c) noexcept {
    return (c < 0x20 && c != '\t') || c == 0x7f || c == 0xc2;
}

// Writes v's decimal digits so that they end at `end`; returns where they start.
inline char* decimal_digits(char* end, std::uint64_t v) noexcept {
    // Narrower arithmetic where the value allows it.
    if (v <= UINT32_MAX) {
        auto w = static_cast<std::uint32_t>(v);
        while (w >= 100) {
            const std::uint32_t pair = (w % 100) * 2;
            w /= 100;
            end -= 2;
            std::memcpy(end, digit_pairs + pair, 2);
        }
        if (w >= 10) {
            end -= 2;
            std::memcpy(end, digit_pairs + static_cast<std::size_t>(w) * 2, 2);
        } else {
            *--end = static_cast<char>('0' + w);
        }
        return end;
    }
    while (v >= 100) {
        const std::size_t pair = static_cast<std::size_t>(v % 100) * 2;
        v /= 100;
        end -= 2;
        std::memcpy(end, digit_pairs + pair, 2);
    }
    if (v >= 10) {
        end -= 2;
        std::memcpy(end, digit_pairs + v * 2, 2);
    } else {
        *--end = static_cast<char>('0' + v);
    }
    return end;
}

// "00" to "ff", for two lower-case hex digits at once.
inline constexpr char hex_pairs[] =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
    "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
    "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"
    "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
    "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
    "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
    "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

// A 32-bit value's decimal digits written forward from o, in pairs from the top; returns where
// they end. t holds the value over a power of 100 as 32.32 fixed point: its top half is the
// leading pair (or digit), and each multiplication of its fraction by 100 brings up the next
// pair. The constants are checked against every 32-bit value.
inline char* leading_digits(char* o, std::uint64_t t, bool one) noexcept {
    const auto top = static_cast<std::uint32_t>(t >> 32);
    if (one) {
        *o = static_cast<char>('0' + top);
        return o + 1;
    }
    std::memcpy(o, digit_pairs + static_cast<std::size_t>(top) * 2, 2);
    return o + 2;
}
inline char* next_pair(char* o, std::uint64_t& t) noexcept {
    t = std::uint64_t{100} * static_cast<std::uint32_t>(t);
    std::memcpy(o, digit_pairs + static_cast<std::size_t>(t >> 32) * 2, 2);
    return o + 2;
}
// n's digits for a value below 100, 10^4, 10^6, 10^8 or 2^32: as many as that bound allows, or
// one fewer when `one` (the leading digit alone, not a pair); zeros in front where n is shorter.
inline char* below_1e2(char* o, std::uint32_t n, bool one) noexcept {
    if (one) {
        *o = static_cast<char>('0' + n);
        return o + 1;
    }
    std::memcpy(o, digit_pairs + static_cast<std::size_t>(n) * 2, 2);
    return o + 2;
}
inline char* below_1e4(char* o, std::uint32_t n, bool one) noexcept {
    std::uint64_t t = n * std::uint64_t{42949673};  // 2^32 / 10^2, rounded up
    o = leading_digits(o, t, one);
    return next_pair(o, t);
}
inline char* below_1e6(char* o, std::uint32_t n, bool one) noexcept {
    std::uint64_t t = n * std::uint64_t{429497};  // 2^32 / 10^4, rounded up
    o = leading_digits(o, t, one);
    o = next_pair(o, t);
    return next_pair(o, t);
}
inline char* below_1e8(char* o, std::uint32_t n, bool one) noexcept {
    std::uint64_t t = ((n * std::uint64_t{2251799814}) >> 19) + 4;  // 2^51 / 10^6
    o = leading_digits(o, t, one);
    o = next_pair(o, t);
    o = next_pair(o, t);
    return next_pair(o, t);
}
inline char* below_2e32(char* o, std::uint32_t n, bool one) noexcept {
    std::uint64_t t = ((n * std::uint64_t{2882303762}) >> 26) + 4;  // 2^58 / 10^8
    o = leading_digits(o, t, one);
    o = next_pair(o, t);
    o = next_pair(o, t);
    o = next_pair(o, t);
    return next_pair(o, t);
}

inline char* decimal_forward(char* o, std::uint32_t n) noexcept {
    if (n < 100) {
        return below_1e2(o, n, n < 10);
    }
    if (n < 1000000) {
        if (n < 10000) {
            return below_1e4(o, n, n < 1000);
        }
        return below_1e6(o, n, n < 100000);
    }
    if (n < 100000000) {
        return below_1e8(o, n, n < 10000000);
    }
    return below_2e32(o, n, n < 1000000000);
}

// Exactly `count` digits of f (count 1 to 9, f below 10^count), zeros in front, written forward
// from o as decimal_forward writes them; returns where they end.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the value, then its digit count
inline char* digits_forward(char* o, std::uint32_t f, int count) noexcept {
    switch (count) {
    case 1:
    case 2:
        return below_1e2(o, f, count == 1);
    case 3:
    case 4:
        return below_1e4(o, f, count == 3);
    case 5:
    case 6:
        return below_1e6(o, f, count == 5);
    case 7:
    case 8:
        return below_1e8(o, f, count == 7);
    default:
        return below_2e32(o, f, true);
    }
}

// Writes v's hex digits so that they end at `end`; returns where they start.
inline char* hex_digits(char* end, std::uint64_t v, bool upper) noexcept {
    const char* const hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    if (!upper) {  // a byte at a time
        while (v >= 0x100) {
            end -= 2;
            std::memcpy(end, hex_pairs + (v & 0xff) * 2, 2);
            v >>= 8;
        }
        if (v >= 0x10) {
            end -= 2;
            std::memcpy(end, hex_pairs + v * 2, 2);
        } else {
            *--end = hex[v];
        }
        return end;
    }
    do {
        *--end = hex[v & 15];
        v >>= 4;
    } while (v != 0);
    return end;
}

// Where the format's text from p stops: its next '%' or its end.
inline const char* literal_end(const char* p) noexcept {
#if HLOG_SCAN_BLOCK
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
    const auto skip = static_cast<unsigned>(at % HLOG_SCAN_BLOCK);
    const char* block = p - skip;
    scan_mask found = literal_stops(block, skip);
    while (found == 0) {
        block += HLOG_SCAN_BLOCK;
        found = literal_stops(block, 0);
    }
    return block + first_marked(found);
#else
    while (*p != '\0' && *p != '%') {
        ++p;
    }
    return p;
#endif
}

// Where an argument's text from s stops being plain: its end, or its first byte to escape.
inline const char* plain_end(const char* s) noexcept {
#if HLOG_SCAN_BLOCK
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(s);
    const auto skip = static_cast<unsigned>(at % HLOG_SCAN_BLOCK);
    const char* block = s - skip;
    scan_mask found = argument_stops(block, skip);
    for (;;) {
        while (found == 0) {
            block += HLOG_SCAN_BLOCK;
#if HLOG_SCAN_BLOCK == 16
            // Past its first 64 bytes, a long argument is scanned 64 or 128 bytes a step.
            const auto block_at = reinterpret_cast<std::uintptr_t>(block);
            if (block_at % 64 == 0 && block_at - at >= 64) {
                const char* const stop = argument_stop_long(block);
                const auto offset =
                    static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(stop) % HLOG_SCAN_BLOCK);
                block = stop - offset;
                found = argument_stops(block, offset);
                break;
            }
#endif
            found = argument_stops(block, 0);
        }
        const unsigned i = first_marked(found);
        const auto c = static_cast<unsigned char>(block[i]);
        // A tab, and a 0xc2 that starts no C1 control, are plain after all.
        const auto next = c == 0xc2 ? static_cast<unsigned char>(block[i + 1]) : 0u;
        if (c != '\t' && (c != 0xc2 || (next >= 0x80 && next <= 0x9f))) {
            return block + i;
        }
        found = argument_stops(block, i + 1);
    }
#else
    for (;; ++s) {
        const auto c = static_cast<unsigned char>(*s);
        if (c == 0 ||
            (escapes_byte(c) && (c != 0xc2 || (static_cast<unsigned char>(s[1]) >= 0x80 &&
                                               static_cast<unsigned char>(s[1]) <= 0x9f)))) {
            return s;
        }
    }
#endif
}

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

// The bytes of one message going into a format_out, and their count.
class sink {
public:
    sink(format_out& out, const char* start) noexcept
        : out_(out), outside_(0), start_(static_cast<std::size_t>(start - out.begin)) {}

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
    // Where `size` bytes may be written at once, or null; advance() then says how many were.
    char* room(std::size_t size) const noexcept {
        return static_cast<std::size_t>(out_.end - out_.next) >= size ? out_.next : nullptr;
    }
    void advance(char* to) noexcept { out_.next = to; }
    char* room_next() const noexcept { return out_.next; }
    char* room_end() const noexcept { return out_.end; }
    // The drain has ended the message: nothing more is written.
    bool stopped() const noexcept { return stopped_; }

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
};

enum flag : unsigned {
    flag_minus = 1,
    flag_plus = 2,
    flag_space = 4,
    flag_hash = 8,
    flag_zero = 16,
    flag_quote = 32,
    flag_i18n = 64,
};

enum length_modifier : unsigned char {
    len_none,
    len_hh,
    len_h,
    len_l,
    len_ll,  // also glibc's q, and L on an integer
    len_j,
    len_z,
    len_t,
    len_big_l,  // L, and ll or q on a float: long double
};

// How an argument is taken from the va_list.
enum arg_kind : unsigned char {
    kind_none,
    kind_int,
    kind_long,
    kind_llong,
    kind_intmax,
    kind_size,
    kind_ptrdiff,
    kind_double,
    kind_ldouble,
    kind_pointer,
    kind_wint,
};

// wint_t narrower than int (Windows) is passed as int.
using wint_arg = std::conditional_t<(sizeof(std::wint_t) < sizeof(int)), int, std::wint_t>;

union arg_value {
    unsigned long long bits;
    double d;
    long double ld;
    const void* p;
};

// One conversion as parsed. Argument references: -1 none, 0 the next one, N the N-th.
struct conv_spec {
    unsigned flags = 0;
    int width = 0;
    int prec = -1;
    int width_arg = -1;
    int prec_arg = -1;
    // A width or precision given by '*', as the caller passed it, for the C library.
    bool width_star = false;
    bool prec_star = false;
    int star_width = 0;
    int star_prec = 0;
    int value_arg = 0;
    unsigned char length = len_none;
    char conv = 0;
};

inline arg_kind kind_of(const conv_spec& directive) noexcept {
    switch (directive.conv) {
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X':
        switch (directive.length) {
        case len_l:
            return kind_long;
        case len_ll:
        case len_big_l:
            return kind_llong;
        case len_j:
            return kind_intmax;
        case len_z:
            return kind_size;
        case len_t:
            return kind_ptrdiff;
        default:
            return kind_int;
        }
    case 'c':
        return directive.length == len_l ? kind_wint : kind_int;
    case 'C':
        return kind_wint;
    case 's':
    case 'S':
    case 'p':
    case 'n':
        return kind_pointer;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
        return directive.length == len_big_l || directive.length == len_ll ? kind_ldouble
                                                                           : kind_double;
    default:
        return kind_none;
    }
}

// Out through a reference: a union holding a long double, passed by value, draws a note on
// GCC's changed ABI for it.
inline void fetch(arg_kind kind, std::va_list* ap, arg_value& v) {
    v.bits = 0;
    switch (kind) {
    // Alike but for the type each branch takes from the arguments.
    // NOLINTNEXTLINE(bugprone-branch-clone)
    case kind_int:
        v.bits = static_cast<unsigned long long>(va_arg(*ap, int));
        break;
    case kind_long:
        v.bits = static_cast<unsigned long long>(va_arg(*ap, long));
        break;
    case kind_llong:
        v.bits = static_cast<unsigned long long>(va_arg(*ap, long long));
        break;
    case kind_intmax:
        v.bits = static_cast<unsigned long long>(va_arg(*ap, std::intmax_t));
        break;
    case kind_size:
        v.bits = static_cast<unsigned long long>(va_arg(*ap, std::size_t));
        break;
    case kind_ptrdiff:
        v.bits = static_cast<unsigned long long>(va_arg(*ap, std::ptrdiff_t));
        break;
    case kind_double:
        v.d = va_arg(*ap, double);
        break;
    case kind_ldouble:
        v.ld = va_arg(*ap, long double);
        break;
    case kind_pointer:
        v.p = va_arg(*ap, const void*);
        break;
    case kind_wint:
        v.bits = static_cast<unsigned long long>(static_cast<std::wint_t>(va_arg(*ap, wint_arg)));
        break;
    case kind_none:
        break;
    }
}

// Reads a decimal number; false when it does not fit an int (printf fails with EOVERFLOW).
inline bool read_number(const char*& p, int& value) noexcept {
    int n = 0;
    while (*p >= '0' && *p <= '9') {
        const int digit = *p - '0';
        if (n > (INT_MAX - digit) / 10) {
            return false;
        }
        n = n * 10 + digit;
        ++p;
    }
    value = n;
    return true;
}

// A position "N$" at p, or 0 (p is left where it was).
inline int read_position(const char*& p) noexcept {
    const char* q = p;
    int n = 0;
    if (*q < '1' || *q > '9' || !read_number(q, n) || *q != '$') {
        return 0;
    }
    p = q + 1;
    return n;
}

// Parses the conversion after its '%' (p points past it). False when the format ends inside
// it or a number overflows: printf fails there, and so the message ends there.
inline bool parse_spec(const char*& p, conv_spec& directive) noexcept {
    directive.value_arg = read_position(p);
    for (;; ++p) {
        switch (*p) {
        case '-':
            directive.flags |= flag_minus;
            continue;
        case '+':
            directive.flags |= flag_plus;
            continue;
        case ' ':
            directive.flags |= flag_space;
            continue;
        case '#':
            directive.flags |= flag_hash;
            continue;
        case '0':
            directive.flags |= flag_zero;
            continue;
        case '\'':
            directive.flags |= flag_quote;
            continue;
#if HLOG_PRINTF_GLIBC
        case 'I':
            directive.flags |= flag_i18n;
            continue;
#endif
        default:
            break;
        }
        break;
    }
    if (*p == '*') {
        ++p;
        directive.width_arg = read_position(p);
    } else if (!read_number(p, directive.width)) {
        return false;
    }
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            ++p;
            directive.prec_arg = read_position(p);
        } else if (!read_number(p, directive.prec)) {
            return false;
        }
    }
    switch (*p) {
    case 'h':
        ++p;
        directive.length = len_h;
        if (*p == 'h') {
            ++p;
            directive.length = len_hh;
        }
        break;
    case 'l':
        ++p;
        directive.length = len_l;
        if (*p == 'l') {
            ++p;
            directive.length = len_ll;
        }
        break;
    case 'q':
    case 'L':
        directive.length = *p == 'L' ? len_big_l : len_ll;
        ++p;
        break;
    case 'j':
        ++p;
        directive.length = len_j;
        break;
    case 'z':
    case 'Z':
        ++p;
        directive.length = len_z;
        break;
    case 't':
        ++p;
        directive.length = len_t;
        break;
    default:
        break;
    }
    directive.conv = *p;
    if (directive.conv == '\0') {
        return false;
    }
    ++p;
    // glibc reads ll and q on a float as L, and L on an integer as ll.
    const bool is_float = directive.conv == 'f' || directive.conv == 'F' || directive.conv == 'e' ||
                          directive.conv == 'E' || directive.conv == 'g' || directive.conv == 'G' ||
                          directive.conv == 'a' || directive.conv == 'A';
    if (is_float && directive.length == len_ll) {
        directive.length = len_big_l;
    } else if (!is_float && directive.length == len_big_l) {
        directive.length = len_ll;
    }
    return true;
}

// A negative * width means left-justified; a negative * precision means none.
inline void apply_star_width(conv_spec& directive, int width) noexcept {
    directive.width_star = true;
    directive.star_width = width;
    if (width < 0) {
        directive.flags |= flag_minus;
        directive.width = width == INT_MIN ? INT_MAX : -width;
    } else {
        directive.width = width;
    }
}
inline void apply_star_prec(conv_spec& directive, int prec) noexcept {
    directive.prec_star = true;
    directive.star_prec = prec;
    directive.prec = prec < 0 ? -1 : prec;
}

// ---- Parts of a number, written with sign, prefix, zeros and padding. ----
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

constexpr std::size_t unknown_size = SIZE_MAX;

// Where the fast loop is in a message, and what it stopped at: a conversion's argument it has
// taken already and left for the general path to write.
enum pending_arg : unsigned char { pending_none, pending_string, pending_double };
struct fast_state {
    const char* p;  // the format from here on
    char* o;        // the room, [o, end)
    char* end;
    std::va_list* ap;
    int consumed;  // arguments taken, should a positional conversion follow
    bool escape;
    signed char floats_native;  // -1 until the message's first float asks
    pending_arg pending;
    const char* text;
    double number;
    // The size of `text`, when the loop has found it plain to its end; else unknown_size.
    std::size_t text_size = unknown_size;
};

// Whether floats can be written here: a '.' decimal point and rounding to nearest, as the C
// library would see them now; asked once, then kept in `known`.
inline bool floats_native(signed char& known) {
    if (known < 0) {
        known = decimal_point_is_dot() && rounds_to_nearest() ? 1 : 0;
    }
    return known != 0;
}

class formatter {
public:
    // `start` is where the message began in out's room, bytes before out.next included.
    formatter(format_out& out, const char* start, int caller_errno, bool escape) noexcept
        : sink_(out, start), caller_errno_(caller_errno), escape_(escape) {}

    std::size_t count() const noexcept { return sink_.count(); }

    // The format's text and the commonest conversions straight into [st.o, st.end), with no
    // sink: true at the format's end, false at what needs one (st says what).
    static bool run_fast(fast_state& st);
    // The rest of a message after run_fast stopped.
    void run(fast_state& st);

private:
    void pad(std::size_t width, std::size_t used) {
        if (width > used) {
            sink_.fill(' ', width - used);
        }
    }
    // Short runs in a few overlapping stores, as copy_bytes does.
    HLOG_ALWAYS_INLINE static char* fill_at(char* o, char c, std::size_t size) noexcept {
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
    HLOG_ALWAYS_INLINE static char* copy_at(char* o, const char* text, std::size_t size) noexcept {
        copy_bytes(o, text, size);
        return o + size;
    }

    void put_number(const conv_spec& directive, const number_text& text, bool zero_pad) {
        const std::size_t used =
            text.prefix_size + text.zeros + text.body_size + text.trailing_zeros + text.tail_size;
        const std::size_t width = static_cast<std::size_t>(directive.width);
        const std::size_t gap = width > used ? width - used : 0;
        const bool left = (directive.flags & flag_minus) != 0;
        // Written straight into the room when it takes the whole conversion.
        if (char* o = sink_.room(used + gap)) {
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
            sink_.advance(o);
            return;
        }
        if (gap != 0 && !left && !zero_pad) {
            sink_.fill(' ', gap);
        }
        sink_.put(text.prefix, text.prefix_size);
        sink_.fill('0', text.zeros + (zero_pad && !left ? gap : 0));
        sink_.put(text.body, text.body_size);
        sink_.fill('0', text.trailing_zeros);
        sink_.put(text.tail, text.tail_size);
        if (gap != 0 && left) {
            sink_.fill(' ', gap);
        }
    }

    // v's decimal digits at o; returns where they end.
    static char* put_decimal(char* o, std::uint64_t v) noexcept {
        if (v <= UINT32_MAX) {
            return decimal_forward(o, static_cast<std::uint32_t>(v));
        }
        char* const end = o + digit_count(v);
        (void)decimal_digits(end, v);
        return end;
    }

#if HLOG_HAS_UINT128
    // %.Nf (N at most 9) of a finite value with at most the flag '-' or '0', into room for 32
    // bytes past its width; nullptr for a value too large for fixed_small. The common value
    // goes straight into the room, any other through fixed_small's digits.
    // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a conversion's parts, in its order
    static char* write_fixed(char* o, double value, int prec, unsigned flags,
                             std::size_t width) noexcept;
#endif

    // An integer's `digits` digits (hex for x and X) so that they end at `end`.
    // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the value, then its digit count
    static void digits_ending_at(char* end, std::uint64_t magnitude, std::size_t digits,
                                 char conv) noexcept {
        if (conv == 'x' || conv == 'X') {
            (void)hex_digits(end, magnitude, conv == 'X');
        } else if (magnitude <= UINT32_MAX) {
            (void)decimal_forward(end - digits, static_cast<std::uint32_t>(magnitude));
        } else {
            (void)decimal_digits(end, magnitude);
        }
    }

    // The commonest padded integers (%08x, %8d, %-6u): no precision and a width of at most 16,
    // into room for 16 bytes past the widest. The pad goes down as one 16-byte store and the
    // digits over it, where the general case below measures out each run of fill.
    // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a conversion's parts, in its order
    static char* write_padded(char* o, std::uint64_t magnitude, bool negative, char conv,
                              unsigned flags, std::size_t width) noexcept {
        const bool hex = conv == 'x' || conv == 'X';
        const std::size_t digits = hex ? hex_digit_count(magnitude) : digit_count(magnitude);
        const std::size_t used = digits + (negative ? 1 : 0);
        const std::size_t size = width > used ? width : used;
        char fill[16];
        std::memset(fill, flags == flag_zero ? '0' : ' ', sizeof fill);
        std::memcpy(o, fill, sizeof fill);
        char* const end = o + (flags == flag_minus ? used : size);
        digits_ending_at(end, magnitude, digits, conv);
        if (negative) {
            *(flags == flag_zero ? o : end - used) = '-';
        }
        return o + size;
    }

    // An integer conversion whose one flag, if any, is '-' or '0', into room the caller has
    // made sure of: sign, zeros to the precision (or with '0' the width), digits, spaces.
    // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a conversion's parts, in its order
    static char* write_integer(char* o, std::uint64_t magnitude, bool negative, char conv,
                               unsigned flags, std::size_t width, int prec) noexcept {
        const bool hex = conv == 'x' || conv == 'X';
        const std::size_t digits = magnitude == 0 && prec == 0 ? 0
                                   : hex                       ? hex_digit_count(magnitude)
                                                               : digit_count(magnitude);
        const auto wanted = static_cast<std::size_t>(prec < 0 ? 0 : prec);
        std::size_t zeros = wanted > digits ? wanted - digits : 0;
        const std::size_t used = (negative ? 1 : 0) + zeros + digits;
        std::size_t gap = width > used ? width - used : 0;
        if ((flags & flag_zero) != 0 && prec < 0) {
            zeros += gap;
            gap = 0;
        }
        if ((flags & flag_minus) == 0) {
            o = fill_at(o, ' ', gap);
        }
        if (negative) {
            *o++ = '-';
        }
        o = fill_at(o, '0', zeros);
        if (digits != 0) {
            o += digits;
            digits_ending_at(o, magnitude, digits, conv);
        }
        if ((flags & flag_minus) != 0) {
            o = fill_at(o, ' ', gap);
        }
        return o;
    }

    bool convert_general(const char*& p, std::va_list* ap, int& consumed);
    void convert(const conv_spec& directive, const arg_value& value);
    void put_integer(const conv_spec& directive, unsigned long long bits);
    void put_unsigned(const conv_spec& directive, std::uint64_t magnitude, const char* sign,
                      int base, bool upper, bool pointer);
    void put_text(const conv_spec& directive, const char* text, std::size_t size, bool from_arg,
                  bool known_plain = false);
    void put_escaped(const char* text, std::size_t size);
    // `plain_size` is the text's size when it is known to need no escape.
    void put_string(const conv_spec& directive, const char* text,
                    std::size_t plain_size = unknown_size);
    void put_wide_char(const conv_spec& directive, std::wint_t wc);
    void put_wide_string(const conv_spec& directive, const wchar_t* text);
    void put_pointer(const conv_spec& directive, const void* pointer, const arg_value& value);
    void put_double(const conv_spec& directive, const arg_value& value);
    void put_unknown(const conv_spec& directive);
    void store_count(const conv_spec& directive, const void* where) const;
    void c_library(const conv_spec& directive, const arg_value& value);
    // One or the other is called, as the platform has positional arguments or not.
    // cppcheck-suppress unusedPrivateFunction
    void c_library_rest(const char* fmt, std::va_list* ap);
    // cppcheck-suppress unusedPrivateFunction
    bool run_positional(const char* fmt, std::va_list* ap, int consumed);
    bool floats_native();

    sink sink_;
    int caller_errno_;
    bool escape_;
    signed char floats_native_ = -1;  // asked once per message, at its first float
};

// The index of the first byte of text[from, size) that escapes_byte() marks, or size. Eight
// bytes at a time, read within the text: a word with a byte below 0x20, a DEL or a 0xC2 is
// looked at byte by byte (a tab, say, is marked by the word test but not by escapes_byte).
// Out of line, so that a compiler that sees a short array passed in does not take the block
// reads, which such a text never reaches, for reads past its end.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a range, start then end, as substr's
HLOG_NOINLINE inline std::size_t first_escapable_in_blocks(const char* text, std::size_t from,
                                                           std::size_t size) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    std::size_t i = from;
#if HLOG_SCAN_BLOCK == 16
    for (; i + 16 <= size; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
        const __m128i tab = _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'));
        const __m128i del = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f));
        const __m128i c2 = _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xc2)));
        const unsigned marked = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_andnot_si128(tab, low), _mm_or_si128(del, c2))));
        if (marked != 0) {
            return i + static_cast<unsigned>(__builtin_ctz(marked));
        }
    }
#endif
    for (; i + 8 <= size; i += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, text + i, 8);
        const std::uint64_t del = w ^ (ones * 0x7f);
        const std::uint64_t c2 = w ^ (ones * 0xc2);
        if ((((w - ones * 0x20) & ~w) | ((del - ones) & ~del) | ((c2 - ones) & ~c2)) & highs) {
            for (std::size_t j = i; j < i + 8; ++j) {
                if (escapes_byte(static_cast<unsigned char>(text[j]))) {
                    return j;
                }
            }
        }
    }
    for (; i < size; ++i) {
        if (escapes_byte(static_cast<unsigned char>(text[i]))) {
            return i;
        }
    }
    return size;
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

inline std::size_t escaped_size(const char* text, std::size_t size) noexcept {
    std::size_t total = size;
    for (std::size_t i = first_escapable(text, 0, size); i < size;
         i = first_escapable(text, i + 1, size)) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0xc2) {
            if (i + 1 < size && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
                total += 6;  // two bytes become eight
                ++i;
            }
        } else {
            total += c == '\n' || c == '\r' ? 1 : 3;
        }
    }
    return total;
}

inline void formatter::put_escaped(const char* text, std::size_t size) {
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t pending = 0;  // start of the bytes not yet written
    for (std::size_t i = first_escapable(text, 0, size); i < size;
         i = first_escapable(text, i + 1, size)) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0xc2) {
            const unsigned char next = i + 1 < size ? static_cast<unsigned char>(text[i + 1]) : 0;
            if (next < 0x80 || next > 0x9f) {
                continue;
            }
            sink_.put(text + pending, i - pending);
            const char pair[8] = {'\\', 'x', 'c', '2', '\\', 'x', hex[next >> 4], hex[next & 15]};
            sink_.put(pair, 8);
            ++i;
        } else {
            sink_.put(text + pending, i - pending);
            if (c == '\n' || c == '\r') {
                const char named[2] = {'\\', c == '\n' ? 'n' : 'r'};
                sink_.put(named, 2);
            } else {
                const char coded[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
                sink_.put(coded, 4);
            }
        }
        pending = i + 1;
    }
    sink_.put(text + pending, size - pending);
}

// Text padded to width with spaces; an argument's bytes escaped when asked.
inline void formatter::put_text(const conv_spec& directive, const char* text, std::size_t size,
                                bool from_arg, bool known_plain) {
    const bool plain =
        known_plain || !(from_arg && escape_) || first_escapable(text, 0, size) == size;
    const std::size_t width = static_cast<std::size_t>(directive.width);
    const std::size_t used = plain ? size : escaped_size(text, size);
    const bool left = (directive.flags & flag_minus) != 0;
    const std::size_t gap = width > used ? width - used : 0;
    char* o = plain ? sink_.room(size + gap) : nullptr;
    if (o != nullptr) {
        if (!left) {
            o = fill_at(o, ' ', gap);
        }
        o = copy_at(o, text, size);
        if (left) {
            o = fill_at(o, ' ', gap);
        }
        sink_.advance(o);
        return;
    }
    if (!left) {
        pad(width, used);
    }
    if (plain) {
        sink_.put(text, size);
    } else {
        put_escaped(text, size);
    }
    if (left) {
        pad(width, used);
    }
}

inline void formatter::put_string(const conv_spec& directive, const char* text,
                                  std::size_t plain_size) {
    // Measured and scanned once: by the fast loop, which found it plain.
    if (plain_size != unknown_size && directive.prec < 0) {
        put_text(directive, text, plain_size, true, true);
        return;
    }
    if (text == nullptr) {
#if HLOG_PRINTF_GLIBC
        // glibc writes "(null)" whole or, when the precision would cut it, not at all.
        const bool whole = directive.prec < 0 || directive.prec >= 6;
        put_text(directive, "(null)", whole ? 6 : 0, false);
#else
        arg_value value;
        value.p = nullptr;
        c_library(directive, value);
#endif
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
    put_text(directive, text, size, true);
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
inline void formatter::put_wide_char(const conv_spec& directive, std::wint_t wc) {
    char bytes[MB_LEN_MAX];
    std::size_t size = 0;
    const int saved = errno;
    const bool ok = wide_bytes(static_cast<wchar_t>(wc), bytes, size);
    errno = saved;
    if (ok) {
        put_text(directive, bytes, size, true);
    }
}

inline void formatter::put_wide_string(const conv_spec& directive, const wchar_t* text) {
    if (text == nullptr) {
        put_string(directive, nullptr);
        return;
    }
    // First the size (precision counts bytes and never cuts a character), then the bytes.
    const int saved = errno;
    const std::size_t limit =
        directive.prec < 0 ? SIZE_MAX : static_cast<std::size_t>(directive.prec);
    std::size_t raw = 0;
    std::size_t shown = 0;
    std::size_t chars = 0;
    char bytes[MB_LEN_MAX];
    std::size_t size = 0;
    for (; text[chars] != L'\0'; ++chars) {
        if (!wide_bytes(text[chars], bytes, size)) {
            errno = saved;
            return;
        }
        if (size > limit - raw) {
            break;
        }
        raw += size;
        shown += escape_ ? escaped_size(bytes, size) : size;
    }
    const std::size_t width = static_cast<std::size_t>(directive.width);
    const bool left = (directive.flags & flag_minus) != 0;
    if (!left) {
        pad(width, shown);
    }
    for (std::size_t i = 0; i < chars; ++i) {
        (void)wide_bytes(text[i], bytes, size);
        if (escape_) {
            put_escaped(bytes, size);
        } else {
            sink_.put(bytes, size);
        }
    }
    if (left) {
        pad(width, shown);
    }
    errno = saved;
}

inline void formatter::put_unsigned(const conv_spec& directive, std::uint64_t magnitude,
                                    const char* sign, int base, bool upper, bool pointer) {
    char digits[24];
    char* const end = digits + sizeof digits;
    char* first = end;
    if (magnitude != 0 || directive.prec != 0) {
        if (base == 10) {
            first = decimal_digits(end, magnitude);
        } else if (base == 16) {
            const char* const hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
            do {
                *--first = hex[magnitude & 15];
                magnitude >>= 4;
            } while (magnitude != 0);
        } else {
            do {
                *--first = static_cast<char>('0' + (magnitude & 7));
                magnitude >>= 3;
            } while (magnitude != 0);
        }
    }
    number_text text;
    text.body = first;
    text.body_size = static_cast<std::size_t>(end - first);
    if (directive.prec > 0 && static_cast<std::size_t>(directive.prec) > text.body_size) {
        text.zeros = static_cast<std::size_t>(directive.prec) - text.body_size;
    }
    char prefix[3];
    std::size_t prefix_size = 0;
    if (*sign != '\0') {
        prefix[prefix_size++] = *sign;
    }
    if (base == 8 && (directive.flags & flag_hash) != 0 && text.zeros == 0 &&
        (text.body_size == 0 || *first != '0')) {
        text.zeros = 1;
    }
    // 0x goes only before a non-zero value (the pointer's caller has ruled out null).
    if (base == 16 && (pointer || ((directive.flags & flag_hash) != 0 && text.body_size != 0 &&
                                   !(text.body_size == 1 && *first == '0')))) {
        prefix[prefix_size++] = '0';
        prefix[prefix_size++] = upper ? 'X' : 'x';
    }
    text.prefix = prefix;
    text.prefix_size = prefix_size;
    put_number(directive, text, (directive.flags & flag_zero) != 0 && directive.prec < 0);
}

inline const char* sign_of(const conv_spec& directive, bool negative) noexcept {
    if (negative) {
        return "-";
    }
    if ((directive.flags & flag_plus) != 0) {
        return "+";
    }
    return (directive.flags & flag_space) != 0 ? " " : "";
}

inline void formatter::put_integer(const conv_spec& directive, unsigned long long bits) {
    if (directive.conv == 'd' || directive.conv == 'i') {
        long long v;
        switch (directive.length) {
        case len_hh:
            // %hhd: the argument's value as a signed char, as printf takes it.
            v = static_cast<signed char>(bits);  // NOLINT(bugprone-signed-char-misuse,cert-str34-c)
            break;
        case len_h:
            v = static_cast<short>(bits);
            break;
        case len_l:
            v = static_cast<long>(bits);
            break;
        case len_ll:
            v = static_cast<long long>(bits);
            break;
        case len_j:
            v = static_cast<long long>(static_cast<std::intmax_t>(bits));
            break;
        case len_z:
            v = static_cast<long long>(static_cast<std::make_signed_t<std::size_t>>(bits));
            break;
        case len_t:
            v = static_cast<long long>(static_cast<std::ptrdiff_t>(bits));
            break;
        default:
            v = static_cast<int>(bits);
            break;
        }
        const std::uint64_t magnitude =
            v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        put_unsigned(directive, magnitude, sign_of(directive, v < 0), 10, false, false);
        return;
    }
    std::uint64_t u;
    switch (directive.length) {
    case len_hh:
        u = static_cast<unsigned char>(bits);
        break;
    case len_h:
        u = static_cast<unsigned short>(bits);
        break;
    case len_l:
        u = static_cast<unsigned long>(bits);
        break;
    case len_ll:
        u = static_cast<unsigned long long>(bits);
        break;
    case len_j:
        u = static_cast<std::uintmax_t>(bits);
        break;
    case len_z:
        u = static_cast<std::size_t>(bits);
        break;
    case len_t:
        u = static_cast<std::make_unsigned_t<std::ptrdiff_t>>(bits);
        break;
    default:
        u = static_cast<unsigned>(bits);
        break;
    }
#if !HLOG_PRINTF_GLIBC
    // The standard leaves + and space to signed conversions; MinGW's printf writes them on
    // unsigned ones too, so where that is not known these are the C library's.
    if ((directive.flags & (flag_plus | flag_space)) != 0) {
        arg_value value;
        value.bits = bits;
        c_library(directive, value);
        return;
    }
#endif
    const int base = directive.conv == 'u' ? 10 : directive.conv == 'o' ? 8 : 16;
    put_unsigned(directive, u, "", base, directive.conv == 'X', false);
}

inline void formatter::put_pointer(const conv_spec& directive, const void* pointer,
                                   const arg_value& value) {
#if HLOG_PRINTF_GLIBC
    (void)value;
    if (pointer == nullptr) {
        put_text(directive, "(nil)", 5, false);
        return;
    }
    // glibc writes a pointer as %#lx, and keeps the + and space flags.
    put_unsigned(directive, reinterpret_cast<std::uintptr_t>(pointer), sign_of(directive, false),
                 16, false, true);
#else
    (void)pointer;
    c_library(directive, value);
#endif
}

// The spelling glibc gives a conversion it does not know, as it rebuilds it.
inline void formatter::put_unknown(const conv_spec& directive) {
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
    sink_.put(text, size);
}

inline void formatter::store_count(const conv_spec& directive, const void* where) const {
    const std::size_t n = count();
    void* const target = const_cast<void*>(where);
    switch (directive.length) {
    case len_hh:
        *static_cast<signed char*>(target) = static_cast<signed char>(n);
        break;
    case len_h:
        *static_cast<short*>(target) = static_cast<short>(n);
        break;
    case len_l:
        *static_cast<long*>(target) = static_cast<long>(n);
        break;
    case len_ll:
        *static_cast<long long*>(target) = static_cast<long long>(n);
        break;
    case len_j:
        *static_cast<std::intmax_t*>(target) = static_cast<std::intmax_t>(n);
        break;
    case len_z:
        *static_cast<std::size_t*>(target) = n;
        break;
    case len_t:
        *static_cast<std::ptrdiff_t*>(target) = static_cast<std::ptrdiff_t>(n);
        break;
    default:
        *static_cast<int*>(target) = static_cast<int>(n);
        break;
    }
}

// ---- The C library, one conversion at a time. ----

// Rebuilds one conversion without its position; a '*' stays one (some C libraries read "%*p"
// unlike "%37p"), and is passed the value the caller passed.
inline std::size_t rebuild_spec(const conv_spec& directive, char (&text)[48]) noexcept {
    std::size_t size = 0;
    text[size++] = '%';
    const char flag_chars[] = {'-', '+', ' ', '#', '0', '\'', 'I'};
    for (unsigned i = 0; i < sizeof flag_chars; ++i) {
        if ((directive.flags & (1u << i)) != 0) {
            text[size++] = flag_chars[i];
        }
    }
    char digits[24];
    char* const end = digits + sizeof digits;
    if (directive.width_star) {
        text[size++] = '*';
    } else if (directive.width != 0) {
        const char* first = decimal_digits(end, static_cast<std::uint64_t>(directive.width));
        std::memcpy(text + size, first, static_cast<std::size_t>(end - first));
        size += static_cast<std::size_t>(end - first);
    }
    if (directive.prec_star) {
        text[size++] = '.';
        text[size++] = '*';
    } else if (directive.prec >= 0) {
        text[size++] = '.';
        const char* first = decimal_digits(end, static_cast<std::uint64_t>(directive.prec));
        std::memcpy(text + size, first, static_cast<std::size_t>(end - first));
        size += static_cast<std::size_t>(end - first);
    }
    static constexpr const char* lengths[] = {"", "hh", "h", "l", "ll", "j", "z", "t", "L"};
    for (const char* l = lengths[directive.length]; *l != '\0'; ++l) {
        text[size++] = *l;
    }
    text[size++] = directive.conv;
    text[size] = '\0';
    return size;
}

HLOG_BUILT_FORMAT_BEGIN
template <std::size_t N, class... Stars>
inline int c_printf_with(char (&buffer)[N], const char* directive, arg_kind kind,
                         const arg_value& value, Stars... stars) {
    switch (kind) {
    case kind_int:
        return std::snprintf(buffer, N, directive, stars..., static_cast<int>(value.bits));
    case kind_long:
        return std::snprintf(buffer, N, directive, stars..., static_cast<long>(value.bits));
    case kind_llong:
        return std::snprintf(buffer, N, directive, stars..., static_cast<long long>(value.bits));
    case kind_intmax:
        return std::snprintf(buffer, N, directive, stars...,
                             static_cast<std::intmax_t>(value.bits));
    case kind_size:
        return std::snprintf(buffer, N, directive, stars..., static_cast<std::size_t>(value.bits));
    case kind_ptrdiff:
        return std::snprintf(buffer, N, directive, stars...,
                             static_cast<std::ptrdiff_t>(value.bits));
    case kind_double:
        return std::snprintf(buffer, N, directive, stars..., value.d);
    case kind_ldouble:
        return std::snprintf(buffer, N, directive, stars..., value.ld);
    case kind_pointer:
        return std::snprintf(buffer, N, directive, stars..., value.p);
    case kind_wint:
        return std::snprintf(buffer, N, directive, stars..., static_cast<wint_arg>(value.bits));
    case kind_none:
        break;
    }
    return std::snprintf(buffer, N, directive, stars...,
                         0);  // %m takes none; an extra one is ignored
}
template <std::size_t N>
inline int c_printf(char (&buffer)[N], const char* text, const conv_spec& directive, arg_kind kind,
                    const arg_value& value) {
    if (directive.width_star && directive.prec_star) {
        return c_printf_with(buffer, text, kind, value, directive.star_width, directive.star_prec);
    }
    if (directive.width_star) {
        return c_printf_with(buffer, text, kind, value, directive.star_width);
    }
    if (directive.prec_star) {
        return c_printf_with(buffer, text, kind, value, directive.star_prec);
    }
    return c_printf_with(buffer, text, kind, value);
}
HLOG_BUILT_FORMAT_END

// A conversion longer than the first buffer is made again in a larger one, on the stack only on
// this path; past 16 KiB (a width or precision in the thousands on %a, %Lf...) it is cut there.
HLOG_NOINLINE inline std::size_t c_printf_long(sink& out, const char* text,
                                               const conv_spec& directive, arg_kind kind,
                                               const arg_value& value) {
    char buffer[16384];
    const int n = c_printf(buffer, text, directive, kind, value);
    if (n <= 0) {
        return 0;
    }
    const std::size_t size = static_cast<std::size_t>(n) < sizeof buffer
                                 ? static_cast<std::size_t>(n)
                                 : sizeof buffer - 1;
    out.put(buffer, size);
    return size;
}

// The rest of a message whose conversions this C library reads in a way of its own (Windows'
// printf knows no positions), all at once: its arguments cannot be told from the format's, so
// none is escaped, and past 16 KiB it is cut.
HLOG_NOINLINE inline void formatter::c_library_rest(const char* fmt, std::va_list* ap) {
    char buffer[16384];
    const int saved = errno;
    errno = caller_errno_;
    HLOG_BUILT_FORMAT_BEGIN
    const int n = std::vsnprintf(buffer, sizeof buffer, fmt, *ap);
    HLOG_BUILT_FORMAT_END
    errno = saved;
    if (n > 0) {
        sink_.put(buffer, static_cast<std::size_t>(n) < sizeof buffer ? static_cast<std::size_t>(n)
                                                                      : sizeof buffer - 1);
    }
}

inline void formatter::c_library(const conv_spec& directive, const arg_value& value) {
    char text[48];
    rebuild_spec(directive, text);
    char buffer[512];
    const int saved = errno;
    errno = caller_errno_;  // for %m
    const arg_kind kind = directive.conv == 'm' ? kind_none : kind_of(directive);
    const int n = c_printf(buffer, text, directive, kind, value);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buffer) {
        sink_.put(buffer, static_cast<std::size_t>(n));
    } else if (n > 0) {
        errno = caller_errno_;
        (void)c_printf_long(sink_, text, directive, kind, value);
    }
    errno = saved;
}

// ---- Floats. ----

// Whether this message's floats can be written here: a '.' decimal point and rounding to
// nearest, as the C library would see them now.
inline bool formatter::floats_native() {
    return formatting::floats_native(floats_native_);
}

#if HLOG_HAS_UINT128
// r / 10^P and the rest, for a P the compiler knows, so that it multiplies rather than divides.
template <int P>
inline void split_at(std::uint64_t r, std::uint64_t& whole, std::uint64_t& fraction) noexcept {
    constexpr std::uint64_t scale = powers_of_ten[P];
    whole = r / scale;
    fraction = r - whole * scale;
}

// r, a value scaled by 10^prec, split at its decimal point; prec is at most 9.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the value, then its precision
inline void split_at_point(std::uint64_t r, int prec, std::uint64_t& whole,
                           std::uint64_t& fraction) noexcept {
    switch (prec) {
    case 0:
        whole = r;
        fraction = 0;
        return;
    case 1:
        return split_at<1>(r, whole, fraction);
    case 2:
        return split_at<2>(r, whole, fraction);
    case 3:
        return split_at<3>(r, whole, fraction);
    case 4:
        return split_at<4>(r, whole, fraction);
    case 5:
        return split_at<5>(r, whole, fraction);
    case 6:
        return split_at<6>(r, whole, fraction);
    case 7:
        return split_at<7>(r, whole, fraction);
    case 8:
        return split_at<8>(r, whole, fraction);
    default:
        return split_at<9>(r, whole, fraction);
    }
}

// a * 10^prec rounded half to even, where that takes one machine word: a is zero, or between
// 2^-11 and 2^52 with its mantissa times 10^prec below 2^64 (every such a up to 3 places).
// False for any other a, which fixed_small below takes with wider arithmetic.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the value, then its precision
HLOG_ALWAYS_INLINE inline bool scaled_in_word(double a, int prec, std::uint64_t& r) noexcept {
    std::uint64_t bits;
    std::memcpy(&bits, &a, sizeof bits);
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    if (biased == 0) {
        r = 0;
        return (bits << 1) == 0;
    }
    const int shift = 1075 - biased;
    if (shift <= 0 || shift >= 64) {
        return false;
    }
    const std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    const hlog_uint128 scaled = static_cast<hlog_uint128>(m) * powers_of_ten[prec];
    if ((scaled >> 64) != 0) {
        return false;
    }
    const auto low = static_cast<std::uint64_t>(scaled);
    const std::uint64_t rest = low & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t half = std::uint64_t{1} << (shift - 1);
    r = low >> shift;
    if (rest > half || (rest == half && (r & 1) != 0)) {
        ++r;
    }
    return true;
}

// %.Nf for N <= 9 and a value below 2^64 / 10^N, exactly and rounded half to even: the value
// is m * 2^e, so scaled by 10^N it is an integer shifted right by -e. False when out of range.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): value, then its precision
inline bool fixed_small(double a, int prec, char* end, char*& first) noexcept {
    std::uint64_t bits;
    std::memcpy(&bits, &a, sizeof bits);
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
    int e;
    if (biased == 0) {
        e = -1074;
    } else {
        m |= std::uint64_t{1} << 52;
        e = biased - 1075;
    }
    const std::uint64_t scale = powers_of_ten[prec];
    std::uint64_t whole;
    std::uint64_t fraction;
    if (e >= 0) {
        if (e > 11) {
            return false;
        }
        whole = m << e;
        fraction = 0;
    } else {
        const hlog_uint128 scaled = static_cast<hlog_uint128>(m) * scale;
        std::uint64_t r = 0;
        const int shift = -e;
        if (shift < 128) {
            const hlog_uint128 q = scaled >> shift;
            const hlog_uint128 rest = scaled & ((static_cast<hlog_uint128>(1) << shift) - 1);
            const hlog_uint128 half = static_cast<hlog_uint128>(1) << (shift - 1);
            if ((q >> 64) != 0) {
                return false;
            }
            r = static_cast<std::uint64_t>(q);
            if (rest > half || (rest == half && (r & 1) != 0)) {
                ++r;
            }
        }
        split_at_point(r, prec, whole, fraction);
    }
    char* p = end;
    if (prec > 0) {
        char* const digits_start = end - prec;
        p = decimal_digits(end, fraction);
        while (p > digits_start) {
            *--p = '0';
        }
        *--p = '.';
    }
    first = decimal_digits(p, whole);
    return true;
}

// Out of line, so that the fast loop stays small.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a conversion's parts, in its order
HLOG_NOINLINE inline char* formatter::write_fixed(char* o, double value, int prec, unsigned flags,
                                                  std::size_t width) noexcept {
    const bool negative = std::signbit(value);
    const double magnitude = negative ? -value : value;
    std::uint64_t scaled = 0;
    std::uint64_t whole = 0;
    std::uint64_t fraction = 0;
    char text[48];
    char* const text_end = text + sizeof text;
    char* first = nullptr;
    std::size_t size = 0;
    const bool in_word = scaled_in_word(magnitude, prec, scaled);
    if (in_word) {
        split_at_point(scaled, prec, whole, fraction);
        size = digit_count(whole) + (prec > 0 ? static_cast<std::size_t>(prec) + 1 : 0);
    } else if (fixed_small(magnitude, prec, text_end, first)) {
        size = static_cast<std::size_t>(text_end - first);
    } else {
        return nullptr;
    }
    const std::size_t used = size + (negative ? 1 : 0);
    const std::size_t gap = width > used ? width - used : 0;
    if (flags == 0) {
        o = fill_at(o, ' ', gap);
    }
    if (negative) {
        *o++ = '-';
    }
    if (flags == flag_zero) {
        o = fill_at(o, '0', gap);
    }
    if (!in_word) {
        o = copy_at(o, first, size);
    } else {
        o = put_decimal(o, whole);
        if (prec > 0) {
            *o = '.';
            o = digits_forward(o + 1, static_cast<std::uint32_t>(fraction), prec);
        }
    }
    if (flags == flag_minus) {
        o = fill_at(o, ' ', gap);
    }
    return o;
}
#endif

#if HLOG_FLOAT_TO_CHARS
// Digits past these are zeros for every double: at most 1074 after the point, at most 767
// significant ones.
constexpr int max_fixed_digits = 1100;
constexpr int max_scientific_digits = 800;
constexpr std::size_t float_buffer_size = 1500;

struct scientific_text {
    const char* mantissa;  // "d" or "d.ddd"
    std::size_t mantissa_size;
    const char* exponent;  // "e+XX"
    std::size_t exponent_size;
    int exp;
};

inline scientific_text scientific(double a, int prec, char* buffer) noexcept {
    const std::to_chars_result r =
        std::to_chars(buffer, buffer + float_buffer_size, a, std::chars_format::scientific, prec);
    const char* e = r.ptr;
    while (*--e != 'e') {
    }
    scientific_text t{buffer, static_cast<std::size_t>(e - buffer), e,
                      static_cast<std::size_t>(r.ptr - e), 0};
    int x = 0;
    for (const char* d = e + 2; d < r.ptr; ++d) {
        x = x * 10 + (*d - '0');
    }
    t.exp = e[1] == '-' ? -x : x;
    return t;
}

// True when a (whose digits round to 1 followed by zeros at exponent x) is below 10^x.
inline bool below_power_of_ten(double a, int x, char* buffer) noexcept {
    static constexpr double exact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (x >= 0 && x <= 22) {
        return a < exact[x];
    }
    return scientific(a, max_scientific_digits, buffer).mantissa[0] == '9';
}
#endif

inline void formatter::put_double(const conv_spec& directive, const arg_value& value) {
    const double a = value.d;
    // cppcheck-suppress unreadVariable ; read where glibc's spelling is written here
    const bool upper = directive.conv == 'F' || directive.conv == 'E' || directive.conv == 'G';
    if (!(a - a == 0)) {  // inf or nan
#if HLOG_PRINTF_GLIBC
        char text[5];
        std::size_t size = 0;
        const char* sign = sign_of(directive, std::signbit(a));
        if (*sign != '\0') {
            text[size++] = *sign;
        }
        const char* word = a != a ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
        std::memcpy(text + size, word, 3);
        put_text(directive, text, size + 3, false);
#else
        c_library(directive, value);
#endif
        return;
    }
    if (!floats_native()) {
        c_library(directive, value);
        return;
    }
    // Read on the paths the platform's floats allow; cppcheck sees the others.
    // cppcheck-suppress unreadVariable
    const int prec = directive.prec < 0 ? 6 : directive.prec;
    // cppcheck-suppress unreadVariable
    const bool hash = (directive.flags & flag_hash) != 0;
    // cppcheck-suppress unreadVariable
    const double magnitude = std::signbit(a) ? -a : a;
    number_text text;
    text.prefix = sign_of(directive, std::signbit(a));
    // cppcheck-suppress unreadVariable
    text.prefix_size = *text.prefix != '\0' ? 1 : 0;
#if HLOG_HAS_UINT128
    if ((directive.conv == 'f' || directive.conv == 'F') && prec <= 9) {
        char digits[48];
        char* const end = digits + sizeof digits - 1;
        char* first = nullptr;
        if (fixed_small(magnitude, prec, end, first)) {
            if (prec == 0 && hash) {
                *end = '.';
            }
            text.body = first;
            text.body_size = static_cast<std::size_t>(end - first) + (prec == 0 && hash ? 1 : 0);
            put_number(directive, text, (directive.flags & flag_zero) != 0);
            return;
        }
    }
#endif
#if HLOG_FLOAT_TO_CHARS
    char buffer[float_buffer_size];
    char exponent[8];
    if (directive.conv == 'f' || directive.conv == 'F') {
        const int digits = prec < max_fixed_digits ? prec : max_fixed_digits;
        const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer - 1, magnitude,
                                                     std::chars_format::fixed, digits);
        char* end = r.ptr;
        if (prec == 0 && hash) {
            *end++ = '.';
        }
        text.body = buffer;
        text.body_size = static_cast<std::size_t>(end - buffer);
        text.trailing_zeros = static_cast<std::size_t>(prec - digits);
        put_number(directive, text, (directive.flags & flag_zero) != 0);
        return;
    }
    if (directive.conv == 'e' || directive.conv == 'E') {
        const int digits = prec < max_scientific_digits ? prec : max_scientific_digits;
        const scientific_text t = scientific(magnitude, digits, buffer);
        std::memcpy(exponent, t.exponent, t.exponent_size);
        if (upper) {
            exponent[0] = 'E';
        }
        std::size_t size = t.mantissa_size;
        if (prec == 0 && hash) {
            buffer[size++] = '.';  // over the 'e', copied out above
        }
        text.body = buffer;
        text.body_size = size;
        text.trailing_zeros = static_cast<std::size_t>(prec - digits);
        text.tail = exponent;
        text.tail_size = t.exponent_size;
        put_number(directive, text, (directive.flags & flag_zero) != 0);
        return;
    }
    // %g: P significant digits; the style is %e's when the exponent X of the value rounded to P
    // digits is below -4 or at least P, else %f's with P - 1 - X digits after the point.
    const int p = directive.prec < 0 ? 6 : directive.prec == 0 ? 1 : directive.prec;
    const int sci_digits = p - 1 < max_scientific_digits ? p - 1 : max_scientific_digits;
    const scientific_text t = scientific(magnitude, sci_digits, buffer);
    const int x = magnitude == 0 ? 0 : t.exp;
#if !HLOG_PRINTF_GLIBC
    // A value whose rounding carries into a new digit (9.9999 to 10.000): MinGW's printf pads
    // it to a width one short, so where that is not known the C library writes it.
    if (t.mantissa[0] == '1' && magnitude != 0) {
        bool ones = true;
        for (std::size_t i = 2; i < t.mantissa_size; ++i) {
            ones = ones && t.mantissa[i] == '0';
        }
        if (ones && below_power_of_ten(magnitude, x, buffer)) {
            c_library(directive, value);
            return;
        }
        (void)scientific(magnitude, sci_digits, buffer);  // the digits back
    }
#endif
    std::size_t size;
    std::size_t zeros;
    if (x < -4 || x >= p) {
        std::memcpy(exponent, t.exponent, t.exponent_size);
        if (upper) {
            exponent[0] = 'E';
        }
        text.tail = exponent;
        text.tail_size = t.exponent_size;
        size = t.mantissa_size;
        zeros = static_cast<std::size_t>(p - 1 - sci_digits);
        // P nines that round up to 10^P under '#': glibc picks the style before rounding, so
        // writes them as %f would, then moves to %e with the fraction's zeros dropped. (Other C
        // libraries were asked above.)
        if (HLOG_PRINTF_GLIBC && hash && x == p && t.mantissa[0] == '1') {
            bool ones = true;
            for (std::size_t i = 2; i < size; ++i) {
                ones = ones && t.mantissa[i] == '0';
            }
            if (ones && below_power_of_ten(magnitude, x, buffer)) {
                buffer[0] = '1';
                size = 1;
                zeros = 0;
            } else if (ones) {
                (void)scientific(magnitude, sci_digits, buffer);  // the digits back
            }
        }
    } else {
        const int wanted = p - 1 - x;
        const int digits = wanted < max_fixed_digits ? wanted : max_fixed_digits;
        const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer - 1, magnitude,
                                                     std::chars_format::fixed, digits);
        size = static_cast<std::size_t>(r.ptr - buffer);
        zeros = static_cast<std::size_t>(wanted - digits);
    }
    if (hash) {
        if (std::memchr(buffer, '.', size) == nullptr) {
            buffer[size++] = '.';
        }
    } else {
        zeros = 0;
        if (std::memchr(buffer, '.', size) != nullptr) {
            while (buffer[size - 1] == '0') {
                --size;
            }
            if (buffer[size - 1] == '.') {
                --size;
            }
        }
#if !HLOG_PRINTF_GLIBC
        // An integer %g (9 digits of 100000000, or 1000.0 with its zeros dropped): MinGW's
        // printf pads it to the width as if it still had a point, so the C library writes it.
        if (directive.width != 0 && text.tail_size == 0 &&
            std::memchr(buffer, '.', size) == nullptr) {
            c_library(directive, value);
            return;
        }
#endif
    }
    text.body = buffer;
    text.body_size = size;
    text.trailing_zeros = zeros;
    put_number(directive, text, (directive.flags & flag_zero) != 0);
#else
    c_library(directive, value);
#endif
}

inline void formatter::convert(const conv_spec& directive, const arg_value& value) {
#if !HLOG_PRINTF_GLIBC
    // MinGW's printf drops the width of a conversion flagged both - and 0 (of a %g flagged -
    // alone, at times), and the digit %#.0o
    // owes a zero; where that is not known such conversions are the C library's.
    const bool general = directive.conv == 'g' || directive.conv == 'G';
    if (((directive.flags & flag_minus) != 0 && ((directive.flags & flag_zero) != 0 || general)) ||
        (directive.conv == 'o' && (directive.flags & flag_hash) != 0 && directive.prec == 0)) {
        c_library(directive, value);
        return;
    }
#endif
    switch (directive.conv) {
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X':
        if ((directive.flags & (flag_quote | flag_i18n)) != 0) {
            c_library(directive, value);
        } else {
            put_integer(directive, value.bits);
        }
        return;
    case 's':
        if (directive.length == len_l) {
            put_wide_string(directive, static_cast<const wchar_t*>(value.p));
        } else {
            put_string(directive, static_cast<const char*>(value.p));
        }
        return;
    case 'S':
        put_wide_string(directive, static_cast<const wchar_t*>(value.p));
        return;
    case 'c':
        if (directive.length == len_l) {
            put_wide_char(directive, static_cast<std::wint_t>(value.bits));
        } else {
            const char c = static_cast<char>(static_cast<unsigned char>(value.bits));
            put_text(directive, &c, 1, true);
        }
        return;
    case 'C':
        put_wide_char(directive, static_cast<std::wint_t>(value.bits));
        return;
    case 'p':
        put_pointer(directive, value.p, value);
        return;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
        if (directive.length == len_big_l || (directive.flags & (flag_quote | flag_i18n)) != 0) {
            c_library(directive, value);
        } else {
            put_double(directive, value);
        }
        return;
    case 'a':
    case 'A':
    case 'm':
        c_library(directive, value);
        return;
    case 'n':
        store_count(directive, value.p);
        return;
    case '%':
        sink_.put('%');
        return;
    default:
        put_unknown(directive);
        return;
    }
}

// The most positions a positional format may use here; a conversion past it ends the message.
constexpr int max_positions = 64;

// Positional formats: the types of every position first, then every argument in order, then
// each conversion from the array. Returns false where the message must end.
inline bool formatter::run_positional(const char* fmt, std::va_list* ap, int consumed) {
    arg_kind kinds[max_positions + 1] = {};
    int highest = 0;
    int next = consumed + 1;
    const auto note = [&](int& ref, arg_kind kind) {
        if (ref == 0) {
            ref = next;
        }
        if (ref > max_positions) {
            return false;
        }
        next = ref + 1;
        if (kinds[ref] == kind_none) {
            kinds[ref] = kind;
        }
        highest = ref > highest ? ref : highest;
        return true;
    };
    // First pass: types.
    for (const char* p = fmt; *p != '\0';) {
        if (*p++ != '%') {
            continue;
        }
        conv_spec directive;
        if (!parse_spec(p, directive)) {
            break;
        }
        if ((directive.width_arg >= 0 && !note(directive.width_arg, kind_int)) ||
            (directive.prec_arg >= 0 && !note(directive.prec_arg, kind_int))) {
            break;
        }
        const arg_kind kind = kind_of(directive);
        if (kind != kind_none && directive.conv != 'm' && !note(directive.value_arg, kind)) {
            break;
        }
    }
    arg_value values[max_positions + 1];
    for (int i = consumed + 1; i <= highest; ++i) {
        fetch(kinds[i] == kind_none ? kind_int : kinds[i], ap, values[i]);
    }
    for (int i = 0; i <= consumed && i <= max_positions; ++i) {
        values[i].bits = 0;
    }
    // Second pass: the output.
    next = consumed + 1;
    const auto take = [&](int ref) -> const arg_value& {
        if (ref == 0) {
            ref = next;
        }
        next = ref + 1;
        return values[ref];
    };
    const char* p = fmt;
    for (;;) {
        const char* literal = p;
        while (*p != '\0' && *p != '%') {
            ++p;
        }
        sink_.put(literal, static_cast<std::size_t>(p - literal));
        if (*p == '\0' || sink_.stopped()) {
            return true;
        }
        ++p;
        conv_spec directive;
        if (!parse_spec(p, directive)) {
            return false;
        }
        if (directive.width_arg >= 0) {
            if ((directive.width_arg == 0 ? next : directive.width_arg) > max_positions) {
                return false;
            }
            apply_star_width(directive, static_cast<int>(take(directive.width_arg).bits));
        }
        if (directive.prec_arg >= 0) {
            if ((directive.prec_arg == 0 ? next : directive.prec_arg) > max_positions) {
                return false;
            }
            apply_star_prec(directive, static_cast<int>(take(directive.prec_arg).bits));
        }
        const arg_kind kind = kind_of(directive);
        if (kind == kind_none || directive.conv == 'm') {
            convert(directive, values[0]);
            if (sink_.stopped()) {
                return true;
            }
            continue;
        }
        if ((directive.value_arg == 0 ? next : directive.value_arg) > max_positions) {
            return false;
        }
        convert(directive, take(directive.value_arg));
        if (sink_.stopped()) {
            return true;
        }
    }
}

// A conversion the fast path in run() leaves alone, from just past its '%': parsed whole, its
// arguments taken, written. False where the message must end.
inline bool formatter::convert_general(const char*& p, std::va_list* ap, int& consumed) {
    const char* const percent = p - 1;
    conv_spec directive;
    if (!parse_spec(p, directive)) {
        return false;
    }
    if (directive.value_arg != 0 || directive.width_arg > 0 || directive.prec_arg > 0) {
#if HLOG_PRINTF_POSITIONAL
        (void)run_positional(percent, ap, consumed);
#else
        c_library_rest(percent, ap);
#endif
        return false;
    }
    if (directive.width_arg == 0) {
        apply_star_width(directive, va_arg(*ap, int));
        ++consumed;
    }
    if (directive.prec_arg == 0) {
        apply_star_prec(directive, va_arg(*ap, int));
        ++consumed;
    }
    const arg_kind kind = directive.conv == 'm' ? kind_none : kind_of(directive);
    arg_value value;
    fetch(kind, ap, value);
    if (kind != kind_none) {
        ++consumed;
    }
    convert(directive, value);
    return true;
}

// The format's text goes in a scan and a copy. The conversions log lines are mostly made of
// (d i u x X s f with at most one flag, '-' or '0', a width and a precision of two digits, and
// the lengths hh h l ll z) are read here and written straight into the room while it holds
// them; all else, and all that meets the room's end, takes the general path.
HLOG_ALWAYS_INLINE inline bool formatter::run_fast(fast_state& st) {
    // Kept in registers while the loop runs, put back when it stops.
    const char* p = st.p;
    char* o = st.o;
    char* const end = st.end;
    std::va_list* const ap = st.ap;
    int consumed = st.consumed;
    const bool escape = st.escape;
    const auto stop_at = [&](const char* at, pending_arg pending) {
        st.p = at;
        st.o = o;
        st.consumed = consumed;
        st.pending = pending;
        return false;
    };
    for (;;) {
        // Text up to the next conversion, if any comes before it.
        if (*p != '%' && *p != '\0') {
            const char* const stop = literal_end(p);
            const auto size = static_cast<std::size_t>(stop - p);
            if (size > static_cast<std::size_t>(end - o)) {
                return stop_at(p, pending_none);
            }
            copy_bytes(o, p, size);
            o += size;
            p = stop;
        }
        if (*p == '\0') {
            st.o = o;
            return true;
        }
        const char* const percent = p;
        ++p;
        // The commonest conversions, bare.
        switch (*p) {
        case 'd':
        case 'i':
            if (end - o >= 11) {
                const int v = va_arg(*ap, int);
                ++consumed;
                ++p;
                if (v < 0) {
                    *o++ = '-';
                }
                o = put_decimal(o,
                                v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v));
                continue;
            }
            break;
        case 'u':
            if (end - o >= 10) {
                const unsigned v = va_arg(*ap, unsigned);
                ++consumed;
                ++p;
                o = put_decimal(o, v);
                continue;
            }
            break;
        case 's':
            if (escape) {
                const char* const s = va_arg(*ap, const char*);
                ++consumed;
                ++p;
                std::size_t known = unknown_size;
                if (s != nullptr) {
                    const char* const plain = plain_end(s);
                    const auto n = static_cast<std::size_t>(plain - s);
                    if (*plain == '\0') {
                        if (n <= static_cast<std::size_t>(end - o)) {
                            copy_bytes(o, s, n);
                            o += n;
                            continue;
                        }
                        known = n;
                    }
                }
                st.text = s;
                st.text_size = known;
                return stop_at(percent, pending_string);
            }
            break;
        case '%':
            if (o != end) {
                ++p;
                *o++ = '%';
                continue;
            }
            return stop_at(percent, pending_none);
        default:
            break;
        }
        // Flag, width, precision and length, as far as the fast path reads them.
        const char* q = p;
        unsigned flags = 0;
        if (*q == '-') {
            flags = flag_minus;
            ++q;
        } else if (*q == '0') {
            flags = flag_zero;
            ++q;
        }
        std::size_t width = 0;
        if (*q >= '1' && *q <= '9') {
            width = static_cast<std::size_t>(*q++ - '0');
            if (*q >= '0' && *q <= '9') {
                width = width * 10 + static_cast<std::size_t>(*q++ - '0');
            }
        }
        int prec = -1;
        if (*q == '.') {
            ++q;
            prec = 0;
            if (*q >= '0' && *q <= '9') {
                prec = *q++ - '0';
                if (*q >= '0' && *q <= '9') {
                    prec = prec * 10 + (*q++ - '0');
                }
            }
        }
        unsigned char length = len_none;
        if (*q == 'l') {
            ++q;
            length = len_l;
            if (*q == 'l') {
                ++q;
                length = len_ll;
            }
        } else if (*q == 'h') {
            ++q;
            length = len_h;
            if (*q == 'h') {
                ++q;
                length = len_hh;
            }
        } else if (*q == 'z') {
            ++q;
            length = len_z;
        }
        const char conv = *q;
        // Room for the widest integer the fast path writes.
        const bool room = static_cast<std::size_t>(end - o) >=
                          24 + width + static_cast<std::size_t>(prec < 0 ? 0 : prec);
        switch (conv) {
        case 'd':
        case 'i': {
            if (!room) {
                break;
            }
            long long v;
            switch (length) {
            case len_hh:
                // %hhd: the argument's value as a signed char, as printf takes it.
                // NOLINTNEXTLINE(bugprone-signed-char-misuse,cert-str34-c)
                v = static_cast<signed char>(va_arg(*ap, int));
                break;
            case len_h:
                v = static_cast<short>(va_arg(*ap, int));
                break;
            case len_l:
                v = va_arg(*ap, long);
                break;
            case len_ll:
                v = va_arg(*ap, long long);
                break;
            case len_z:
                v = static_cast<long long>(va_arg(*ap, std::make_signed_t<std::size_t>));
                break;
            default:
                v = va_arg(*ap, int);
                break;
            }
            ++consumed;
            p = q + 1;
            const std::uint64_t magnitude =
                v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
            if ((flags | width) == 0 && prec < 0) {  // a length alone: %ld %zd %hd
                if (v < 0) {
                    *o++ = '-';
                }
                o = put_decimal(o, magnitude);
            } else if (prec < 0 && width <= 16) {
                o = write_padded(o, magnitude, v < 0, conv, flags, width);
            } else {
                o = write_integer(o, magnitude, v < 0, conv, flags, width, prec);
            }
            continue;
        }
        case 'u':
        case 'x':
        case 'X': {
            if (!room) {
                break;
            }
            std::uint64_t v;
            switch (length) {
            case len_hh:
                v = static_cast<unsigned char>(va_arg(*ap, unsigned));
                break;
            case len_h:
                v = static_cast<unsigned short>(va_arg(*ap, unsigned));
                break;
            case len_l:
                v = va_arg(*ap, unsigned long);
                break;
            case len_ll:
                v = va_arg(*ap, unsigned long long);
                break;
            case len_z:
                v = va_arg(*ap, std::size_t);
                break;
            default:
                v = va_arg(*ap, unsigned);
                break;
            }
            ++consumed;
            p = q + 1;
            if ((flags | width) == 0 && prec < 0 && conv == 'u') {  // %lu %zu %hu
                o = put_decimal(o, v);
            } else if (prec < 0 && width <= 16) {
                o = write_padded(o, v, false, conv, flags, width);
            } else {
                o = write_integer(o, v, false, conv, flags, width, prec);
            }
            continue;
        }
        case 's': {
            if (length != len_none || flags == flag_zero || prec >= 0) {
                break;
            }
            const char* const s = va_arg(*ap, const char*);
            ++consumed;
            p = q + 1;
            std::size_t known = unknown_size;
            if (s != nullptr) {
                const char* const plain = escape ? plain_end(s) : s + std::strlen(s);
                const auto n = static_cast<std::size_t>(plain - s);
                const std::size_t gap = width > n ? width - n : 0;
                if (*plain == '\0') {
                    if (n + gap <= static_cast<std::size_t>(end - o)) {
                        if (flags == 0) {
                            o = fill_at(o, ' ', gap);
                        }
                        copy_bytes(o, s, n);
                        o += n;
                        if (flags != 0) {
                            o = fill_at(o, ' ', gap);
                        }
                        continue;
                    }
                    known = n;
                }
            }
            st.text = s;
            st.text_size = known;
            return stop_at(percent, pending_string);
        }
        case 'f':
        case 'F': {
            if (length != len_none && length != len_l) {
                break;
            }
            arg_value value;
            value.d = va_arg(*ap, double);
            ++consumed;
            p = q + 1;
#if HLOG_HAS_UINT128
            // %.Nf for N up to 9 in a few dozen bytes: sign, up to 20 digits, point, fraction.
            const int digits = prec < 0 ? 6 : prec;
            if (digits <= 9 && static_cast<std::size_t>(end - o) >= 32 + width &&
                value.d - value.d == 0 && formatting::floats_native(st.floats_native)) {
                if (char* const next = write_fixed(o, value.d, digits, flags, width)) {
                    o = next;
                    continue;
                }
            }
#endif
            st.number = value.d;
            return stop_at(percent, pending_double);
        }
        default:
            break;
        }
        return stop_at(percent, pending_none);
    }
}

// What run_fast stopped at, through the sink: a run of text the room does not hold, or a
// conversion (its argument already taken when pending says so); then the fast loop again.
inline void formatter::run(fast_state& st) {
    floats_native_ = st.floats_native;
    for (;;) {
        sink_.advance(st.o);
        const char* p = st.p;
        if (*p != '%') {
            const char* const stop = literal_end(p);
            sink_.put(p, static_cast<std::size_t>(stop - p));
            p = stop;
        } else if (st.pending != pending_none) {
            // The fast loop reads only flags, width, precision and length, never a '*'.
            ++p;
            conv_spec directive;
            (void)parse_spec(p, directive);
            if (st.pending == pending_string) {
                put_string(directive, st.text, st.text_size);
            } else {
                arg_value value;
                value.d = st.number;
                put_double(directive, value);
            }
        } else if (p[1] == '%') {
            sink_.put('%');
            p += 2;
        } else {
            ++p;
            if (!convert_general(p, st.ap, st.consumed)) {
                return;
            }
        }
        if (sink_.stopped()) {
            return;
        }
        st.p = p;
        st.o = sink_.room_next();
        st.end = sink_.room_end();
        st.floats_native = floats_native_;
        if (run_fast(st)) {
            sink_.advance(st.o);
            return;
        }
        floats_native_ = st.floats_native;
    }
}

// A message past what run_fast could do alone, with a sink from there on.
HLOG_NOINLINE inline std::size_t format_rest(format_out& out, const char* start, fast_state& st,
                                             int caller_errno) {
    formatter f(out, start, caller_errno, st.escape);
    f.run(st);
    return f.count();
}

}  // namespace formatting

// format_message() on arguments of its own, which it takes: inline into its caller's frame.
HLOG_ALWAYS_INLINE inline std::size_t format_taking(format_out& out, const char* fmt,
                                                    std::va_list* args, int caller_errno,
                                                    bool escape) {
    char* const start = out.next;
    formatting::fast_state st{
        fmt, start, out.end, args, 0, escape, -1, formatting::pending_none, nullptr, 0.0};
    if (formatting::formatter::run_fast(st)) {
        out.next = st.o;
        return static_cast<std::size_t>(st.o - start);
    }
    return formatting::format_rest(out, start, st, caller_errno);
}

// Expands fmt with ap into out, byte for byte as this platform's printf would, except that with
// escape true the control characters an argument brings (C0 but tab, DEL, and UTF-8 C1
// 0xC2 0x80..0x9F) are written as visible escapes. errno is caller_errno for %m, and is left as
// it was. Returns the number of bytes the message took (what vsnprintf would return, after
// escaping), saturated at SIZE_MAX: past INT_MAX, where vsnprintf would fail, every byte is
// still written and counted. Where printf would fail (the format ends inside a conversion, a
// width or precision over INT_MAX, a position past 64) the message ends there; a wide character
// the locale cannot write makes its conversion write nothing. Never allocates. Does not call
// back into anything but drain.
inline std::size_t format_message(format_out& out, const char* fmt, std::va_list ap,
                                  int caller_errno, bool escape) {
    std::va_list args;
    va_copy(args, ap);
    const std::size_t size = format_taking(out, fmt, &args, caller_errno, escape);
    va_end(args);
    return size;
}

}  // namespace hlog_detail
