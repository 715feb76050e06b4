/*
 * Builds printf formats with matching arguments, runs each through both formatters and describes
 * any difference in text, length or errno. A random_conversions object turns bits from its Source
 * into a format, chooses arguments whose C++ types fit it, and hands both to
 * format_comparer::same. There the argument list is copied, because each formatter consumes the
 * one it reads: vformat_libc yields the expected text and vformat_hlog the tested one, collected
 * through a small buffer that drains into a string. A false result travels back up through next()
 * with the failure message filled in. The format and the argument types must be chosen together,
 * since a mismatch is undefined behaviour in a variadic call.
 */
#pragma once

// hlog's formatter side by side with the C library's vsnprintf: each formats the same format
// and arguments, and the two results are compared. The random conversions come from a source of
// bits, a seeded engine in the test suite and the fuzzer's input in the fuzz target.

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <limits>
#include <string>

#include "hlog_format.hpp"

// The text that came out, with the length the formatter reported for it. They are kept apart so
// that a formatter that writes the right bytes but returns the wrong count still fails the
// comparison.
struct formatted_text {
    std::string text;
    std::size_t count;
};

// Empties the buffer when the formatter has filled it. The context pointer must be the std::string
// that collects the result. Moving next back to begin is what makes the room usable again; without
// it the same bytes would be appended twice.
inline void drain_into_string(hlog_detail::format_out& out) {
    static_cast<std::string*>(out.context)->append(out.begin, out.next);
    out.next = out.begin;
}

// fmt and ap through hlog's formatter, into a room of `room` bytes (at most 256) that drains
// into a string, so that a conversion often spans a drain.
inline formatted_text vformat_hlog(bool escape, int caller_errno, std::size_t room, const char* fmt,
                                   std::va_list ap) {
    char buffer[256];
    formatted_text result;
    // The cap keeps the end of the room inside buffer whatever the caller passes. The context
    // points at result.text, so result has to outlive the formatting call.
    hlog_detail::format_out out{buffer, buffer, buffer + (room < 256 ? room : 256),
                                drain_into_string, &result.text};
    result.count = hlog_detail::format_message(out, fmt, ap, caller_errno, escape);
    // Picks up what was written since the last drain. A message shorter than the room may never
    // have drained at all, and would be missing entirely without this line.
    result.text.append(out.begin, out.next);
    return result;
}

inline formatted_text format_hlog(bool escape, const char* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    // Uses the errno that is current on entry, and a room of 61 bytes, so a message longer than
    // that cannot fit in the buffer in one piece.
    formatted_text result = vformat_hlog(escape, errno, 61, fmt, ap);
    va_end(ap);
    return result;
}

// vsnprintf's whole output, NUL bytes included, and its return value in `result`.
inline std::string vformat_libc(int& result, const char* fmt, std::va_list ap) {
    char buffer[2048];
    std::va_list again;
    // The copy must be taken before the first vsnprintf call, which leaves ap indeterminate; the
    // second pass below can then read the arguments from the start.
    va_copy(again, ap);
    result = std::vsnprintf(buffer, sizeof buffer, fmt, ap);
    std::string text;
    if (result >= 0 && static_cast<std::size_t>(result) < sizeof buffer) {
        // Assigning by length instead of as a C string keeps a NUL byte that %c wrote in the
        // middle of the text.
        text.assign(buffer, static_cast<std::size_t>(result));
    } else if (result >= 0) {
        // The text did not fit, and result is the length it needs without the terminator. For a
        // result of 2048 the buffer is one byte too small, so the string grows to 2049 for the
        // second pass and is then cut back to 2048, dropping the NUL.
        text.resize(static_cast<std::size_t>(result) + 1);
        (void)std::vsnprintf(&text[0], text.size(), fmt, again);
        text.resize(static_cast<std::size_t>(result));
    } else {
        text = buffer;  // what came out before the failure
    }
    va_end(again);
    return text;
}

inline std::string format_libc(int& result, const char* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    std::string text = vformat_libc(result, fmt, ap);
    va_end(ap);
    return text;
}

