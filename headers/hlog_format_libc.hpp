#pragma once

// What goes to the C library: the one predicate that says which conversions hlog leaves to it
// (c_library_writes), and the hand-off itself, one conversion at a time so that an argument's
// bytes can still be told from the format's. Internal to hlog; include hlog.hpp.
//
// Left to it: %a %A, long double, the ' and I flags, %m, floats when the decimal point is not
// '.' or the rounding mode is not to nearest, and whatever this platform's printf spells in a
// way of its own (see hlog_platform_printf.hpp).

#include <cerrno>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "hlog_format_digits.hpp"
#include "hlog_format_float.hpp"
#include "hlog_format_sink.hpp"
#include "hlog_format_spec.hpp"
#include "hlog_platform_printf.hpp"

namespace hlog_detail {
namespace formatting {

// Whether floats can be written here: a '.' decimal point and rounding to nearest, as the C
// library would see them now; asked once a message, then kept in `known` (-1 until asked).
HLOG_ALWAYS_INLINE inline bool floats_native(signed char& known) {
    if (known < 0) {
        known = decimal_point_is_dot() && rounds_to_nearest() ? 1 : 0;
    }
    return known != 0;
}

// Whether the C library writes this conversion, of this argument, rather than hlog.
inline bool c_library_writes(const conv_spec& directive, arg_type type, const arg_value& value,
                             signed char& floats_known) {
    const unsigned flags = directive.flags;
    const bool integer = is_integer(type);
    const bool floating = type == arg_double || type == arg_ldouble;
    const bool grouped = (flags & (flag_quote | flag_i18n)) != 0;
    if (floating) {
        // A float at a length printf ignores on one (hh h j z t) is as rare as it is odd, and
        // glibc pads some such with zeros on the right: they are the C library's.
        if (type == arg_ldouble || grouped || directive.conv == 'a' || directive.conv == 'A' ||
            (directive.length != len_none && directive.length != len_l &&
             directive.length != len_big_l)) {
            return true;
        }
    } else if ((integer && grouped) || directive.conv == 'm') {
        return true;
    }
#if !HLOG_PRINTF_GLIBC
    // MinGW's printf drops the width of a conversion flagged both - and 0 (of a %g flagged -
    // alone, at times), and the digit %#.0o owes a zero; the standard leaves + and space to
    // signed conversions, and MinGW writes them on unsigned ones too; and the spellings of %p,
    // of a null %s, inf and nan are each C library's own. Where that is not known, these are
    // the C library's. (Not %n, whose count is hlog's: Windows' printf refuses it; nor %b and
    // %B, which are C23's as hlog writes them.)
    // %s and %c at the lengths glibc reads as wide (ll, L, j, z, t) are this C library's to read.
    const bool general = directive.conv == 'g' || directive.conv == 'G';
    const conv_class kind = class_of(directive.conv);
    const bool binary = directive.conv == 'b' || directive.conv == 'B';
    const bool text = kind == class_string || kind == class_char;
    if (!binary && kind != class_count &&
        (((flags & flag_minus) != 0 && ((flags & flag_zero) != 0 || general)) ||
         (directive.conv == 'o' && (flags & flag_hash) != 0 && directive.prec == 0) ||
         (integer && !is_signed(type) && (flags & (flag_plus | flag_space)) != 0) ||
         type == arg_pointer ||
         ((type == arg_text || type == arg_wide_text) && value.p == nullptr) ||
         (floating && !is_finite(value.d)) ||
         (text && directive.length != len_none && directive.length != len_hh &&
          directive.length != len_h && directive.length != len_l))) {
        return true;
    }
#endif
    if (type != arg_double || !is_finite(value.d)) {
        return false;
    }
    if (!floats_native(floats_known)) {
        return true;
    }
#if !HLOG_FLOAT_TO_CHARS
    // Without std::to_chars, hlog writes %.Nf alone, in fixed_split's range.
#if HLOG_HAS_UINT128
    std::uint64_t whole = 0;
    std::uint64_t fraction = 0;
    const int prec = directive.prec < 0 ? 6 : directive.prec;
    return !((directive.conv == 'f' || directive.conv == 'F') && prec <= 9 &&
             fixed_split(sign_bit(value.d) ? -value.d : value.d, prec, whole, fraction));
#else
    return true;
#endif
#elif !HLOG_PRINTF_GLIBC
    // A %g whose rounding carries into a new digit (9.9999 to 10.000): MinGW's printf pads it
    // to a width one short. An integer %g (9 digits of 100000000, or 1000.0 with its zeros
    // dropped): MinGW's printf pads it to the width as if it still had a point.
    if (general) {
        char buffer[float_buffer_size];
        const general_text g =
            general_digits(directive, sign_bit(value.d) ? -value.d : value.d, buffer);
        return g.carried || ((flags & flag_hash) == 0 && directive.width != 0 &&
                             g.exponent_size == 0 && std::memchr(buffer, '.', g.size) == nullptr);
    }
    return false;
#else
    return false;
#endif
}

// The length as the C library is to read it for `type`: L on an integer is ll to it, and ll
// on a float L, as glibc reads them.
inline const char* length_spelling(const conv_spec& directive, arg_type type) noexcept {
    static constexpr const char* lengths[] = {"", "hh", "h", "l", "ll", "j", "z", "t", "L"};
    if (type == arg_ldouble) {
        return "L";
    }
    return directive.length == len_big_l ? "ll" : lengths[directive.length];
}

// Rebuilds one conversion without its position; a '*' stays one (some C libraries read "%*p"
// unlike "%37p"), and is passed the value the caller passed, which says '-' where it is
// negative: a '-' it gave is not written again (glibc pads "%0*hf" of -9 unlike "%-0*hf").
inline std::size_t rebuild_spec(const conv_spec& directive, arg_type type,
                                char (&text)[48]) noexcept {
    std::size_t size = 0;
    text[size++] = '%';
    const char flag_chars[] = {'-', '+', ' ', '#', '0', '\'', 'I'};
    const unsigned flags = directive.left_by_star && directive.width_star
                               ? directive.flags & ~flag_minus
                               : directive.flags;
    for (unsigned i = 0; i < sizeof flag_chars; ++i) {
        if ((flags & (1u << i)) != 0) {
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
    for (const char* l = length_spelling(directive, type); *l != '\0'; ++l) {
        text[size++] = *l;
    }
    text[size++] = directive.conv;
    text[size] = '\0';
    return size;
}

HLOG_BUILT_FORMAT_BEGIN
// snprintf of one rebuilt conversion, its stars' values first, then the argument as the type
// passes it (none passes a 0, which the C library ignores).
template <std::size_t N, class... Stars>
inline int c_printf_with(char (&buffer)[N], const char* directive, arg_type type,
                         const arg_value& value, Stars... stars) {
    return visit_type(type, [&](auto tag) {
        using passed = typename decltype(tag)::passed;
        return std::snprintf(buffer, N, directive, stars..., load<passed>(value));
    });
}
template <std::size_t N>
inline int c_printf(char (&buffer)[N], const char* text, const conv_spec& directive, arg_type type,
                    const arg_value& value) {
    if (directive.width_star && directive.prec_star) {
        return c_printf_with(buffer, text, type, value, directive.star_width, directive.star_prec);
    }
    if (directive.width_star) {
        return c_printf_with(buffer, text, type, value, directive.star_width);
    }
    if (directive.prec_star) {
        return c_printf_with(buffer, text, type, value, directive.star_prec);
    }
    return c_printf_with(buffer, text, type, value);
}
HLOG_BUILT_FORMAT_END

// How many digits after the point (or, for %e and %g, significant ones) the C library can
// write that are not zeros, for this finite value: a binary fraction of k bits has k decimal
// places, and an integer of e bits about e * 0.302 digits. Past them a precision adds zeros.
template <class Float>
inline int digits_that_count(Float a, int mantissa_bits) noexcept {
    int exponent = 0;
#if defined(__GNUC__) || defined(__clang__)
    (void)__builtin_frexpl(static_cast<long double>(a), &exponent);
#else
    // No frexp without <cmath>: the magnitude halved or doubled into [0.5, 1), a finite one.
    long double m = a < 0 ? -static_cast<long double>(a) : static_cast<long double>(a);
    while (m >= 1) {
        m /= 2;
        ++exponent;
    }
    while (m != 0 && m < 0.5L) {
        m *= 2;
        --exponent;
    }
#endif
    const int whole = exponent > 0 ? exponent * 31 / 100 + 2 : 1;
    const int fraction = mantissa_bits - exponent > 0 ? mantissa_bits - exponent : 0;
    return whole + fraction;
}

// Where a width or precision makes the C library's conversion longer than a buffer, the width
// and the precision's zeros past every digit that counts are left out of what it writes and put
// down here: zeros after the sign (and 0x), or at the end of the digits, and the padding, as
// printf puts them. What is left fits: at most 16,446 places of a long double, and its 4,933
// digits grouped.
HLOG_NOINLINE inline void c_printf_long(sink& out, const conv_spec& directive, arg_type type,
                                        const arg_value& value, int caller_errno) {
    char buffer[20480];
    char text[48];
    errno = caller_errno;
    rebuild_spec(directive, type, text);
    int n = c_printf(buffer, text, directive, type, value);
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof buffer) {
        out.put(buffer, static_cast<std::size_t>(n));
        return;
    }
    if (n < 0) {
        return;
    }
    const conv_class kind = class_of(directive.conv);
    const bool floating = kind == class_float;
    const bool integer = kind == class_signed || kind == class_unsigned;
    const bool finite =
        !floating || (type == arg_ldouble ? value.ld - value.ld == 0 : is_finite(value.d));
    conv_spec inner = directive;
    inner.width = 0;
    inner.width_star = false;
    inner.prec_star = false;
    std::size_t extra_zeros = 0;
    if ((floating || integer) && finite && directive.prec > 0) {
        int counts = 64;  // an integer's digits, grouped
        if (floating) {
            const bool wide = type == arg_ldouble;
            const char conv = static_cast<char>(directive.conv | 0x20);
            if (conv == 'a') {
                counts = ((wide ? LDBL_MANT_DIG : DBL_MANT_DIG) + 3) / 4 + 1;
            } else {
                counts = wide ? digits_that_count(value.ld, LDBL_MANT_DIG)
                              : digits_that_count(value.d, DBL_MANT_DIG);
            }
            counts = counts < 1 ? 1 : counts;
            // %g without '#' drops the zeros it would write.
            if (conv == 'g' && (directive.flags & flag_hash) == 0 && directive.prec > counts) {
                inner.prec = counts;
            }
        }
        if (directive.prec > counts && inner.prec == directive.prec) {
            extra_zeros = static_cast<std::size_t>(directive.prec - counts);
            inner.prec = counts;
        }
    }
    errno = caller_errno;
    rebuild_spec(inner, type, text);
    n = c_printf(buffer, text, inner, type, value);
    if (n < 0) {
        return;
    }
    const std::size_t size = static_cast<std::size_t>(n) < sizeof buffer
                                 ? static_cast<std::size_t>(n)
                                 : sizeof buffer - 1;  // cannot be, but never past the buffer
    // The parts, as put_number lays a number out.
    number_text parts;
    std::size_t at = 0;
    if ((floating || integer) && at < size &&
        (buffer[0] == '-' || buffer[0] == '+' || buffer[0] == ' ')) {
        ++at;
    }
    if ((floating || integer) && at + 1 < size && buffer[at] == '0' &&
        (buffer[at + 1] == 'x' || buffer[at + 1] == 'X')) {
        at += 2;
    }
    parts.prefix = buffer;
    parts.prefix_size = at;
    std::size_t tail = size;
    if (floating && finite) {
        const char conv = static_cast<char>(directive.conv | 0x20);
        const char mark = conv == 'a' ? 'p' : 'e';
        for (std::size_t i = size; i > at; --i) {
            if ((buffer[i - 1] | 0x20) == mark) {
                tail = i - 1;
                break;
            }
        }
        parts.trailing_zeros = extra_zeros;
    } else {
        parts.zeros = extra_zeros;
    }
    parts.body = buffer + at;
    parts.body_size = tail - at;
    parts.tail = buffer + tail;
    parts.tail_size = size - tail;
    const bool zero_pad = (directive.flags & flag_zero) != 0 && (floating || integer) && finite &&
                          !(integer && directive.prec >= 0);
    put_number(out, directive, parts, zero_pad);
}

// One conversion by the C library, with errno the caller's (for %m), and errno left as it was.
inline void c_library(sink& out, const conv_spec& directive, arg_type type, const arg_value& value,
                      int caller_errno) {
    char text[48];
    rebuild_spec(directive, type, text);
    char buffer[512];
    const int saved = errno;
    errno = caller_errno;
    const int n = c_printf(buffer, text, directive, type, value);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buffer) {
        out.put(buffer, static_cast<std::size_t>(n));
    } else if (n > 0) {
        c_printf_long(out, directive, type, value, caller_errno);
    }
    errno = saved;
}

// The rest of a message whose conversions this C library reads in a way of its own (Windows'
// printf knows no positions), all at once: its arguments cannot be told from the format's, so
// none is escaped, and past 16 KiB it is cut.
HLOG_NOINLINE inline void c_library_rest(sink& out, const char* fmt, std::va_list* ap,
                                         int caller_errno) {
    char buffer[16384];
    const int saved = errno;
    errno = caller_errno;
    HLOG_BUILT_FORMAT_BEGIN
    const int n = std::vsnprintf(buffer, sizeof buffer, fmt, *ap);
    HLOG_BUILT_FORMAT_END
    errno = saved;
    if (n > 0) {
        out.put(buffer, static_cast<std::size_t>(n) < sizeof buffer ? static_cast<std::size_t>(n)
                                                                    : sizeof buffer - 1);
    }
}

}  // namespace formatting
}  // namespace hlog_detail
