// Where printf's grammar is at its hardest, hlog's message against vsnprintf's, case by case:
// binary conversions, wide strings cut by a precision before a character the locale cannot
// write, lengths that make %s and %c wide, positions with a leading zero and past 64, and what
// the C library writes at widths and precisions past any buffer.

#include <gtest/gtest.h>

#include <cfenv>
#include <cfloat>
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <limits>
#include <string>

#include "build_info.hpp"
#include "format_compare.hpp"

namespace {

// Holds hlog's messages to vsnprintf's: one format and its arguments go through format_libc and
// format_hlog, and the size, the bytes and the returned count must agree. The C library at hand is
// therefore the reference, with glibc-only grammar skipped elsewhere and positional arguments left
// out on Windows. A failed assertion in this helper returns from the helper alone, so a test that
// has changed the locale or the rounding mode still reaches the line that puts it back.
template <class... Args>
void expect_as_libc(const char* fmt, Args... args) {
    int result = 0;
    const std::string expected = format_libc(result, fmt, args...);
    const formatted_text got = format_hlog(false, fmt, args...);
    // A negative result is a failed vsnprintf; it has to stop here, before the cast below turns it
    // into a huge count.
    ASSERT_GE(result, 0) << fmt;
    EXPECT_EQ(got.text.size(), expected.size()) << fmt;
    // Messages here can run past 20000 characters, so a failure prints just the first 200 of each.
    EXPECT_TRUE(got.text == expected) << fmt << "\n  vsnprintf: " << expected.substr(0, 200)
                                      << "\n  hlog:      " << got.text.substr(0, 200);
    EXPECT_EQ(got.count, static_cast<std::size_t>(result)) << fmt;
}

TEST(FormatGrammar, WritesBinaryAsTheCLibraryDoesAndShiftsNoArgument) {
    if (!glibc) {
        GTEST_SKIP() << "%b is glibc's (2.35 on) and C23's; this C library's may differ";
    }
    // Expected is "101 str"; a %b that left its argument untaken would hand the 5 to %s as a
    // pointer.
    expect_as_libc("%b %s", 5u, "str");
    expect_as_libc("%#b|%#B|%#.8b|%08b|%-8b|%.0b|%#b", 5u, 5u, 5u, 5u, 5u, 0u, 0u);
    // The bits above the length must be dropped: 0x1ff at hh leaves eight ones, 0x1ffff at h
    // leaves sixteen.
    expect_as_libc("%hhb %hb %lb %llb %jb %zb %tb", 0x1ffu, 0x1ffffu, 5ul, ~0ull,
                   static_cast<std::uintmax_t>(6), static_cast<std::size_t>(7),
                   static_cast<std::ptrdiff_t>(-1));
    expect_as_libc("%+b % b %#10B|%-#10b|%#010b", 5u, 5u, 5u, 5u, 5u);
    // 9 is 1001, which precision 6 makes 001001 and width 12 sets behind six spaces.
    expect_as_libc("%*.*b|%s", 12, 6, 9u, "after");
    expect_as_libc("%2$b %1$s", "first", 10u);
}

TEST(FormatGrammar, CutsAWideStringBeforeACharacterTheLocaleCannotWrite) {
    const char* const before = std::setlocale(LC_ALL, nullptr);
    // Copied, because a later setlocale may overwrite the string the first call returned.
    const std::string kept = before != nullptr ? before : "C";
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    expect_as_libc("<%.3ls>", L"abc\u00e9");
    expect_as_libc("<%9.0ls>", L"abc\u00e9");
    expect_as_libc("<%9.3ls>", L"abc\u00e9");
    expect_as_libc("<%-9.3ls>", L"abc\u00e9");
    expect_as_libc("<%9.0ls>", L"\u00e9");
    if (std::setlocale(LC_ALL, "C.UTF-8") != nullptr) {
        // A lone surrogate is a character UTF-8 cannot write only where wchar_t holds whole code
        // points, not UTF-16 units.
        if (sizeof(wchar_t) == 4) {
            expect_as_libc("<%.3ls>", L"abc\xd800");
            expect_as_libc("<%9.0ls>", L"\xd800");
        }
        expect_as_libc("<%.5ls>", L"ab\u00e9z");
        expect_as_libc("<%.3ls>", L"ab\u00e9z");
        expect_as_libc("<%6.3ls>", L"ab\u00e9z");
    }
    std::setlocale(LC_ALL, kept.c_str());
}

TEST(FormatGrammar, ReadsStringsAndCharactersAsWideAtTheLengthsGlibcDoes) {
    if (!glibc) {
        GTEST_SKIP() << "which lengths make %s wide is each C library's own";
    }
    for (const char* fmt : {"<%lls>", "<%Ls>", "<%qs>", "<%js>", "<%zs>", "<%Zs>", "<%ts>"}) {
        expect_as_libc(fmt, L"abc");
    }
    for (const char* fmt : {"<%llc>", "<%Lc>", "<%qc>", "<%jc>", "<%zc>", "<%tc>"}) {
        expect_as_libc(fmt, static_cast<std::wint_t>(L'x'));
    }
    expect_as_libc("<%hs|%hhs|%hc>", "abc", "def", 'g');
}

#if !defined(_WIN32)  // Windows' printf takes no positional arguments
TEST(FormatGrammar, ReadsPositionsWithALeadingZeroAndPastSixtyFour) {
    expect_as_libc("<%01$d>", 7);
    expect_as_libc("<%1$d %01$d %001$d>", 7);
    expect_as_libc("<%0$d>", 7);
    expect_as_libc("<%1$k %2$d>", 7, 8);
#define HLOG_TEN(n) n##0, n##1, n##2, n##3, n##4, n##5, n##6, n##7, n##8, n##9
    // HLOG_TEN(1) is 10 to 19, so position 1 is 10, positions 2 to 61 hold 10 to 69, and the
    // string must stay at position 66. The line reads "79 10 73 sixty-six 72 78".
    expect_as_libc("%70$d %1$d %65$d %66$s %64$d %69$d", 10, HLOG_TEN(1), HLOG_TEN(2), HLOG_TEN(3),
                   HLOG_TEN(4), HLOG_TEN(5), HLOG_TEN(6), 70, 71, 72, 73, "sixty-six", 76, 77, 78,
                   79);
    // Position 99 holds 1005, the width for the 1 at position 1; position 100 holds 5.
    expect_as_libc("%3$s %100$d %2$d %1$*99$d", 1, 2, "three", HLOG_TEN(1), HLOG_TEN(2),
                   HLOG_TEN(3), HLOG_TEN(4), HLOG_TEN(5), HLOG_TEN(6), HLOG_TEN(7), HLOG_TEN(8),
                   HLOG_TEN(9), 1000, 1001, 1002, 1003, 1004, 1005, 5, 100);
#undef HLOG_TEN
}
#endif

TEST(FormatGrammar, WritesWhatTheCLibraryWritesPastAnyBufferWhole) {
    expect_as_libc("%.20000Lf|", 1.5L);
    expect_as_libc("%.20000Lf|", LDBL_TRUE_MIN);
    expect_as_libc("%.20000Le|", LDBL_TRUE_MIN);
    // With # the trailing zeros stay, up to 20000 significant digits; the next line drops them.
    expect_as_libc("%#.20000Lg|", 0.1L);
    expect_as_libc("%.20000Lg|", 0.1L);
    expect_as_libc("%.20000La|", 1.5L);
    expect_as_libc("%20000a|%-20000A|%020000a|%+020000.3a|", 1.5, -1.5, 1.5, 1.5);
    // The last value is an infinity, which the 0 flag pads with spaces, not zeros.
    expect_as_libc("%30000Lf|%-30000Le|%030000Lf|%030000Lf|", 2.5L, 2.5L, -2.5L,
                   -std::numeric_limits<long double>::infinity());
    expect_as_libc("%'30000d|%'-30000d|%'030000d|%'.30000d|", 1234567, 1234567, -1234567, 1234567);
    expect_as_libc("%30000m|%-30000m|");
    const char* const comma = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    // Null means the locale is not installed, and its cases, with a comma for the decimal point,
    // are left out.
    if (comma != nullptr) {
        expect_as_libc("%*.3f|", 65536, 1.5);
        expect_as_libc("%-*.3f|%0*.3f|", 65536, -1.5, 65536, -1.5);
        expect_as_libc("%'0*.2f|%'.20000f|", 30000, 1234567.5, 0.1);
        expect_as_libc("%#.20000g|%.20000g|%.20000e|", 0.1, 1e-300, 1e-300);
        std::setlocale(LC_NUMERIC, "C");
    }
#if defined(FE_UPWARD)
    // The double 0.1 lies just above a tenth, so rounding upward to five decimals gives
    // 1.00001e-01 where nearest gives 1.00000e-01.
    if (std::fesetround(FE_UPWARD) == 0) {
        expect_as_libc("%.20000f|%30000.5e|%-30000g|", 0.1, 0.1, 0.1);
        std::fesetround(FE_TONEAREST);
    }
#endif
}

}  // namespace