// One format and its arguments, through both, with the caller's errno `caller_errno`; the
// message on a difference goes into `failure`.
class format_comparer {
public:
    // Formats twice and returns true when the text, the count and the untouched errno all agree.
    // `args` is only a description of the arguments for the failure message; the real ones follow
    // fmt. With `escape` on, the two can agree only if the text holds nothing that escaping
    // changes, so callers turn it off for control characters.
    bool same(std::string& failure, bool escape, std::size_t room, const char* args,
              const char* fmt, ...) {
        std::va_list ap;
        va_start(ap, fmt);
        std::va_list again;
        va_copy(again, ap);
        const int saved = errno;
        // vsnprintf reads errno itself for %m, so it is set just for that call and then put back.
        // hlog's formatter receives the same number as a parameter instead, which lets the check
        // below tell whether formatting changed the real errno.
        errno = caller_errno;
        int result = 0;
        const std::string expected = vformat_libc(result, fmt, ap);
        errno = saved;
        const formatted_text got = vformat_hlog(escape, caller_errno, room, fmt, again);
        const bool errno_kept = errno == saved;
        va_end(again);
        va_end(ap);
        // A negative result means vsnprintf failed, and that counts as a difference whatever hlog
        // wrote. The generators therefore have to keep to arguments the C library can format.
        if (result >= 0 && got.text == expected && got.count == static_cast<std::size_t>(result) &&
            errno_kept) {
            return true;
        }
        failure = "format \"" + printable(fmt) + "\" with " + args + (escape ? " (escaping)" : "") +
                  ":\n  vsnprintf gave \"" + printable(expected) + "\" (" + std::to_string(result) +
                  ")\n  hlog gave      \"" + printable(got.text) + "\" (" +
                  std::to_string(got.count) + ")" + (errno_kept ? "" : ", and changed errno");
        return false;
    }

    // The errno value that both formatters see for %m. It stays in force for later comparisons
    // until it is set again, so the %m case puts it back to 0 afterwards.
    int caller_errno = 0;

private:
    // Makes a failure message readable and unambiguous: bytes outside 0x20 to 0x7e, quotes and
    // backslashes become \xNN. For example, a tab becomes \x09, and a backslash that was really in
    // the text shows as \x5c, so it cannot be mistaken for the start of an escape.
    static std::string printable(const std::string& text) {
        std::string out;
        for (const char c : text) {
            const unsigned char u = static_cast<unsigned char>(c);
            if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", u);
                out += hex;
            } else {
                out += c;
            }
        }
        return out;
    }
};

// What the C library here reads: glibc's lengths and %b (2.35 on), and positional arguments.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 35))
constexpr bool glibc_printf = true;
#else
constexpr bool glibc_printf = false;
#endif
#if defined(_WIN32)
constexpr bool positional_printf = false;
#else
constexpr bool positional_printf = true;
#endif

// Random conversions, each with its arguments, compared by a format_comparer. Source gives
// std::uint64_t bits().
template <class Source>
class random_conversions {
public:
    // Keeps a reference to the source, not a copy, so the source must outlive this object and its
    // state advances with each draw.
    explicit random_conversions(Source& source) : source_(source) {}

    // One random format of one conversion (or, now and then, of three) compared; false with
    // `failure` set on a difference.
    bool next(std::string& failure) {
        if (below(16) == 0) {
            return three_in_one(failure);
        }
        return one(failure);
    }

private:
    std::uint64_t bits() { return source_.bits(); }
    // A number from 0 to n - 1; n must not be 0. The remainder is taken on the full 64 bits before
    // narrowing, so the cast loses nothing.
    unsigned below(unsigned n) { return static_cast<unsigned>(bits() % n); }

    // Which of the width and the precision were written as '*'. Each star takes an int from the
    // argument list ahead of the value, so compare() needs this to pass the right number of them.
    enum class star { none, width, prec, both };

