#pragma once

// The printf grammar, written once: a directive's flags, width, precision, length and
// conversion; the one table from length and conversion to the argument's type; the one parser
// of a directive, with a fast path for the directives log lines are made of; and the one
// place an argument is taken from the va_list. Internal to hlog; include hlog.hpp.

#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <type_traits>

#include "hlog_platform_printf.hpp"

namespace hlog_detail {
namespace formatting {

enum flag : unsigned {
    flag_minus = 1,
    flag_plus = 2,
    flag_space = 4,
    flag_hash = 8,
    flag_zero = 16,
    flag_quote = 32,
    flag_i18n = 64,
};

// As written: q is read as ll and Z as z; what L and ll mean depends on the conversion, and the
// table below says it.
enum length_modifier : unsigned char {
    len_none,
    len_hh,
    len_h,
    len_l,
    len_ll,
    len_j,
    len_z,
    len_t,
    len_big_l,
    length_count,
};

// What a conversion does with its argument, as far as the argument's type goes.
enum conv_class : unsigned char {
    class_none,  // %% %m, and conversions printf does not know: no argument
    class_signed,
    class_unsigned,
    class_char,
    class_wide_char,
    class_string,
    class_wide_string,
    class_pointer,
    class_count,
    class_float,
    class_count_of_classes,
};

constexpr conv_class class_of(char conv) noexcept {
    switch (conv) {
    case 'd':
    case 'i':
        return class_signed;
    case 'u':
    case 'o':
    case 'x':
    case 'X':
        return class_unsigned;
    case 'b':
    case 'B':
        return HLOG_PRINTF_BINARY ? class_unsigned : class_none;
    case 'c':
        return class_char;
    case 'C':
        return class_wide_char;
    case 's':
        return class_string;
    case 'S':
        return class_wide_string;
    case 'p':
        return class_pointer;
    case 'n':
        return class_count;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
        return class_float;
    default:
        return class_none;
    }
}

// The type of a conversion's argument: how it is taken from the va_list and how it is read.
enum arg_type : unsigned char {
    arg_none,
    // Signed integers, as %d reads them at each length, then unsigned ones, as %u does.
    arg_schar,
    arg_short,
    arg_int,
    arg_long,
    arg_llong,
    arg_intmax,
    arg_ssize,
    arg_ptrdiff,
    arg_uchar,
    arg_ushort,
    arg_uint,
    arg_ulong,
    arg_ullong,
    arg_uintmax,
    arg_size,
    arg_uptrdiff,
    arg_char,  // %c: an int, of which the byte is written
    arg_wint,
    arg_double,
    arg_ldouble,
    arg_text,
    arg_wide_text,
    arg_pointer,
    arg_count,  // %n's pointer, taken and never written through
};

// The grammar's one table: the argument's type for each conversion and length, as glibc reads
// them (L on an integer is ll; ll on a float is L; every length but hh and h makes %s and %c
// wide).
// clang-format off
inline constexpr arg_type argument_types[class_count_of_classes][length_count] = {
//   none              hh               h                l              ll               j                 z               t                  L
    {arg_none,         arg_none,        arg_none,        arg_none,      arg_none,        arg_none,         arg_none,       arg_none,          arg_none},
    {arg_int,          arg_schar,       arg_short,       arg_long,      arg_llong,       arg_intmax,       arg_ssize,      arg_ptrdiff,       arg_llong},
    {arg_uint,         arg_uchar,       arg_ushort,      arg_ulong,     arg_ullong,      arg_uintmax,      arg_size,       arg_uptrdiff,      arg_ullong},
    {arg_char,         arg_char,        arg_char,        arg_wint,      arg_wint,        arg_wint,         arg_wint,       arg_wint,          arg_wint},
    {arg_wint,         arg_wint,        arg_wint,        arg_wint,      arg_wint,        arg_wint,         arg_wint,       arg_wint,          arg_wint},
    {arg_text,         arg_text,        arg_text,        arg_wide_text, arg_wide_text,   arg_wide_text,    arg_wide_text,  arg_wide_text,     arg_wide_text},
    {arg_wide_text,    arg_wide_text,   arg_wide_text,   arg_wide_text, arg_wide_text,   arg_wide_text,    arg_wide_text,  arg_wide_text,     arg_wide_text},
    {arg_pointer,      arg_pointer,     arg_pointer,     arg_pointer,   arg_pointer,     arg_pointer,      arg_pointer,    arg_pointer,       arg_pointer},
    {arg_count,        arg_count,       arg_count,       arg_count,     arg_count,       arg_count,        arg_count,      arg_count,         arg_count},
    {arg_double,       arg_double,      arg_double,      arg_double,    arg_ldouble,     arg_double,       arg_double,     arg_double,        arg_ldouble},
};
// clang-format on

// The conversions the fast loop writes itself, when their directive is a common one.
constexpr bool fast_conversion(char conv) noexcept {
    return conv == 'd' || conv == 'i' || conv == 'u' || conv == 'x' || conv == 'X' || conv == 's' ||
           conv == 'f' || conv == 'F';
}

// The same table by the conversion's byte, one load: whole, and for the parser's fast path the
// rows of the fast loop's conversions alone.
struct types_by_byte {
    arg_type types[256][length_count];
};
constexpr types_by_byte make_types_by_byte(bool fast_only) noexcept {
    types_by_byte table{};
    for (unsigned c = 0; c < 256; ++c) {
        const auto conv = static_cast<char>(c);
        for (unsigned l = 0; l < length_count; ++l) {
            table.types[c][l] =
                fast_only && !fast_conversion(conv) ? arg_none : argument_types[class_of(conv)][l];
        }
    }
    return table;
}
inline constexpr types_by_byte argument_types_by_byte = make_types_by_byte(false);
inline constexpr types_by_byte fast_types_by_byte = make_types_by_byte(true);

constexpr bool is_integer(arg_type type) noexcept {
    return type >= arg_schar && type <= arg_uptrdiff;
}
constexpr bool is_signed(arg_type type) noexcept {
    return type >= arg_schar && type <= arg_ptrdiff;
}

// wint_t narrower than int (Windows) is passed as int.
using wint_arg = std::conditional_t<(sizeof(std::wint_t) < sizeof(int)), int, std::wint_t>;

// Each type's C types: `passed`, what va_arg takes (the type after the default promotions), and
// `read`, what the conversion reads of it.
template <class Passed, class Read = Passed>
struct arg_of {
    using passed = Passed;
    using read = Read;
};
template <arg_type>
struct arg_traits;
// clang-format off
template <> struct arg_traits<arg_none> : arg_of<int> {};
template <> struct arg_traits<arg_schar> : arg_of<int, signed char> {};
template <> struct arg_traits<arg_short> : arg_of<int, short> {};
template <> struct arg_traits<arg_int> : arg_of<int> {};
template <> struct arg_traits<arg_long> : arg_of<long> {};
template <> struct arg_traits<arg_llong> : arg_of<long long> {};
template <> struct arg_traits<arg_intmax> : arg_of<std::intmax_t> {};
template <> struct arg_traits<arg_ssize> : arg_of<std::make_signed_t<std::size_t>> {};
template <> struct arg_traits<arg_ptrdiff> : arg_of<std::ptrdiff_t> {};
template <> struct arg_traits<arg_uchar> : arg_of<unsigned, unsigned char> {};
template <> struct arg_traits<arg_ushort> : arg_of<unsigned, unsigned short> {};
template <> struct arg_traits<arg_uint> : arg_of<unsigned> {};
template <> struct arg_traits<arg_ulong> : arg_of<unsigned long> {};
template <> struct arg_traits<arg_ullong> : arg_of<unsigned long long> {};
template <> struct arg_traits<arg_uintmax> : arg_of<std::uintmax_t> {};
template <> struct arg_traits<arg_size> : arg_of<std::size_t> {};
template <> struct arg_traits<arg_uptrdiff> : arg_of<std::make_unsigned_t<std::ptrdiff_t>> {};
template <> struct arg_traits<arg_char> : arg_of<int> {};
template <> struct arg_traits<arg_wint> : arg_of<wint_arg, std::wint_t> {};
template <> struct arg_traits<arg_double> : arg_of<double> {};
template <> struct arg_traits<arg_ldouble> : arg_of<long double> {};
template <> struct arg_traits<arg_text> : arg_of<const void*> {};
template <> struct arg_traits<arg_wide_text> : arg_of<const void*> {};
template <> struct arg_traits<arg_pointer> : arg_of<const void*> {};
template <> struct arg_traits<arg_count> : arg_of<const void*> {};
// clang-format on

template <arg_type T>
struct arg_tag : arg_traits<T> {
    static constexpr arg_type type = T;
};

// f(arg_tag<type>{}): the one switch over the types, which every use of a type goes through.
template <class F>
HLOG_ALWAYS_INLINE inline decltype(auto) visit_type(arg_type type, F&& f) {
    // clang-format off
    switch (type) {
    case arg_none: break;
    case arg_schar: return f(arg_tag<arg_schar>{});
    case arg_short: return f(arg_tag<arg_short>{});
    case arg_int: return f(arg_tag<arg_int>{});
    case arg_long: return f(arg_tag<arg_long>{});
    case arg_llong: return f(arg_tag<arg_llong>{});
    case arg_intmax: return f(arg_tag<arg_intmax>{});
    case arg_ssize: return f(arg_tag<arg_ssize>{});
    case arg_ptrdiff: return f(arg_tag<arg_ptrdiff>{});
    case arg_uchar: return f(arg_tag<arg_uchar>{});
    case arg_ushort: return f(arg_tag<arg_ushort>{});
    case arg_uint: return f(arg_tag<arg_uint>{});
    case arg_ulong: return f(arg_tag<arg_ulong>{});
    case arg_ullong: return f(arg_tag<arg_ullong>{});
    case arg_uintmax: return f(arg_tag<arg_uintmax>{});
    case arg_size: return f(arg_tag<arg_size>{});
    case arg_uptrdiff: return f(arg_tag<arg_uptrdiff>{});
    case arg_char: return f(arg_tag<arg_char>{});
    case arg_wint: return f(arg_tag<arg_wint>{});
    case arg_double: return f(arg_tag<arg_double>{});
    case arg_ldouble: return f(arg_tag<arg_ldouble>{});
    case arg_text: return f(arg_tag<arg_text>{});
    case arg_wide_text: return f(arg_tag<arg_wide_text>{});
    case arg_pointer: return f(arg_tag<arg_pointer>{});
    case arg_count: return f(arg_tag<arg_count>{});
    }
    // clang-format on
    return f(arg_tag<arg_none>{});
}

// An argument as taken: an integer as its bits (a signed one sign-extended), or the float or
// pointer it is. It is held as passed, not yet cut to the conversion's length: a positional
// argument may be read by conversions of more than one length.
union arg_value {
    unsigned long long bits;
    double d;
    long double ld;
    const void* p;
};

template <class T>
inline void store(arg_value& v, T x) noexcept {
    if constexpr (std::is_integral_v<T>) {
        v.bits = static_cast<unsigned long long>(x);
    } else if constexpr (std::is_same_v<T, double>) {
        v.d = x;
    } else if constexpr (std::is_same_v<T, long double>) {
        v.ld = x;
    } else {
        v.p = x;
    }
}
template <class T>
inline T load(const arg_value& v) noexcept {
    if constexpr (std::is_integral_v<T>) {
        return static_cast<T>(v.bits);
    } else if constexpr (std::is_same_v<T, double>) {
        return v.d;
    } else if constexpr (std::is_same_v<T, long double>) {
        return v.ld;
    } else {
        return static_cast<T>(v.p);
    }
}

// The next argument, of a type known where it is taken, as the conversion reads it.
template <arg_type T>
HLOG_ALWAYS_INLINE inline typename arg_traits<T>::read take(std::va_list* ap) {
    return static_cast<typename arg_traits<T>::read>(va_arg(*ap, typename arg_traits<T>::passed));
}

// The next argument, of `type` (none takes nothing). Out through a reference: a union holding
// a long double, passed by value, draws a note on GCC's changed ABI for it.
inline void fetch(arg_type type, std::va_list* ap, arg_value& v) {
    v.bits = 0;
    visit_type(type, [&](auto tag) {
        using traits = decltype(tag);
        if constexpr (traits::type != arg_none) {
            store(v, va_arg(*ap, typename traits::passed));
        }
    });
}

// The next argument, of an integer `type`, as it reads it: cut to its length, a signed one
// sign-extended (0, and nothing taken, for a type that is not an integer).
HLOG_ALWAYS_INLINE inline unsigned long long take_integer(arg_type type, std::va_list* ap) {
    // The commonest two without the switch.
    if (type == arg_int) {
        return static_cast<unsigned long long>(take<arg_int>(ap));
    }
    if (type == arg_uint) {
        return take<arg_uint>(ap);
    }
    return visit_type(type, [&](auto tag) {
        constexpr arg_type taken = decltype(tag)::type;
        if constexpr (is_integer(taken)) {
            return static_cast<unsigned long long>(take<taken>(ap));
        } else {
            return 0ULL;
        }
    });
}

// An integer argument as `type` reads it: cut to its length, a signed one sign-extended.
inline unsigned long long integer_bits(arg_type type, const arg_value& v) noexcept {
    return visit_type(type, [&](auto tag) {
        using traits = decltype(tag);
        using read = typename traits::read;
        if constexpr (std::is_integral_v<read>) {
            return static_cast<unsigned long long>(load<read>(v));
        } else {
            return v.bits;
        }
    });
}

// One directive as parsed. Argument references: -1 none, 0 the next one, N the N-th.
struct conv_spec {
    unsigned flags = 0;
    int width = 0;
    int prec = -1;
    int width_arg = -1;
    int prec_arg = -1;
    // A width or precision given by '*', as the caller passed it, for the C library.
    bool width_star = false;
    bool prec_star = false;
    bool left_by_star = false;  // the '-' came from a negative '*' width, not the format
    int star_width = 0;
    int star_prec = 0;
    int value_arg = 0;
    unsigned char length = len_none;
    char conv = 0;
};

inline arg_type type_of(const conv_spec& directive) noexcept {
    return argument_types_by_byte
        .types[static_cast<unsigned char>(directive.conv)][directive.length];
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

// A position "N$" at p, or 0 (p is left where it was). As glibc reads it: its digits may start
// with zeros, and a position of 0, or one that does not fit an int, is none.
inline int read_position(const char*& p) noexcept {
    const char* q = p;
    int n = 0;
    if (*q < '0' || *q > '9' || !read_number(q, n) || *q != '$' || n == 0) {
        return 0;
    }
    p = q + 1;
    return n;
}

// The parser's fast path: a directive of at most one flag, '-' or '0', a width and a precision
// of at most two digits, a length of hh, h, l, ll or z, and a conversion that takes an argument
// (with fast_types_by_byte for `table`, one of the fast loop's). Reads it from p (past the '%')
// into a fresh `directive`, moves p past it and returns its argument's type; arg_none for any
// other directive, which parse_full reads whole. What it reads, it reads as parse_full would.
HLOG_ALWAYS_INLINE inline arg_type parse_common(
    const char*& p, conv_spec& directive,
    const types_by_byte& table = argument_types_by_byte) noexcept {
    const char* q = p;
    if (*q == '-') {
        directive.flags = flag_minus;
        ++q;
    } else if (*q == '0') {
        directive.flags = flag_zero;
        ++q;
    }
    if (*q >= '1' && *q <= '9') {
        directive.width = *q++ - '0';
        if (*q >= '0' && *q <= '9') {
            directive.width = directive.width * 10 + (*q++ - '0');
        }
    }
    if (*q == '.') {
        ++q;
        directive.prec = 0;
        if (*q >= '0' && *q <= '9') {
            directive.prec = *q++ - '0';
            if (*q >= '0' && *q <= '9') {
                directive.prec = directive.prec * 10 + (*q++ - '0');
            }
        }
    }
    if (*q == 'l') {
        ++q;
        directive.length = len_l;
        if (*q == 'l') {
            ++q;
            directive.length = len_ll;
        }
    } else if (*q == 'h') {
        ++q;
        directive.length = len_h;
        if (*q == 'h') {
            ++q;
            directive.length = len_hh;
        }
    } else if (*q == 'z') {
        ++q;
        directive.length = len_z;
    }
    // No letter that takes an argument is a flag, a digit or a length.
    const arg_type type = table.types[static_cast<unsigned char>(*q)][directive.length];
    if (type != arg_none) {
        directive.conv = *q;
        p = q + 1;
    }
    return type;
}

// Every directive, whole, read as glibc reads it.
inline bool parse_full(const char*& p, conv_spec& directive) noexcept {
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
        ++p;
        directive.length = len_ll;
        break;
    case 'L':
        ++p;
        directive.length = len_big_l;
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
    return true;
}

// Parses the directive after its '%' (p points past it) into a fresh `directive`. False when
// the format ends inside it or a number overflows: printf fails there, and so the message ends
// there.
inline bool parse_spec(const char*& p, conv_spec& directive) noexcept {
    return parse_common(p, directive) != arg_none || parse_full(p, directive = conv_spec{});
}

// A negative * width means left-justified; a negative * precision means none. False for
// INT_MIN, a width over INT_MAX, where printf fails, and so the message ends there.
inline bool apply_star_width(conv_spec& directive, int width) noexcept {
    if (width == INT_MIN) {
        return false;
    }
    directive.width_star = true;
    directive.star_width = width;
    if (width < 0) {
        directive.left_by_star = (directive.flags & flag_minus) == 0;
        directive.flags |= flag_minus;
        directive.width = -width;
    } else {
        directive.width = width;
    }
    return true;
}
inline void apply_star_prec(conv_spec& directive, int prec) noexcept {
    directive.prec_star = true;
    directive.prec = prec < 0 ? -1 : prec;
    directive.star_prec = prec;
}

}  // namespace formatting
}  // namespace hlog_detail
