#pragma once

// What goes to the C library: the one predicate that says which conversions hlog leaves to it
// (c_library_writes), and the hand-off itself, one conversion at a time so that an argument's
// bytes can still be told from the format's. Internal to hlog; include hlog.hpp.
//
// Left to it: %a %A, long double, the ' and I flags, %m, floats when the decimal point is not
// '.' or the rounding mode is not to nearest, and whatever this platform's printf spells in a
// way of its own (see hlog_platform_printf.hpp).

#include <cerrno>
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
// NOLINTNEXTLINE(readability-function-cognitive-complexity): one rule a line, each said
inline bool c_library_writes(const conv_spec& directive, arg_type type, const arg_value& value,
                             signed char& floats_known) {
    const unsigned flags = directive.flags;
    const bool integer = is_integer(type);
    const bool floating = type == arg_double || type == arg_ldouble;
    if (directive.conv == 'a' || directive.conv == 'A' || directive.conv == 'm' ||
        type == arg_ldouble || ((integer || floating) && (flags & (flag_quote | flag_i18n)) != 0)) {
        return true;
    }
#if !HLOG_PRINTF_GLIBC
    // MinGW's printf drops the width of a conversion flagged both - and 0 (of a %g flagged -
    // alone, at times), and the digit %#.0o owes a zero; the standard leaves + and space to
    // signed conversions, and MinGW writes them on unsigned ones too; and the spellings of %p,
    // of a null %s, inf and nan are each C library's own. Where that is not known, these are
    // the C library's. (Not %n, whose count is hlog's: Windows' printf refuses it.)
    const bool general = directive.conv == 'g' || directive.conv == 'G';
    const bool count = class_of(directive.conv) == class_count;
    if ((!count && (flags & flag_minus) != 0 && ((flags & flag_zero) != 0 || general)) ||
        (directive.conv == 'o' && (flags & flag_hash) != 0 && directive.prec == 0) ||
        (integer && !is_signed(type) && (flags & (flag_plus | flag_space)) != 0) ||
        type == arg_pointer ||
        ((type == arg_text || type == arg_wide_text) && value.p == nullptr) ||
        (floating && !is_finite(value.d))) {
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
// unlike "%37p"), and is passed the value the caller passed.
inline std::size_t rebuild_spec(const conv_spec& directive, arg_type type,
                                char (&text)[48]) noexcept {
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

// A conversion longer than the first buffer is made again in a larger one, on the stack only on
// this path; past 16 KiB (a width or precision in the thousands on %a, %Lf...) it is cut there.
HLOG_NOINLINE inline std::size_t c_printf_long(sink& out, const char* text,
                                               const conv_spec& directive, arg_type type,
                                               const arg_value& value) {
    char buffer[16384];
    const int n = c_printf(buffer, text, directive, type, value);
    if (n <= 0) {
        return 0;
    }
    const std::size_t size = static_cast<std::size_t>(n) < sizeof buffer
                                 ? static_cast<std::size_t>(n)
                                 : sizeof buffer - 1;
    out.put(buffer, size);
    return size;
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
        errno = caller_errno;
        (void)c_printf_long(out, text, directive, type, value);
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