    // Flags, width and precision, numbers only or with stars; `floats` widens the precisions.
    std::string flags_width_prec(star& stars, bool floats, bool allow_stars) {
        // Returns what goes between '%' and the length or conversion letter, and reports in
        // `stars` which ints it will consume. Each flag appears one time in four. With allow_stars
        // false, `stars` is always none, and the draws that would have given a star leave that
        // part out.
        std::string directive;
        const char flag_chars[] = {'-', '+', ' ', '#', '0'};
        for (const char c : flag_chars) {
            if (below(4) == 0) {
                directive += c;
            }
        }
        if (below(32) == 0) {
            directive.insert(0, 1, flag_chars[below(5)]);  // a flag twice, or out of order
        }
        bool width_star = false;
        bool prec_star = false;
        switch (below(20)) {
        case 0:
        case 1:
        case 2:
            if (allow_stars) {
                directive += '*';
                width_star = true;
            }
            break;
        case 3:
            // A width of 100 to 299, longer than the 61-byte room used for most comparisons, so
            // the padding itself has to cross a drain.
            directive += std::to_string(100 + below(200));
            break;
        default:
            if (below(2) == 0) {
                directive += std::to_string(1 + below(30));
            }
            break;
        }
        switch (below(20)) {
        case 0:
        case 1:
        case 2:
            if (allow_stars) {
                directive += ".*";
                prec_star = true;
            }
            break;
        case 3:
            // A point with no digits after it means precision zero, which is not the same as
            // having no precision: %.f prints 2.5 as 2, while %f prints 2.500000.
            directive += '.';
            break;
        case 4:
            // Precisions past the digits a value normally needs: 26 to 65 for floats, 20 to 59
            // otherwise. The next case goes up to 1199 for floats, one time in eight.
            directive += '.' + std::to_string(floats ? 26 + below(40) : 20 + below(40));
            break;
        case 5:
            directive += '.' + std::to_string(floats && below(8) == 0 ? below(1200) : below(3));
            break;
        default:
            if (below(2) == 0) {
                directive += '.' + std::to_string(below(floats ? 18 : 25));
            }
            break;
        }
        stars = width_star ? (prec_star ? star::both : star::width)
                           : (prec_star ? star::prec : star::none);
        return directive;
    }

    // Widths run from -40 to 39 and precisions from -5 to 30. The negative ones matter: printf
    // takes a negative star width as the '-' flag with the width made positive, and a negative
    // star precision as if none had been given.
    int star_value(bool prec) {
        const int v = static_cast<int>(below(prec ? 36 : 80)) - (prec ? 5 : 40);
        return v;
    }

    // Text to put around a conversion, empty three times in eight. None of it holds a '%', so it
    // can be joined to a format without adding a conversion.
    std::string literal() {
        static const char* const texts[] = {"", "", "", "a", "value=", " | ", "x y z", "\xc3\xa9"};
        return texts[below(8)];
    }

    // A 64-bit pattern that the caller casts to the type its conversion takes. One draw in six is
    // raw bits, one is a small number from -300 to 300, and one is a type's limit or a value
    // beside a change in digit count; the other half varies the bit length.
    unsigned long long integer_bits() {
        switch (below(6)) {
        case 0:
            return bits();
        case 1:
            return static_cast<unsigned long long>(static_cast<long long>(below(601)) - 300);
        case 2: {
            static const unsigned long long edges[] = {
                0,
                1,
                static_cast<unsigned long long>(-1LL),
                static_cast<unsigned long long>(INT_MAX),
                static_cast<unsigned long long>(static_cast<long long>(INT_MIN)),
                static_cast<unsigned long long>(UINT_MAX),
                static_cast<unsigned long long>(LLONG_MAX),
                static_cast<unsigned long long>(LLONG_MIN),
                ULLONG_MAX,
                127,
                128,
                255,
                256,
                32767,
                32768,
                65535,
                65536,
                static_cast<unsigned long long>(-128LL),
                static_cast<unsigned long long>(-129LL),
                999999999999999999ULL,
                1000000000000000000ULL,
                10000000000000000000ULL};
            return edges[below(sizeof edges / sizeof edges[0])];
        }
        default: {
            const unsigned width = 1 + below(64);
            // Keeps the top `width` bits, so short and long numbers are equally likely, where raw
            // bits would nearly always give 19 or 20 digits. Width runs from 1 to 64, so the shift
            // is 0 to 63 and never reaches 64, which would be undefined.
            const unsigned long long v = bits() >> (64 - width);
            // Unsigned subtraction wraps, so 0 - 5 becomes the pattern of -5 without signed
            // overflow.
            return below(2) == 0 ? v : 0 - v;
        }
        }
    }

