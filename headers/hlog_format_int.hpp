#pragma once

// Integer conversions as free functions: %d %i %u %o %x %X %b %B, and glibc's %p. The write_*
// functions put a conversion straight into room the caller has made sure of, for the fast loop; the
// put_* ones go through a sink. Internal to hlog; include hlog.hpp.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hlog_format_digits.hpp"
#include "hlog_format_sink.hpp"
#include "hlog_format_spec.hpp"

namespace hlog_detail {
namespace formatting {

// An integer's `digits` digits (hex for x and X) so that they end at `end`.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the value, then its digit count
inline void digits_ending_at(char* end, std::uint64_t magnitude, std::size_t digits,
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
inline char* write_padded(char* o, std::uint64_t magnitude, bool negative, char conv,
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
inline char* write_integer(char* o, std::uint64_t magnitude, bool negative, char conv,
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

// An unsigned magnitude in base 10, 8, 16 or 2 with every flag: sign (given), 0, 0x or 0b as
// '#' asks (0x always for a pointer), zeros to the precision, and the width. `upper` spells the
// digits and the prefix in capitals (%X, and %B's 0B).
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a conversion's parts, in its order
inline void put_unsigned(sink& out, const conv_spec& directive, std::uint64_t magnitude,
                         const char* sign, int base, bool upper, bool pointer) {
    char digits[64];
    char* const end = digits + sizeof digits;
    char* first = end;
    if (magnitude != 0 || directive.prec != 0) {
        first = base == 10 ? decimal_digits(end, magnitude)
                           : power_of_two_digits(end, magnitude,
                                                 base == 16  ? 4
                                                 : base == 8 ? 3
                                                             : 1,
                                                 upper && base == 16);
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
    // 0x and 0b go only before a non-zero value (the pointer's caller has ruled out null).
    if ((base == 16 || base == 2) &&
        (pointer || ((directive.flags & flag_hash) != 0 && text.body_size != 0 &&
                     !(text.body_size == 1 && *first == '0')))) {
        prefix[prefix_size++] = '0';
        prefix[prefix_size++] = base == 2 ? (upper ? 'B' : 'b') : (upper ? 'X' : 'x');
    }
    text.prefix = prefix;
    text.prefix_size = prefix_size;
    put_number(out, directive, text, (directive.flags & flag_zero) != 0 && directive.prec < 0);
}

// %d %i %u %o %x %X of an argument read as `type`.
inline void put_integer(sink& out, const conv_spec& directive, arg_type type,
                        const arg_value& value) {
    const unsigned long long bits = integer_bits(type, value);
    if (is_signed(type)) {
        const auto v = static_cast<long long>(bits);
        const std::uint64_t magnitude =
            v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        put_unsigned(out, directive, magnitude, sign_of(directive, v < 0), 10, false, false);
        return;
    }
    const char conv = directive.conv;
    const int base = conv == 'u' ? 10 : conv == 'o' ? 8 : conv == 'b' || conv == 'B' ? 2 : 16;
    put_unsigned(out, directive, bits, "", base, conv == 'X' || conv == 'B', false);
}

// glibc's %p: "(nil)" for null, else %#lx that keeps the + and space flags.
inline void put_pointer(sink& out, const conv_spec& directive, const void* pointer) {
    if (pointer == nullptr) {
        number_text text;
        text.body = "(nil)";
        text.body_size = 5;
        put_number(out, directive, text, false);
        return;
    }
    put_unsigned(out, directive, reinterpret_cast<std::uintptr_t>(pointer),
                 sign_of(directive, false), 16, false, true);
}

}  // namespace formatting
}  // namespace hlog_detail
