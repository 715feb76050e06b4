#pragma once

// Float conversions as free functions: %f %F %e %E %g %G of a double, exactly and rounded as
// printf rounds them (to nearest, the point a '.'; the C library writes the others). %.Nf up to
// nine places takes an exact integer path; the rest std::to_chars. Internal to hlog; include
// hlog.hpp.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hlog_format_digits.hpp"
#include "hlog_format_sink.hpp"
#include "hlog_format_spec.hpp"
#include "hlog_platform_printf.hpp"

namespace hlog_detail {
namespace formatting {

// The sign bit of a, without <cmath>.
inline bool sign_bit(double a) noexcept {
    std::uint64_t bits;
    std::memcpy(&bits, &a, sizeof bits);
    return (bits >> 63) != 0;
}

inline bool is_finite(double a) noexcept {
    return a - a == 0;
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
// False for any other a, which fixed_split below takes with wider arithmetic.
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

// A non-negative a at prec places (at most 9), exactly and rounded half to even, as its whole
// part and its fraction's digits: a is m * 2^e, so scaled by 10^prec it is an integer shifted
// right by -e. False when a is 2^64 / 10^prec or more.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): value, then its precision
inline bool fixed_split(double a, int prec, std::uint64_t& whole,
                        std::uint64_t& fraction) noexcept {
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
    if (e >= 0) {
        if (e > 11) {
            return false;
        }
        whole = m << e;
        fraction = 0;
        return true;
    }
    const hlog_uint128 scaled = static_cast<hlog_uint128>(m) * powers_of_ten[prec];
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
    return true;
}

// %.Nf for N <= 9 of a non-negative a below 2^64 / 10^N, its digits ending at `end`; false
// when out of range.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): value, then its precision
inline bool fixed_small(double a, int prec, char* end, char*& first) noexcept {
    std::uint64_t whole;
    std::uint64_t fraction;
    if (!fixed_split(a, prec, whole, fraction)) {
        return false;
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

// %.Nf (N at most 9) of a finite value with at most the flag '-' or '0', into room for 32
// bytes past its width; nullptr for a value too large for fixed_small. The common value
// goes straight into the room, any other through fixed_small's digits. Out of line, so that
// the fast loop stays small.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a conversion's parts, in its order
HLOG_NOINLINE inline char* write_fixed(char* o, double value, int prec, unsigned flags,
                                       std::size_t width) noexcept {
    const bool negative = sign_bit(value);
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

// %g and %G of a finite magnitude: its digits in buffer[0, size), with the point if any, then
// `zeros` zeros and the exponent (none in %f's style). P significant digits; the style is %e's
// when the exponent X of the value rounded to P digits is below -4 or at least P, else %f's with
// P - 1 - X digits after the point. `carried` says that rounding to P digits carried into a new
// digit (9.9999 to 10.000); it is asked only where something depends on it.
struct general_text {
    std::size_t size;
    std::size_t zeros;
    char exponent[8];
    std::size_t exponent_size;
    bool carried;
};

inline general_text general_digits(const conv_spec& directive, double magnitude, char* buffer) {
    const bool hash = (directive.flags & flag_hash) != 0;
    const int p = directive.prec < 0 ? 6 : directive.prec == 0 ? 1 : directive.prec;
    const int sci_digits = p - 1 < max_scientific_digits ? p - 1 : max_scientific_digits;
    const scientific_text t = scientific(magnitude, sci_digits, buffer);
    const int x = magnitude == 0 ? 0 : t.exp;
    general_text g{};
    // Other C libraries than glibc write a carried value in a way of their own, and glibc's
    // '#' does so where X is P.
    if ((!HLOG_PRINTF_GLIBC || (hash && x == p)) && t.mantissa[0] == '1' && magnitude != 0) {
        bool ones = true;
        for (std::size_t i = 2; i < t.mantissa_size; ++i) {
            ones = ones && t.mantissa[i] == '0';
        }
        if (ones) {
            g.carried = below_power_of_ten(magnitude, x, buffer);
            (void)scientific(magnitude, sci_digits, buffer);  // the digits back
        }
    }
    if (x < -4 || x >= p) {
        std::memcpy(g.exponent, t.exponent, t.exponent_size);
        if (directive.conv == 'G') {
            g.exponent[0] = 'E';
        }
        g.exponent_size = t.exponent_size;
        g.size = t.mantissa_size;
        g.zeros = static_cast<std::size_t>(p - 1 - sci_digits);
        // P nines that round up to 10^P under '#': glibc picks the style before rounding, so
        // writes them as %f would, then moves to %e with the fraction's zeros dropped.
        if (HLOG_PRINTF_GLIBC && hash && x == p && g.carried) {
            buffer[0] = '1';
            g.size = 1;
            g.zeros = 0;
        }
    } else {
        const int wanted = p - 1 - x;
        const int digits = wanted < max_fixed_digits ? wanted : max_fixed_digits;
        const std::to_chars_result r = std::to_chars(buffer, buffer + float_buffer_size - 1,
                                                     magnitude, std::chars_format::fixed, digits);
        g.size = static_cast<std::size_t>(r.ptr - buffer);
        g.zeros = static_cast<std::size_t>(wanted - digits);
    }
    if (hash) {
        if (std::memchr(buffer, '.', g.size) == nullptr) {
            buffer[g.size++] = '.';
        }
    } else {
        g.zeros = 0;
        if (std::memchr(buffer, '.', g.size) != nullptr) {
            while (buffer[g.size - 1] == '0') {
                --g.size;
            }
            if (buffer[g.size - 1] == '.') {
                --g.size;
            }
        }
    }
    return g;
}
#endif

// inf and nan as glibc spells them, with the sign the flags ask for.
inline void put_not_finite(sink& out, const conv_spec& directive, double a) {
    const bool upper = directive.conv == 'F' || directive.conv == 'E' || directive.conv == 'G';
    char text[5];
    std::size_t size = 0;
    const char* sign = sign_of(directive, sign_bit(a));
    if (*sign != '\0') {
        text[size++] = *sign;
    }
    const char* word = a != a ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
    std::memcpy(text + size, word, 3);
    number_text number;
    number.body = text;
    number.body_size = size + 3;
    put_number(out, directive, number, false);
}

// %f %F %e %E %g %G of a double that the C library need not write (see c_library_writes).
inline void put_double(sink& out, const conv_spec& directive, double a) {
    if (!is_finite(a)) {
        put_not_finite(out, directive, a);
        return;
    }
    // Read on the paths the platform's floats allow; cppcheck sees the others.
    // cppcheck-suppress unreadVariable
    const int prec = directive.prec < 0 ? 6 : directive.prec;
    // cppcheck-suppress unreadVariable
    const bool hash = (directive.flags & flag_hash) != 0;
    // cppcheck-suppress unreadVariable
    const double magnitude = sign_bit(a) ? -a : a;
    // cppcheck-suppress unreadVariable
    const bool zero_pad = (directive.flags & flag_zero) != 0;
    number_text text;
    text.prefix = sign_of(directive, sign_bit(a));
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
            put_number(out, directive, text, zero_pad);
            return;
        }
    }
#endif
#if HLOG_FLOAT_TO_CHARS
    char buffer[float_buffer_size];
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
        put_number(out, directive, text, zero_pad);
        return;
    }
    if (directive.conv == 'e' || directive.conv == 'E') {
        const int digits = prec < max_scientific_digits ? prec : max_scientific_digits;
        const scientific_text t = scientific(magnitude, digits, buffer);
        char exponent[8];
        std::memcpy(exponent, t.exponent, t.exponent_size);
        if (directive.conv == 'E') {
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
        put_number(out, directive, text, zero_pad);
        return;
    }
    const general_text g = general_digits(directive, magnitude, buffer);
    text.body = buffer;
    text.body_size = g.size;
    text.trailing_zeros = g.zeros;
    text.tail = g.exponent;
    text.tail_size = g.exponent_size;
    put_number(out, directive, text, zero_pad);
#endif
}

}  // namespace formatting
}  // namespace hlog_detail