    // A double from one of several families, each aimed at a different part of float formatting:
    // raw bit patterns, fixed special values, powers of ten, exact ties, short decimals, runs of
    // nines and arbitrary magnitudes. The last family gets four draws in ten.
    double a_double() {
        switch (below(10)) {
        case 0: {
            const std::uint64_t b = bits();
            double d;
            std::memcpy(&d, &b, sizeof d);
            return d;  // anything: subnormals, inf, NaNs of either sign
        }
        case 1: {
            static const double specials[] = {0.0,
                                              -0.0,
                                              0.125,
                                              0.375,
                                              2.5,
                                              3.5,
                                              0.5,
                                              1.5,
                                              -2.5,
                                              9.9999999e5,
                                              999999.5,
                                              99999.95,
                                              9.5,
                                              99.95,
                                              0.0000999999995,
                                              0.00009999995,
                                              0.9999995,
                                              1e-5,
                                              1e-4,
                                              1e15,
                                              1e16,
                                              1e17,
                                              1e22,
                                              1e23,
                                              9007199254740993.0,
                                              18446744073709551616.0,
                                              DBL_MAX,
                                              -DBL_MAX,
                                              DBL_MIN,
                                              DBL_TRUE_MIN,
                                              DBL_EPSILON,
                                              1.0 / 3.0,
                                              2.0 / 3.0,
                                              0.1,
                                              0.2,
                                              0.3,
                                              std::numeric_limits<double>::infinity(),
                                              -std::numeric_limits<double>::infinity(),
                                              std::numeric_limits<double>::quiet_NaN(),
                                              -std::numeric_limits<double>::quiet_NaN()};
            return specials[below(sizeof specials / sizeof specials[0])];
        }
        case 2: {
            // Just below, at and just above a power of ten.
            const double p = std::pow(10.0, static_cast<double>(static_cast<int>(below(60)) - 30));
            // One time in three the power itself, otherwise the next double below or above it. The
            // exponent runs from -30 to 29. These are the values where an estimate of the decimal
            // exponent can be off by one.
            const double v = below(3) == 0 ? p : std::nextafter(p, below(2) == 0 ? 0.0 : 1e300);
            return below(2) == 0 ? v : -v;
        }
        case 3: {
            // Ties at some decimal place: k + 1/2^n.
            const double v = static_cast<double>(below(100000)) +
                             1.0 / static_cast<double>(1u << (1 + below(10)));
            return below(2) == 0 ? v : -v;
        }
        case 4: {
            // Decimals a program logs: k / 10^j, and P nines at some scale.
            const double v = static_cast<double>(bits() % 100000000) /
                             std::pow(10.0, static_cast<double>(below(10)));
            return below(2) == 0 ? v : -v;
        }
        case 5: {
            // Rounding these carries through all the digits and can change the exponent. With
            // three nines, 10^3 - 0.5 is 999.5, which %.3g rounds to 1e+03. The scale below moves
            // the point by 10^-6 to 10^5.
            const double nines = std::pow(10.0, static_cast<double>(1 + below(16))) - 0.5;
            return nines * std::pow(10.0, static_cast<double>(static_cast<int>(below(12)) - 6));
        }
        default: {
            // Any magnitude, from tiny to huge.
            const double m = static_cast<double>(bits() >> 11) / 9007199254740992.0;
            return std::ldexp(m, static_cast<int>(below(2100)) - 1074) * (below(2) ? 1 : -1);
        }
        }
    }

    // Shows the value in hexadecimal, which is exact, and with 17 significant digits, enough to
    // get the same finite double back. It uses the C library, so the failure message does not
    // depend on the formatter under test.
    static std::string describe(double v) {
        char text[64];
        std::snprintf(text, sizeof text, "%a (%.17g)", v, v);
        return text;
    }

    // Strings with no control characters, so escaping must change nothing.
    const char* a_string() {
        // Static, because the table below keeps a pointer to its characters. At 300 bytes it is
        // longer than any room vformat_hlog allows, so printing it whole always needs a drain.
        static const std::string long_text(300, 'L');
        // The result may be null, so a caller must check before making a std::string of it. The
        // tab and the 0xC2 0xA0 pair resemble bytes that get escaped but must come through as they
        // are.
        static const char* const strings[] = {"",
                                              "a",
                                              "hello",
                                              "hello world",
                                              "\xc3\xa9t\xc3\xa9",
                                              "\xc2\xa0nbsp",
                                              "tab\there",
                                              "%d not a conversion",
                                              "0123456789abcdef",
                                              nullptr,
                                              long_text.c_str()};
        return strings[below(sizeof strings / sizeof strings[0])];
    }

