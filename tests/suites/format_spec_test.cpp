// The grammar: the parser reads each directive as printf does (a table of directives), its fast
// path reads what it reads as the whole parser would, and each length on each conversion takes
// its argument at the type printf takes it (against vsnprintf, with an argument after it that
// comes out right only if this one was taken at its right size).

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "build_info.hpp"
#include "format_compare.hpp"

namespace {

namespace fmt = hlog_detail::formatting;

// Checks how a directive is read and which argument type it then takes. A table of parse_case rows
// pins every listed field that parse_spec fills in, along with type_of and the bytes consumed. A
// generated set of directives then holds parse_common, the fast path, to parse_full. The last
// tests go through whole messages, where a 42 after the tested argument shows whether that
// argument was taken at its right size. The parsers take the format pointer by reference and move
// it, so where they leave it is part of what is tested.
struct parse_case {
    const char* directive;  // after its '%'
    unsigned flags;
    // 0 when the directive gives no width.
    int width;
    // -1 when there is no precision, which differs from a bare '.', read as precision 0.
    int prec;
    // -1 when the width is not a '*', 0 when the '*' takes the next argument in order, and
    // otherwise the position counted from 1. prec_arg follows the same rule: "2$*1$.*3$d" gives 1
    // for the width, 3 for the precision and 2 for the value.
    int width_arg;
    int prec_arg;
    // 0 for the next argument in order, otherwise the position counted from 1.
    int value_arg;
    unsigned char length;
    char conv;
    fmt::arg_type type;
    std::size_t read;  // bytes the directive takes
};

TEST(FormatSpec, ParsesEachDirectiveAsPrintfReadsIt) {
    using namespace fmt;
    // Flags are recorded as written, without settling conflicts: "-+ #0d" keeps both minus and
    // zero. An unknown conversion such as "5k" still parses, with its width and its letter, but
    // has type arg_none and so takes no argument.
    const parse_case cases[] = {
        {"d", 0, 0, -1, -1, -1, 0, len_none, 'd', arg_int, 1},
        {"-8s", flag_minus, 8, -1, -1, -1, 0, len_none, 's', arg_text, 3},
        {"08x", flag_zero, 8, -1, -1, -1, 0, len_none, 'x', arg_uint, 3},
        {"5.1f", 0, 5, 1, -1, -1, 0, len_none, 'f', arg_double, 4},
        {".f", 0, 0, 0, -1, -1, 0, len_none, 'f', arg_double, 2},
        {"hhd", 0, 0, -1, -1, -1, 0, len_hh, 'd', arg_schar, 3},
        {"hu", 0, 0, -1, -1, -1, 0, len_h, 'u', arg_ushort, 2},
        {"ld", 0, 0, -1, -1, -1, 0, len_l, 'd', arg_long, 2},
        {"llu", 0, 0, -1, -1, -1, 0, len_ll, 'u', arg_ullong, 3},
        {"qd", 0, 0, -1, -1, -1, 0, len_ll, 'd', arg_llong, 2},
        {"Ld", 0, 0, -1, -1, -1, 0, len_big_l, 'd', arg_llong, 2},
        {"jd", 0, 0, -1, -1, -1, 0, len_j, 'd', arg_intmax, 2},
        {"zu", 0, 0, -1, -1, -1, 0, len_z, 'u', arg_size, 2},
        {"Zd", 0, 0, -1, -1, -1, 0, len_z, 'd', arg_ssize, 2},
        {"tx", 0, 0, -1, -1, -1, 0, len_t, 'x', arg_uptrdiff, 2},
        {"Lf", 0, 0, -1, -1, -1, 0, len_big_l, 'f', arg_ldouble, 2},
        {"llg", 0, 0, -1, -1, -1, 0, len_ll, 'g', arg_ldouble, 3},
        {"lf", 0, 0, -1, -1, -1, 0, len_l, 'f', arg_double, 2},
        {"ls", 0, 0, -1, -1, -1, 0, len_l, 's', arg_wide_text, 2},
        {"lc", 0, 0, -1, -1, -1, 0, len_l, 'c', arg_wint, 2},
        {"c", 0, 0, -1, -1, -1, 0, len_none, 'c', arg_char, 1},
        {"S", 0, 0, -1, -1, -1, 0, len_none, 'S', arg_wide_text, 1},
        {"C", 0, 0, -1, -1, -1, 0, len_none, 'C', arg_wint, 1},
        {"hhn", 0, 0, -1, -1, -1, 0, len_hh, 'n', arg_count, 3},
        {"zn", 0, 0, -1, -1, -1, 0, len_z, 'n', arg_count, 2},
        {"p", 0, 0, -1, -1, -1, 0, len_none, 'p', arg_pointer, 1},
        {"-+ #0d", flag_minus | flag_plus | flag_space | flag_hash | flag_zero, 0, -1, -1, -1, 0,
         len_none, 'd', arg_int, 6},
        {"'d", flag_quote, 0, -1, -1, -1, 0, len_none, 'd', arg_int, 2},
        {"*.*d", 0, 0, -1, 0, 0, 0, len_none, 'd', arg_int, 4},
        {"2$*1$.*3$d", 0, 0, -1, 1, 3, 2, len_none, 'd', arg_int, 10},
        {"123.456e", 0, 123, 456, -1, -1, 0, len_none, 'e', arg_double, 8},
        {"1$s", 0, 0, -1, -1, -1, 1, len_none, 's', arg_text, 3},
        {"%", 0, 0, -1, -1, -1, 0, len_none, '%', arg_none, 1},
        {"m", 0, 0, -1, -1, -1, 0, len_none, 'm', arg_none, 1},
        {"5k", 0, 5, -1, -1, -1, 0, len_none, 'k', arg_none, 2},
        {"hy", 0, 0, -1, -1, -1, 0, len_h, 'y', arg_none, 2},
    };
    for (const parse_case& c : cases) {
        const char* p = c.directive;
        conv_spec d;
        // The fields mean nothing after a failed parse, so the test stops at the first one.
        ASSERT_TRUE(parse_spec(p, d)) << c.directive;
        EXPECT_EQ(static_cast<std::size_t>(p - c.directive), c.read) << c.directive;
        EXPECT_EQ(d.flags, c.flags) << c.directive;
        EXPECT_EQ(d.width, c.width) << c.directive;
        EXPECT_EQ(d.prec, c.prec) << c.directive;
        EXPECT_EQ(d.width_arg, c.width_arg) << c.directive;
        EXPECT_EQ(d.prec_arg, c.prec_arg) << c.directive;
        EXPECT_EQ(d.value_arg, c.value_arg) << c.directive;
        EXPECT_EQ(d.length, c.length) << c.directive;
        EXPECT_EQ(d.conv, c.conv) << c.directive;
        EXPECT_EQ(type_of(d), c.type) << c.directive;
    }
}

TEST(FormatSpec, FailsWhereTheFormatEndsOrANumberOverflows) {
    // 2147483648 is one more than a 32-bit int holds, as a width or as a precision. The other
    // entries end before any conversion character, including after a '*' or a position that was
    // itself complete.
    for (const char* directive :
         {"", "-", "5", "5.", "l", "ll", "2147483648d", ".2147483648d", "*", "1$"}) {
        const char* p = directive;
        fmt::conv_spec d;
        EXPECT_FALSE(fmt::parse_spec(p, d)) << directive;
    }
}

// Compares field by field, so a field added to conv_spec has to be added here too, or a difference
// in it goes unnoticed. The star fields are compared here alone, as parse_case has none for them.
bool same(const fmt::conv_spec& a, const fmt::conv_spec& b) {
    return a.flags == b.flags && a.width == b.width && a.prec == b.prec &&
           a.width_arg == b.width_arg && a.prec_arg == b.prec_arg && a.width_star == b.width_star &&
           a.prec_star == b.prec_star && a.star_width == b.star_width &&
           a.star_prec == b.star_prec && a.value_arg == b.value_arg && a.length == b.length &&
           a.conv == b.conv;
}

// Every directive built from these parts: where the fast path reads one, it reads what the
// whole parser reads, and leaves the same place in the format.
TEST(FormatSpec, TheFastPathReadsWhatTheWholeParserReads) {
    // The parts multiply to 12 * 10 * 8 * 12 * 27 = 311040 directives. Many are malformed on
    // purpose, such as the length "lh", the precision ".-1" or a '$' where the conversion belongs,
    // since the fast path must not read those differently either.
    const char* const flags[] = {"", "-", "0", "+", " ", "#", "-0", "0-", "'", "I", "--", "00"};
    const char* const widths[] = {"", "1", "9", "10", "99", "100", "0", "*", "1$", "*2$"};
    const char* const precs[] = {"", ".", ".0", ".5", ".12", ".123", ".*", ".-1"};
    const char* const lengths[] = {"", "hh", "h", "l", "ll", "q", "L", "j", "z", "Z", "t", "lh"};
    const char* const convs = "diouxXcCsSpnfFeEgGaAm%kb$.1";
    int read_fast = 0;
    for (const char* f : flags) {
        for (const char* w : widths) {
            for (const char* pr : precs) {
                for (const char* l : lengths) {
                    for (const char* c = convs; *c != '\0'; ++c) {
                        // The "rest" gives a parser that reads too far something to run into: for
                        // "-9.5ldrest" the pointer belongs on the 'r', six characters in.
                        const std::string text = std::string(f) + w + pr + l + *c + "rest";
                        const char* fast_p = text.c_str();
                        fmt::conv_spec fast;
                        // arg_none is the fast path declining, which it may do for any directive,
                        // provided that it leaves the pointer unmoved so the whole parser can
                        // start from the same place.
                        if (fmt::parse_common(fast_p, fast) == fmt::arg_none) {
                            ASSERT_EQ(fast_p, text.c_str()) << text;
                            continue;
                        }
                        ++read_fast;
                        const char* full_p = text.c_str();
                        fmt::conv_spec full;
                        // What the fast path accepts the whole parser must accept too; a directive
                        // that only the fast one reads is a failure.
                        ASSERT_TRUE(fmt::parse_full(full_p, full)) << text;
                        ASSERT_EQ(fast_p, full_p) << text;
                        ASSERT_TRUE(same(fast, full)) << text;
                    }
                }
            }
        }
    }
    // Without this, a fast path that declined everything would pass the loop above.
    EXPECT_GT(read_fast, 0);
}

// "%<length><conv>|%d" with the conversion's argument at the type printf takes it at that
// length, then 42: hlog's message must be vsnprintf's, 42 included.
template <class T>
void expect_taken_as_printf_takes(const std::string& directive, T value) {
    // For "hd" the format is "<%hd|%d>"; the marks around it make stray or lost characters show.
    const std::string format = "<%" + directive + "|%d>";
    int result = 0;
    const std::string expected = format_libc(result, format.c_str(), value, 42);
    const formatted_text got = format_hlog(false, format.c_str(), value, 42);
    EXPECT_EQ(got.text, expected) << format;
    EXPECT_EQ(got.count, static_cast<std::size_t>(result)) << format;
}

TEST(FormatSpec, EachLengthOnEachConversionTakesItsArgumentAsPrintfDoes) {
    // The lengths marked glibc_only are extensions on integer conversions, and are run only where
    // vsnprintf is glibc's.
    struct integer_length {
        const char* length;
        bool glibc_only;
    };
    const integer_length lengths[] = {{"", false},   {"hh", false}, {"h", false}, {"l", false},
                                      {"ll", false}, {"j", false},  {"z", false}, {"t", false},
                                      {"q", true},   {"L", true},   {"Z", true}};
    // The bytes all differ and the top bit is set at each width, so a wrong size or sign changes
    // the number: hh reads 0xef, which is -17 for %d and 239 for %u, and h reads 0xcdef, which is
    // -12817 for %d.
    const unsigned long long bits = 0x8123456789abcdefULL;
    for (const integer_length& l : lengths) {
        if (l.glibc_only && !glibc) {
            continue;
        }
        for (const char* conv : {"d", "i", "u", "o", "x", "X"}) {
            const std::string d = std::string(l.length) + conv;
            const std::string length = l.length;
            // The value is cast to the type vsnprintf will read for this length, because a
            // mismatch in a variadic call is undefined and would spoil the reference itself.
            if (length == "l") {
                expect_taken_as_printf_takes(d, static_cast<long>(bits));
            } else if (length == "ll" || length == "q" || length == "L") {
                expect_taken_as_printf_takes(d, static_cast<long long>(bits));
            } else if (length == "j") {
                expect_taken_as_printf_takes(d, static_cast<std::intmax_t>(bits));
            } else if (length == "z" || length == "Z") {
                expect_taken_as_printf_takes(d, static_cast<std::size_t>(bits));
            } else if (length == "t") {
                expect_taken_as_printf_takes(d, static_cast<std::ptrdiff_t>(bits));
            } else {
                // No length, hh and h all arrive here: char and short are promoted to int when
                // passed, and printf narrows them afterwards.
                expect_taken_as_printf_takes(d, static_cast<int>(bits));
            }
        }
    }
    for (const char* conv : {"f", "e", "g", "F", "E", "G"}) {
        expect_taken_as_printf_takes(conv, 2.5);
        // An l changes nothing on a floating conversion, so the argument stays a double; L makes
        // it a long double.
        expect_taken_as_printf_takes(std::string("l") + conv, 2.5);
        expect_taken_as_printf_takes(std::string("L") + conv, 2.5L);
        if (glibc) {
            expect_taken_as_printf_takes(std::string("ll") + conv, 2.5L);
        }
    }
    expect_taken_as_printf_takes("c", 'x');
    expect_taken_as_printf_takes("hc", 'x');
    expect_taken_as_printf_takes("lc", static_cast<std::wint_t>(L'w'));
    expect_taken_as_printf_takes("s", "text");
    expect_taken_as_printf_takes("hs", "text");
    expect_taken_as_printf_takes("ls", L"wide");
    // The address varies from run to run, but both formatters get the same one within a call.
    expect_taken_as_printf_takes("p", static_cast<const void*>(&bits));
    if (glibc) {
        expect_taken_as_printf_takes("C", static_cast<std::wint_t>(L'w'));
        expect_taken_as_printf_takes("S", L"wide");
    }
}

// %n at each length takes a pointer and stores nothing through it.
TEST(FormatSpec, EachLengthOnPercentNTakesAPointerAndStoresNothing) {
    for (const char* length : {"hh", "h", "", "l", "ll", "j", "z", "t"}) {
        // Sixteen bytes are more than any of these lengths would store. The count at %n would be
        // 5, and writing it at any size puts a 0x05 or 0x00 over some 0xee, so a store cannot go
        // unseen.
        unsigned char bytes[16];
        std::memset(bytes, 0xee, sizeof bytes);
        const std::string format = std::string("abcde%") + length + "n|%d";
        const formatted_text got =
            format_hlog(false, format.c_str(), static_cast<void*>(bytes), 42);
        // The expected text is written out, not taken from vsnprintf, which would store through
        // the pointer. The 42 shows that the pointer was still consumed as an argument.
        EXPECT_EQ(got.text, "abcde|42") << format;
        for (const unsigned char b : bytes) {
            ASSERT_EQ(b, 0xee) << format;
        }
    }
}

}  // namespace