    // Draws the escape mode, the room and any star values, then calls the comparer with the star
    // ints ahead of the value, width first, as printf reads them. `args` must already have the
    // types that fmt names, since nothing converts them later beyond the default promotions.
    template <class... Args>
    bool compare(std::string& failure, star stars, const std::string& fmt, const std::string& what,
                 Args... args) {
        const bool escape = below(2) == 0;
        // One time in four the room is only 1 to 8 bytes, so even a short number is split over
        // several drains.
        const std::size_t room = below(4) == 0 ? 1 + below(8) : 61;
        const int w = star_value(false);
        const int p = star_value(true);
        const std::string args_text =
            (stars == star::width || stars == star::both ? "width " + std::to_string(w) + ", "
                                                         : std::string()) +
            (stars == star::prec || stars == star::both ? "precision " + std::to_string(p) + ", "
                                                        : std::string()) +
            what;
        const char* f = fmt.c_str();
        switch (stars) {
        case star::width:
            return comparer_.same(failure, escape, room, args_text.c_str(), f, w, args...);
        case star::prec:
            return comparer_.same(failure, escape, room, args_text.c_str(), f, p, args...);
        case star::both:
            return comparer_.same(failure, escape, room, args_text.c_str(), f, w, p, args...);
        case star::none:
            break;
        }
        return comparer_.same(failure, escape, room, args_text.c_str(), f, args...);
    }

    // Compares one conversion. One call in eight goes to rarer(); of the rest, 36 in 100 are
    // integers, 30 floats, 14 strings, 5 characters, 5 pointers, 1 a percent sign, and 9 the less
    // common conversions in the switch at the end.
    bool one(std::string& failure) {
        star stars = star::none;
        const std::string before = literal();
        const std::string after = literal();
        const unsigned pick = below(100);
        if (below(8) == 0) {
            return rarer(failure, before, after);
        }
        if (pick < 36) {
            // glibc's own lengths (q, L and Z on integers) and %b, %B too where it is glibc.
            static const char convs[] = {'d', 'i', 'u', 'o', 'x', 'X', 'b', 'B'};
            // The order matters: the last three lengths are used only with glibc, so below(9)
            // leaves them out elsewhere, and the switch below relies on these positions to choose
            // the argument type.
            static const char* const lengths[] = {"",  "",  "hh", "h", "l", "ll",
                                                  "j", "z", "t",  "q", "L", "Z"};
            const char conv = convs[below(glibc_printf ? 8 : 6)];
            unsigned length = below(glibc_printf ? 12 : 9);
            // Maps a glibc spelling to the length that takes the same argument: q and L (9 and 10)
            // become ll (5), and Z (11) becomes z (7). Without it they would reach the default
            // case and pass an int where 64 bits are read.
            const unsigned taken = length == 9 || length == 10 ? 5 : length == 11 ? 7 : length;
            std::string fmt = before + "%" + flags_width_prec(stars, false, true);
            if (below(64) == 0) {
                // Just after the '%', which stands at before.size().
                fmt.insert(before.size() + 1, "'");  // grouping: the C library's
            }
            fmt += std::string(lengths[length]) + conv + after;
            const unsigned long long v = integer_bits();
            const std::string what = "value " + std::to_string(static_cast<long long>(v));
            switch (taken) {
            case 4:
                return compare(failure, stars, fmt, what, static_cast<long>(v));
            case 5:
                return compare(failure, stars, fmt, what, static_cast<long long>(v));
            case 6:
                return compare(failure, stars, fmt, what, static_cast<std::intmax_t>(v));
            case 7:
                return compare(failure, stars, fmt, what, static_cast<std::size_t>(v));
            case 8:
                return compare(failure, stars, fmt, what, static_cast<std::ptrdiff_t>(v));
            default:
                // No length, hh and h all take an int, and the formatter has to narrow it itself.
                // For example, 300 under %hhd must print 44.
                return compare(failure, stars, fmt, what, static_cast<int>(v));
            }
        }
        if (pick < 66) {
            static const char convs[] = {'f', 'F', 'e', 'E', 'g', 'G'};
            std::string fmt = before + "%" + flags_width_prec(stars, true, true);
            const bool quote = below(64) == 0;
            if (quote) {
                fmt.insert(before.size() + 1, "'");
            }
            // An 'l' has no effect on a float conversion, so the argument is still a plain double.
            fmt += std::string(below(8) == 0 ? "l" : "") + convs[below(6)] + after;
            const double v = a_double();
            return compare(failure, stars, fmt, "value " + describe(v), v);
        }
        if (pick < 80) {
            std::string fmt = before + "%" + flags_width_prec(stars, false, true) + "s" + after;
            const char* s = a_string();
            return compare(failure, stars, fmt,
                           s == nullptr ? std::string("a null string")
                                        : "string \"" + std::string(s).substr(0, 40) + "\"",
                           s);
        }
        if (pick < 85) {
            std::string fmt = before + "%" + flags_width_prec(stars, false, true) + "c" + after;
            // One time in eight any byte from 0 to 255, otherwise a printable character from 32 to
            // 126.
            const int c =
                below(8) == 0 ? static_cast<int>(below(256)) : 32 + static_cast<int>(below(95));
            // A control byte is escaped by design: compared raw it must be the same.
            if (c < 32 || c == 127) {
                std::string fmt_raw = fmt;
                return compare_raw(failure, stars, fmt_raw, c);
            }
            return compare(failure, stars, fmt, "char " + std::to_string(c), c);
        }
        if (pick < 90) {
            std::string fmt = before + "%" + flags_width_prec(stars, false, true) + "p" + after;
            const unsigned which = below(3);
            // Null, a small address or arbitrary bits. The pointer is only printed, never
            // followed.
            const std::uintptr_t v = which == 0 ? 0 : which == 1 ? below(70000) : bits();
            const void* p = reinterpret_cast<const void*>(v);
            return compare(failure, stars, fmt, "pointer " + std::to_string(v), p);
        }
        if (pick < 91) {
            // The trailing %d checks that a percent sign takes no value: if it did, the 7 would be
            // gone by the time %d is reached.
            const std::string fmt =
                before + "%" + flags_width_prec(stars, false, true) + "%" + after + "%d";
            return compare(failure, stars, fmt, "value 7", 7);
        }
        // What the C library writes, one conversion at a time.
        switch (below(6)) {
        case 0: {
            std::string fmt = before + "%" + flags_width_prec(stars, true, true) +
                              (below(2) == 0 ? "a" : "A") + after;
            const double v = a_double();
            return compare(failure, stars, fmt, "value " + describe(v), v);
        }
        case 1: {
            static const char convs[] = {'f', 'e', 'g', 'a'};
            std::string fmt =
                before + "%" + flags_width_prec(stars, false, true) + "L" + convs[below(4)] + after;
            // Dividing as a long double fills the low bits where that type is wider than double,
            // so a formatter that narrowed the value first would print different digits.
            const long double v = static_cast<long double>(a_double()) / 3;
            return compare(failure, stars, fmt, "a long double", v);
        }
        case 2: {
            std::string fmt = before + "%" + flags_width_prec(stars, false, true) + "m" + after;
            static const int errors[] = {0, EINTR, ENOENT, EACCES, 12345};
            comparer_.caller_errno = errors[below(5)];
            // %m takes no argument. The 0 only fills compare()'s value slot, and printf ignores
            // arguments left over at the end.
            const bool same =
                compare(failure, stars, fmt, "errno " + std::to_string(comparer_.caller_errno), 0);
            comparer_.caller_errno = 0;
            return same;
        }
        case 3: {
            std::string fmt = before + "%" + flags_width_prec(stars, false, true) + "ls" + after;
            // Plain ASCII, which converts in any usual locale. A character the locale could not
            // convert would make vsnprintf return a negative result, and same() reports that as a
            // difference.
            static const wchar_t* const strings[] = {L"", L"wide", L"wide string here", nullptr};
            const wchar_t* s = strings[below(4)];
            return compare(failure, stars, fmt, "a wide string", s);
        }
        case 4: {
            std::string fmt = before + "%" + flags_width_prec(stars, false, true) + "lc" + after;
            const std::wint_t c = static_cast<std::wint_t>(32 + below(95));
            return compare(failure, stars, fmt, "wide char " + std::to_string(c), c);
        }
        default: {
            // Positional: the same arguments named by their place, in another order.
            const double v = a_double();
            const char* s = a_string();
            const unsigned long long i = integer_bits();
            // Stars are off because a format with numbered arguments cannot also use a plain '*'.
            // The double is named twice, by %2$g and %2$e, so an argument has to be available
            // again after it was read.
            std::string fmt = before + "%3$" + flags_width_prec(stars, false, false) + "s|%2$" +
                              flags_width_prec(stars, true, false) + "g|%1$" +
                              flags_width_prec(stars, false, false) + "lld|%2$e" + after;
            return comparer_.same(failure, below(2) == 0, 61,
                                  ("value " + std::to_string(i) + ", " + describe(v)).c_str(),
                                  fmt.c_str(), static_cast<long long>(i), v, s);
        }
        }
    }

    // Every length on every conversion, conversions printf does not know, and positions past
    // 64: what a generator of the common forms never reaches.
    bool rarer(std::string& failure, const std::string& before, const std::string& after) {
        star stars = star::none;
        switch (below(6)) {
        case 0: {
            // A double at the lengths glibc ignores on a float, or a long double at L, ll, q.
            static const char convs[] = {'f', 'F', 'e', 'E', 'g', 'G', 'a', 'A'};
            static const char* const lengths[] = {"hh", "h", "l", "j", "z", "t", "L", "ll", "q"};
            const unsigned length = below(glibc_printf ? 9 : 7);
            const std::string fmt = before + "%" + flags_width_prec(stars, true, true) +
                                    lengths[length] + convs[below(8)] + after + "|%d";
            // The "|%d" that ends these formats is a check on argument size: if the conversion
            // reads the wrong type, the 7 after it is likely to come out wrong. Positions 6 and up
            // (L, ll and q) take a long double, and the others a double.
            const double v = a_double();
            if (length >= 6) {
                return compare(failure, stars, fmt, "value " + describe(v),
                               static_cast<long double>(v), 7);
            }
            return compare(failure, stars, fmt, "value " + describe(v), v, 7);
        }
        case 1: {
            // %s and %c at every length: narrow at none, hh, h; wide at the rest.
            static const char* const lengths[] = {"",  "hh", "h", "l", "ll", "L",
                                                  "q", "j",  "z", "Z", "t"};
            // The first three lengths are narrow, and everything from 'l' on is wide. Without
            // glibc only the first four are drawn, so 'l' is then the one wide form.
            const unsigned length = below(glibc_printf ? 11 : 4);
            const bool wide = length >= 3;
            const bool string = below(2) == 0;
            const std::string fmt = before + "%" + flags_width_prec(stars, false, true) +
                                    lengths[length] + (string ? "s" : "c") + after + "|%d";
            if (string && wide) {
                static const wchar_t* const strings[] = {L"", L"wide", L"a wide string", nullptr};
                return compare(failure, stars, fmt, "a wide string", strings[below(4)], 7);
            }
            if (string) {
                return compare(failure, stars, fmt, "a string", a_string(), 7);
            }
            if (wide) {
                return compare(failure, stars, fmt, "a wide char",
                               static_cast<std::wint_t>(32 + below(95)), 7);
            }
            return compare(failure, stars, fmt, "a char", static_cast<int>(32 + below(95)), 7);
        }
        case 2: {
            // A conversion printf does not know takes no argument: the one after is still 7.
            // (hlog spells it as glibc does; other C libraries have spellings of their own.)
            if (!glibc_printf) {
                return compare(failure, stars, before + "%d" + after, "7", 7);
            }
            static const char unknown[] = "kKrRvyYHJMNOPQTUVW!&";
            // The - 1 leaves out the array's terminating NUL, which would end the format early.
            // Stars are off so that no int is taken ahead of the 7.
            const std::string fmt = before + "%" + flags_width_prec(stars, false, false) +
                                    unknown[below(sizeof unknown - 1)] + after + "|%d";
            return compare(failure, stars, fmt, "7 after an unknown conversion", 7);
        }
        case 3:
            if (positional_printf) {
                return past_sixty_four(failure);
            }
            return compare(failure, stars, before + "%d" + after, "7", 7);
        default: {
            // %b and %B where they are glibc's, else a plain %x.
            const std::string fmt = before + "%" + flags_width_prec(stars, false, true) +
                                    (glibc_printf ? (below(2) == 0 ? "b" : "B") : "x") + after;
            const unsigned v = static_cast<unsigned>(integer_bits());
            return compare(failure, stars, fmt, "value " + std::to_string(v), v);
        }
        }
    }

    // A positional format over 80 int arguments, naming a few of them at random past 64.
    bool past_sixty_four(std::string& failure) {
        // One to five conversions, each naming a position from 65 to 80 two times in three and any
        // position from 1 to 80 otherwise. The closing %80$d makes sure that every format reaches
        // the last argument. Position n is v[n - 1], so %70$d prints v[69].
        std::string fmt;
        for (unsigned i = 0, n = 1 + below(5); i < n; ++i) {
            const unsigned position = below(3) == 0 ? 1 + below(80) : 65 + below(16);
            fmt += "%" + std::to_string(position) + "$" + (below(2) == 0 ? "d" : "x") + " ";
        }
        fmt += "%80$d";
        int v[80];
        for (int& x : v) {
            x = static_cast<int>(integer_bits());
        }
// Spells out ten array elements as separate arguments, since a variadic call cannot expand an
// array. All 80 are passed whichever positions are named, so reaching a late position steps over
// ints that are really there.
#define HLOG_ARGS10(n) \
    v[n], v[n + 1], v[n + 2], v[n + 3], v[n + 4], v[n + 5], v[n + 6], v[n + 7], v[n + 8], v[n + 9]
        return comparer_.same(failure, false, 61, "80 ints", fmt.c_str(), HLOG_ARGS10(0),
                              HLOG_ARGS10(10), HLOG_ARGS10(20), HLOG_ARGS10(30), HLOG_ARGS10(40),
                              HLOG_ARGS10(50), HLOG_ARGS10(60), HLOG_ARGS10(70));
#undef HLOG_ARGS10
    }

    // Does what compare() does, but with escaping always off and a fixed room, for a control
    // character that escaping would rewrite. The description gives a width and a precision even
    // when the format has no star to use them.
    bool compare_raw(std::string& failure, star stars, const std::string& fmt, int c) {
        const int w = star_value(false);
        const int p = star_value(true);
        const std::string what = "control char " + std::to_string(c) + ", width " +
                                 std::to_string(w) + ", precision " + std::to_string(p);
        const char* f = fmt.c_str();
        switch (stars) {
        case star::width:
            return comparer_.same(failure, false, 61, what.c_str(), f, w, c);
        case star::prec:
            return comparer_.same(failure, false, 61, what.c_str(), f, p, c);
        case star::both:
            return comparer_.same(failure, false, 61, what.c_str(), f, w, p, c);
        case star::none:
            break;
        }
        return comparer_.same(failure, false, 61, what.c_str(), f, c);
    }

    // An integer, a string and a double in one message, so conversions follow one another.
    bool three_in_one(std::string& failure) {
        // flags_width_prec() needs somewhere to report stars. All three calls forbid them, so it
        // stays none and the arguments are just the integer, the string and the double.
        star unused = star::none;
        static const char ints[] = {'d', 'u', 'x', 'o'};
        static const char floats[] = {'f', 'e', 'g', 'G'};
        const std::string fmt = "request %" + flags_width_prec(unused, false, false) +
                                ints[below(4)] + " from %" +
                                flags_width_prec(unused, false, false) + "s took %" +
                                flags_width_prec(unused, true, false) + floats[below(4)] + " ms";
        const int i = static_cast<int>(integer_bits());
        const char* s = a_string();
        const double v = a_double();
        // A room of 1 to 64 bytes puts the drains at different places in the message, including
        // inside the fixed words between conversions.
        return comparer_.same(failure, below(2) == 0, 1 + below(64),
                              ("value " + std::to_string(i) + ", " + describe(v)).c_str(),
                              fmt.c_str(), i, s, v);
    }

    Source& source_;
    format_comparer comparer_;
};
