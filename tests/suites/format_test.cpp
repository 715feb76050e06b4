/*
 * Checks a printf-style formatter by running the same format and arguments through it and through
 * the C library and comparing the bytes and counts. Random conversions from a fixed seed cover the
 * breadth, and tables of edge cases pin rounding, padding, null pointers and malformed formats. A
 * second group calls hlog_detail::format_message directly on small buffers, where a drain callback
 * empties the room, passes long runs on, gives no room or stops the message. The rest covers the
 * escaping of control characters that arguments bring, and output under another locale or rounding
 * mode. Those last tests change process-wide or thread state, so they put it back before they end.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cfenv>
#include <cfloat>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "build_info.hpp"
#include "format_compare.hpp"

#if !defined(_WIN32)
#include <locale.h>
#endif

namespace {

struct engine_source {
    // The standard fixes the output sequence of mt19937_64 for a given seed, so a failure reported
    // with its seed and index comes from the same bits on each run.
    std::mt19937_64 engine;
    std::uint64_t bits() { return engine(); }
};

// Runs `count` random conversions from `seed`, and reports the first few differences.
void expect_random_conversions_match(std::uint64_t seed, long count) {
    engine_source source{std::mt19937_64(seed)};
    random_conversions<engine_source> conversions(source);
    int failures = 0;
    // Stops at the tenth failure, so that one broken conversion does not print a line for each of
    // a million tries. Conversions draw from one running sequence, so conversion i can only be
    // reached again by making the i before it.
    for (long i = 0; i < count && failures < 10; ++i) {
        std::string failure;
        if (!conversions.next(failure)) {
            ADD_FAILURE() << "conversion " << i << " of seed " << seed << ": " << failure;
            ++failures;
        }
    }
}

TEST(FormatDifferential, MatchesVsnprintfOnAMillionRandomConversions) {
    // A sanitizer makes each conversion many times dearer; its builds check a fifth as many.
    const long count = sanitized ? 200000 : 1000000;
    expect_random_conversions_match(20261222, count);
}

// A case of the table: what hlog wrote, what the C library wrote, and what glibc is known to
// write (checked on glibc, so that the table also records its quirks).
struct edge_case {
    // `what` starts as the format string and labels the case in a failure. `glibc_text` is a bare
    // pointer, so it has to outlive the table; the string literals used here do.
    std::string what;
    formatted_text hlog;
    std::string libc;
    int libc_result;
    const char* glibc_text;
};

// Formats the same arguments twice, once by each formatter. The case starts with an empty C
// library text and a result of 0, and the format_libc call then supplies both, the result through
// its first argument.
template <class... Args>
edge_case edge(const char* glibc_text, const char* fmt, Args... args) {
    edge_case c{fmt, format_hlog(false, fmt, args...), {}, 0, glibc_text};
    c.libc = format_libc(c.libc_result, fmt, args...);
    return c;
}

template <class... Args>
edge_case edge_text(const char* glibc_text, const char* fmt, Args... args) {
    edge_case c = edge(glibc_text, fmt, args...);
    c.what += std::string(" (") + glibc_text + ")";
    return c;
}

// Each case's bytes and count are the C library's, and on glibc also the text it is known by.
template <std::size_t N>
void expect_edges(const edge_case (&cases)[N]) {
    for (const edge_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.hlog.text, c.libc);
        // A failed C library call returns a negative int, which the cast turns into a huge size_t,
        // so it cannot pass for a short count.
        EXPECT_EQ(c.hlog.count, static_cast<std::size_t>(c.libc_result));
        // The written-down text is compared with the C library's output, not with hlog's: it
        // checks the table itself. Elsewhere the library may spell a case differently, and hlog
        // only has to agree with that library.
        if (glibc) {
            EXPECT_EQ(c.libc, c.glibc_text);
        }
    }
}

TEST(FormatEdges, MatchTheCLibraryQuirksIncluded) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Typed variables make the template deduce void* and const char*, the types that %p and %s
    // read; a bare nullptr would be deduced as std::nullptr_t.
    void* const null_pointer = nullptr;
    const char* const null_string = nullptr;
    // Some results look odd but are meant. 999999.5 under %#.6g rounds up to 1.e+06 without its
    // zeros, while 1e6 under %#g keeps them. 300 under %hhd keeps its low byte, 300 - 256 = 44. A
    // '*' width of -3 means left-justified in 3, but a '*' precision of -3 counts as no precision.
    // A null string prints (null) only if the precision has room for its six characters, so %.5s
    // gives nothing. In "%-*%|%d" the '*' still takes the 9, which leaves 3 for %d.
    const edge_case cases[] = {
        edge("(nil)", "%p", null_pointer),
        edge("     (nil)", "%010p", null_pointer),
        edge("(nil)   |", "%-8p|", null_pointer),
        edge("(nil)", "%.2p", null_pointer),
        edge("+0x1234", "%+p", reinterpret_cast<void*>(0x1234)),
        edge("0x00001234", "%010p", reinterpret_cast<void*>(0x1234)),
        edge("0x00001234", "%.8p", reinterpret_cast<void*>(0x1234)),
        edge("1.e+06", "%#.6g", 999999.5),
        edge("1.e+03", "%#.3g", 999.5),
        edge("1.e+01", "%#.0g", 9.5),
        edge("100.", "%#.3g", 99.95),
        edge("1e+06", "%g", 999999.5),
        edge("1.00000e+06", "%#g", 1e6),
        edge("0.000100000", "%#g", 0.0000999999995),
        edge("1.00000", "%#g", 0.9999995),
        edge("+nan", "%+f", nan),
        edge("-nan", "%f", -nan),
        edge(" NAN", "% E", nan),
        edge("      -inf", "%010f", -inf),
        edge("INF   |", "%-6F|", inf),
        edge("+inf", "%+g", inf),
        edge("2e+00", "%.0e", 2.5),
        edge("1e+01", "%.0e", 9.5),
        edge("2.e+00", "%#.0e", 2.5),
        edge("2.", "%#.0f", 2.5),
        edge("0.12", "%.2f", 0.125),
        edge("0.38", "%.2f", 0.375),
        edge("2", "%.0f", 2.5),
        edge("4", "%.0f", 3.5),
        edge("    0|", "%5.0f|", 0.5),
        edge("-0.000", "%.3f", -1e-10),
        edge("-0", "%g", -0.0),
        edge("0.00000", "%#g", 0.0),
        edge("0.", "%#.0g", 0.0),
        edge("1e-05", "%g", 1e-5),
        edge("0.0001", "%g", 1e-4),
        edge("100000", "%g", 1e5),
        edge("1e+06", "%g", 1e6),
        edge("1000000.0", "%.1f", 9.9999999e5),
        edge("999999.9", "%.1f", 999999.94),
        edge("10000000000000000000000", "%.0f", 1e22),
        edge("99999999999999991611392", "%.0f", 1e23),
        edge("0.1000000000000000055511151231257827021181583404541015625", "%.55f", 0.1),
        edge("4.9406564584124654e-324", "%.16e", DBL_TRUE_MIN),
        edge("0.000000", "%f", DBL_TRUE_MIN),
        edge("-0001.50", "%08.2f", -1.5),
        edge("+1.50   |", "%-+8.2f|", 1.5),
        edge("+", "%+.0d", 0),
        edge("", "%.0d", 0),
        edge("+000", "%+.3d", 0),
        edge("0", "%#o", 0),
        edge("0", "%#.0o", 0),
        edge("  010", "%#5o", 8),
        edge("010", "%#.3o", 8),
        edge("0", "%#x", 0),
        edge("", "%#.0x", 0),
        edge("0XFF", "%#X", 255),
        edge("0x00ff", "%#06x", 255),
        edge("3    |", "%-05d|", 3),
        edge("    3|", "%05.1d|", 3),
        edge("+3", "% +d", 3),
        edge("7  |", "%*d|", -3, 7),
        edge("7|", "%.*d|", -3, 7),
        edge("44", "%hhd", 300),
        edge("65535", "%hu", -1),
        edge("-9223372036854775808", "%lld", LLONG_MIN),
        edge("18446744073709551615", "%zu", SIZE_MAX),
        edge("-1", "%td", static_cast<std::ptrdiff_t>(-1)),
        edge("abc", "%.3s", "abcdef"),
        edge("   ab", "%05s", "ab"),
        edge("    x", "%05c", 'x'),
        edge("(null)", "%s", null_string),
        edge("(null)", "%.6s", null_string),
        edge("", "%.5s", null_string),
        edge("          |", "%10.3s|", null_string),
        edge("%|3", "%5%|%d", 3),
        edge("%|3", "%-*%|%d", 9, 3),
        edge("0x1.8p+0", "%a", 1.5),
        edge("1.500000", "%Lf", 1.5L),
        edge("wide|", "%ls|", L"wide"),
        edge("  w|", "%3lc|", static_cast<std::wint_t>(L'w')),
        edge("(null)", "%ls", static_cast<const wchar_t*>(nullptr)),
    };
    expect_edges(cases);
}

// Either side of where %.Nf and padded integers are written in one machine word, and the ties
// and carries a word's rounding must get right.
TEST(FormatEdges, MatchAtTheEndsOfTheOneWordPaths) {
    // This is 0.00048828125. Its neighbours on both sides are tested too, so a boundary placed one
    // double off would still have to give the same digits.
    const double two_to_minus_11 = std::ldexp(1.0, -11);
    // From 2^52 up a double has no fraction bits. Just below it the spacing is 0.5, so 2^52 - 0.5
    // is an exact tie, and it rounds to the even 4503599627370496.
    const double two_to_52 = std::ldexp(1.0, 52);
    // 2^64 / 1e3 under %.3f and 2^64 / 1e9 under %.9f are where the value scaled by its decimals
    // reaches 2^64, one past what a 64-bit word holds. 0.0625 and 0.1875 are exact ties and go to
    // the even digit, 0.062 and 0.188. 9.9995, 0.95 and 0.995 are no ties: the nearest doubles lie
    // slightly below, so they round down, and no carry runs through the nines.
    const edge_case cases[] = {
        edge("0.000", "%.3f", two_to_minus_11),
        edge("0.000488281", "%.9f", std::nextafter(two_to_minus_11, 0.0)),
        edge("0.000488281", "%.9f", two_to_minus_11),
        edge("0.000488281", "%.9f", std::nextafter(two_to_minus_11, 1.0)),
        edge("4503599627370496.0", "%.1f", two_to_52),
        edge("4503599627370496", "%.0f", two_to_52 - 0.5),
        edge("9007199254740992", "%.0f", 2 * two_to_52),
        edge("18446744073709552.000", "%.3f", 18446744073709551616.0 / 1e3),
        edge("18446744073.709552765", "%.9f", 18446744073709551616.0 / 1e9),
        edge("9.999", "%.3f", 9.9995),
        edge("0.9", "%.1f", 0.95),
        edge("1000000", "%.0f", 999999.5),
        edge("0.062", "%.3f", 0.0625),
        edge("0.188", "%.3f", 0.1875),
        edge("-0.01    |", "%-9.2f|", -0.005),
        edge("-00000.01", "%09.2f", -0.015),
        edge("     0.99", "%9.2f", 0.995),
        edge("0               |", "%-16x|", 0u),
        edge("8000000000000000", "%016llx", static_cast<unsigned long long>(LLONG_MIN)),
        edge("-9223372036854775808", "%17lld", LLONG_MIN),
        edge("-00002147483648", "%015d", INT_MIN),
        edge("18446744073709551615", "%16llu", ULLONG_MAX),
        edge("-128           |", "%-15hhd|", -128),
    };
    expect_edges(cases);
}

// How glibc spells a conversion it does not know, and positions, which Windows' printf lacks.
TEST(FormatEdges, MatchGlibcOnUnknownConversionsAndPositions) {
    if (!glibc) {
        GTEST_SKIP() << "glibc's spelling; other C libraries write these their own way";
    }
    // An unknown conversion is written back in a normalised form: the '*' becomes the number it
    // took, a bare '.' becomes ".0", and '-' drops the '0' flag. The "|%d" after "%-*y" shows that
    // the '*' used up its argument. In "%1$*2$d" the value is argument 1 and the width argument 2,
    // so 5 is padded to 4.
    const edge_case cases[] = {
        edge("%y|5", "%y|%d", 5),
        edge("%-7y|5", "%-*y|%d", 7, 5),
        edge("%-5y|", "%-05y|"),
        edge("%.0y|", "%.y|"),
        edge("%hd", "%hhhd", 300),
        edge("x 5", "%2$s %1$d", 5, "x"),
        edge("   5|", "%1$*2$d|", 5, 4),
        edge("2.50|  x|2.500000e+00", "%2$.2f|%1$*3$c|%2$e", 'x', 2.5, 3),
    };
    // Compares only the texts, unlike expect_edges, which also compares the counts.
    for (const edge_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.hlog.text, c.libc);
        EXPECT_EQ(c.libc, c.glibc_text);
    }
}

TEST(FormatEdges, WritesTheNulByteOfPercentCWithZero) {
    const formatted_text got = format_hlog(false, "[%c]", 0);
    // The length is given because building the string from the literal alone would stop at the NUL
    // byte.
    EXPECT_EQ(got.text, std::string("[\0]", 3));
    EXPECT_EQ(got.count, 3u);
}

TEST(FormatEdges, WritesTheCallersErrnoForPercentMAndLeavesErrnoAsItWas) {
    char room[128];
    // The first three pointers are the start of the room, where the next byte goes, and the end of
    // the room. The two nulls leave out the drain and its context, so the whole message has to fit
    // in these 128 bytes.
    hlog_detail::format_out out{room, room, room + sizeof room, nullptr, nullptr};
    // The live errno differs from the ENOENT handed to format_message. If %m read errno itself,
    // the text would describe EINTR and the comparison below would fail.
    errno = EINTR;
    // format_message takes a va_list, so a variadic lambda is needed to make one. The lambda
    // returns the count, while the bytes end at out.next.
    const std::size_t count = [&](const char* fmt, ...) {
        std::va_list ap;
        va_start(ap, fmt);
        const std::size_t n = hlog_detail::format_message(out, fmt, ap, ENOENT, false);
        va_end(ap);
        return n;
    }("open: %m (%d)", 2);
    EXPECT_EQ(errno, EINTR);
    // The C library's %m reads errno, so errno has to hold ENOENT by now. This comes after the
    // check that errno is still EINTR, which it would otherwise overwrite.
    errno = ENOENT;
    int result = 0;
    const std::string expected = format_libc(result, "open: %m (%d)", 2);
    EXPECT_EQ(std::string(room, out.next), expected);
    EXPECT_EQ(count, expected.size());
}

// %n takes its pointer, as printf does, and stores nothing through it: the arguments after it
// are still the right ones.
TEST(FormatEdges, TakesTheArgumentOfPercentNAndStoresNothing) {
    int as_int = -1;
    signed char as_char = -1;
    long long as_long_long = -1;
    // The 9 comes out right only if each %n form took exactly one pointer. Escaping is on: the
    // newline in the format stays as it is, while the one inside "c\nd" becomes a backslash and an
    // n.
    const formatted_text got =
        format_hlog(true, "ab%n\n%s%hhn|%lln%d", &as_int, "c\nd", &as_char, &as_long_long, 9);
    EXPECT_EQ(got.text, "ab\nc\\nd|9");
    EXPECT_EQ(as_int, -1);
    EXPECT_EQ(as_char, -1);
    EXPECT_EQ(as_long_long, -1);
}

// printf fails there (returning -1); the message ends where it failed.
TEST(FormatEdges, EndsTheMessageWhereTheFormatEndsInsideAConversion) {
    // The 4 passed with each format is there for the '*' of "abc%.*"; the other formats end before
    // they would take an argument.
    const char* const formats[] = {"abc%", "abc%5", "abc%l", "abc%.*"};
    for (const char* fmt : formats) {
        SCOPED_TRACE(fmt);
        const formatted_text got = format_hlog(false, fmt, 4);
        EXPECT_EQ(got.text, "abc");
        EXPECT_EQ(got.count, 3u);
    }
    // The width is more than an int can hold, so the message ends before the conversion, and the
    // 'b' after it is not written either.
    EXPECT_EQ(format_hlog(false, "a%99999999999db", 1).text, "a");
    // A '*' width of INT_MIN is a width over INT_MAX too, in order or by position.
    EXPECT_EQ(format_hlog(false, "a%*db", INT_MIN, 1).text, "a");
    // A negative '*' width means left-justified at its magnitude. For INT_MIN that is 2147483648,
    // one more than INT_MAX, so it cannot be negated as an int.
    EXPECT_EQ(format_hlog(false, "a%-*db", INT_MIN, 1).text, "a");
#if !defined(_WIN32)
    EXPECT_EQ(format_hlog(false, "a%2$*1$db", INT_MIN, 1).text, "a");
#endif
}

// ---- The room the bytes go into. ----

struct counting_drain {
    // Collects what leaves the room. Bytes still in the room when formatting ends are not in it
    // yet, so a test appends [begin, next) itself before comparing.
    std::string text;
    int drains = 0;
    int passes = 0;
};

// Empties the room into the counting_drain that `context` points to. Setting `next` back to
// `begin` is what tells the formatter that there is room again.
void drain_counted(hlog_detail::format_out& out) {
    auto* const counted = static_cast<counting_drain*>(out.context);
    counted->text.append(out.begin, out.next);
    ++counted->drains;
    out.next = out.begin;
}

// Formats with a saved errno of 0 and with escaping on, so an expected text must show an
// argument's control characters in their escaped form.
std::size_t format_into(hlog_detail::format_out& out, const char* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    const std::size_t n = hlog_detail::format_message(out, fmt, ap, 0, true);
    va_end(ap);
    return n;
}

TEST(FormatRoom, DrainsAMessageLongerThanItsRoomWholeAndInOrder) {
    const std::string big(10000, 'b');
    char room[7];
    counting_drain counted;
    hlog_detail::format_out out{room, room, room + sizeof room, drain_counted, &counted};
    // The message has 1 + 10000 + 1 + 300 + 1 + 502 + 1 = 10806 bytes. Through a room of 7 that
    // takes over 1500 drains, well above the 1000 asked for below. No `pass` is set, so the long
    // runs also go through the room.
    const std::size_t n = format_into(out, "<%s|%-300d|%.500f>", big.c_str(), 42, 1.0);
    counted.text.append(out.begin, out.next);
    const std::string expected =
        "<" + big + "|42" + std::string(298, ' ') + "|1." + std::string(500, '0') + ">";
    EXPECT_EQ(counted.text, expected);
    EXPECT_EQ(n, expected.size());
    EXPECT_GT(counted.drains, 1000);
}

// A run that does not fit in the room left goes to `pass` as it is, whether it is an
// argument's (plain, or between two escapes) or the format's own, when it is long enough to be
// worth it; the bytes come out in order and are counted, and an argument's run is still
// escaped. This pass takes the room's bytes first, as a drain would, and a short run that does
// not fit is drained through the room.
TEST(FormatRoom, PassesALongRunThatDoesNotFitOnAsItIs) {
    const std::string big(10000, 'b');
    const std::string escaped_big = big + "\n" + big;
    const std::string format_text(300, 'f');
    char room[16];
    counting_drain counted;
    hlog_detail::format_out out{room, room, room + sizeof room, drain_counted, &counted};
    // The room's bytes are older than `text`, so they are appended first and `next` is reset; in
    // the other order the output would be shuffled. The size check holds the formatter to calling
    // this only for runs of at least pass_at_least bytes.
    out.pass = [](hlog_detail::format_out& o, const char* text, std::size_t size) {
        auto& c = *static_cast<counting_drain*>(o.context);
        EXPECT_GE(size, hlog_detail::format_out::pass_at_least);
        c.text.append(o.begin, o.next);
        o.next = o.begin;
        c.text.append(text, size);
        ++c.passes;
    };
    const std::string format = "<%s|%d|%s|" + format_text + "|%s>";
    const std::size_t n =
        format_into(out, format.c_str(), big.c_str(), 42, "a\nb", escaped_big.c_str());
    counted.text.append(out.begin, out.next);
    const std::string expected =
        "<" + big + "|42|a\\nb|" + format_text + "|" + big + "\\n" + big + ">";
    EXPECT_EQ(counted.text, expected);
    EXPECT_EQ(n, expected.size());
    // The four are the first big argument, the format's own run of 'f', and the two halves of
    // escaped_big on either side of its newline. The escape between those halves goes through the
    // room.
    EXPECT_EQ(counted.passes, 4);
    EXPECT_LT(counted.drains, 5);
}

TEST(FormatRoom, CountsWhatDoesNotFitWhenThereIsNoDrain) {
    char room[8];
    hlog_detail::format_out out{room, room, room + sizeof room, nullptr, nullptr};
    // The full message is 12 + 5 + 5 = 22 bytes. Only the first 8 are kept, but the count goes on,
    // as with snprintf.
    EXPECT_EQ(format_into(out, "%s and %05d", "twelve bytes", 7), 22u);
    EXPECT_EQ(std::string(room, out.next), "twelve b");

    // With no room at all the formatter only measures, and it must not write through the null
    // pointers.
    hlog_detail::format_out nowhere{nullptr, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(format_into(nowhere, "%*d", 100000, 1), 100000u);
}

TEST(FormatRoom, CountsOnlyTheMessageWhenTheRoomAlreadyHoldsBytes) {
    char room[64] = "prefix:";
    counting_drain counted;
    // `begin` lies before `next`, so the 7 bytes of the prefix leave with the first drain. Only 5
    // bytes are free, which forces a drain in the middle of the 12-byte message, and the count
    // must still leave the prefix out.
    hlog_detail::format_out out{room, room + 7, room + 12, drain_counted, &counted};
    EXPECT_EQ(format_into(out, "%s", "message text"), 12u);
    counted.text.append(out.begin, out.next);
    EXPECT_EQ(counted.text, "prefix:message text");
}

// Leaves the room full. The formatter must notice that nothing was freed, or it would write past
// `end` or call the drain for ever.
void drain_that_gives_no_room(hlog_detail::format_out& out) {
    out.next = out.end;
}

TEST(FormatRoom, StopsWritingWhenTheDrainGivesNoRoomButStillCounts) {
    char room[4];
    hlog_detail::format_out out{room, room, room + sizeof room, drain_that_gives_no_room, nullptr};
    EXPECT_EQ(format_into(out, "%s", "0123456789"), 10u);
    EXPECT_EQ(std::string(room, sizeof room), "0123");
}

// A drain that takes the room's bytes and then stops the message.
void drain_and_stop(hlog_detail::format_out& out) {
    auto* const counted = static_cast<counting_drain*>(out.context);
    counted->text.append(out.begin, out.next);
    ++counted->drains;
    // A null `next` is the signal to stop, unlike next == end, which only means that there is no
    // room and lets the counting go on.
    out.next = nullptr;
}

struct stop_case {
    const char* what;
    // The size of the room in bytes, chosen so that it fills inside the part that `what` names.
    // `whole` is the message as it would be without the stop.
    std::size_t room;
    const char* fmt;  // takes `text`, 7 and 1.5, in that order, then a %n
    const char* text;
    const char* whole;
};

// Where the room fills decides which path meets the stop: the format's text, a bare or a padded
// conversion, a float, the general path, a positional format.
const stop_case kStops[] = {
    {"in the format's text", 10, "a long run of the format's own text %s%d%f%n", "x",
     "a long run of the format's own text x71.500000"},
    {"in a bare %s", 4, "%s %d%n", "a string argument", "a string argument 7"},
    {"in a padded %d", 6, "%s%-20d|%f%n", "ab", "ab7                   |1.500000"},
    {"in a %.3f", 3, "%s%d%.3f%n", "x", "x71.500"},
    {"in the general path", 5, "%+10s|%+d%n", "x", "         x|+7"},
#if !defined(_WIN32)  // Windows' printf takes no positional arguments
    {"in a positional format", 4, "%3$.1f %1$s %2$d%4$n", "x", "1.5 x 7"},
#endif
};

TEST(FormatRoom, ADrainThatStopsTheMessageEndsTheFormattingThere) {
    for (const stop_case& c : kStops) {
        SCOPED_TRACE(c.what);
        // The buffer has exactly the case's size, so the drain is called at the byte the case is
        // meant to hit. With room for 3 and "x71.500", the room holds "x71" and the '.' meets it
        // full.
        std::vector<char> room(c.room);
        counting_drain counted;
        hlog_detail::format_out out{room.data(), room.data(), room.data() + room.size(),
                                    drain_and_stop, &counted};
        int stored = -1;
        const std::size_t n = format_into(out, c.fmt, c.text, 7, 1.5, &stored);
        // One drain means that the formatter did not call it again after the stop, and `next` must
        // still be null when it returns.
        EXPECT_EQ(counted.drains, 1);
        EXPECT_EQ(counted.text, std::string(c.whole).substr(0, c.room));
        EXPECT_EQ(out.next, nullptr);
        EXPECT_EQ(stored, -1) << "a conversion after the stop was made";
        // What was placed, and at least the byte that met the full room.
        EXPECT_GT(n, c.room);
        // The count after a stop is only held between bounds, since how much of the current piece
        // is counted depends on the path. For "x71.500" in a room of 3 it may be from 4 to 7.
        EXPECT_LE(n, std::strlen(c.whole));
    }
}

// ---- Escaping the control characters an argument brings. ----

struct escape_case {
    const char* what;
    formatted_text got;
    std::string expected;
};

// Formats with escaping on. `expected` serves twice, as the bytes and, through its size, as the
// count, so the count is that of the escaped text.
template <class... Args>
escape_case escaped(const char* what, std::string expected, const char* fmt, Args... args) {
    return {what, format_hlog(true, fmt, args...), std::move(expected)};
}

TEST(FormatEscape, WritesAnArgumentsControlCharactersAsEscapes) {
    const std::string long_arg = std::string(5000, 'a') + "\n" + std::string(100, 'b');
    // Precision applies to the argument's raw bytes and width to the escaped result: "%.3s" of
    // "a\nbc" takes a, newline and b, and "%6s" of a newline pads two characters with four spaces.
    // C1 controls are escaped only as a whole pair, 0xC2 then 0x80 to 0x9F, so a 0xC2 whose second
    // byte is cut off stays raw. One input literal is split before "2J" because a hex escape takes
    // as many hex digits as follow and would swallow the 2.
    const escape_case cases[] = {
        escaped("a forged record", "login bob\\n[2026-01-01 00:00:00]:[CRITICAL  ]--[forged record",
                "login %s", "bob\n[2026-01-01 00:00:00]:[CRITICAL  ]--[forged record"),
        escaped("CR", "a\\rb", "%s", "a\rb"),
        escaped("CR LF", "a\\r\\nb", "%s", "a\r\nb"),
        escaped("ESC clearing the screen", "\\x1b[2J", "%s", "\x1b[2J"),
        escaped("OSC 52 setting the clipboard", "\\x1b]52;c;aGk=\\x07", "%s", "\x1b]52;c;aGk=\x07"),
        escaped("OSC 8 planting a link", "\\x1b]8;;http://x\\x1b\\link", "%s",
                "\x1b]8;;http://x\x1b\\link"),
        escaped("BEL", "\\x07", "%s", "\a"),
        escaped("DEL", "\\x7f", "%s", "\x7f"),
        escaped("NUL through %c", "[\\x00]", "[%c]", 0),
        escaped("ESC through %c", "\\x1b", "%c", 0x1b),
        escaped("a C1 CSI in UTF-8", "\\xc2\\x9b2J", "%s",
                "\xc2\x9b"
                "2J"),
        escaped("the first C1 control", "\\xc2\\x80", "%s", "\xc2\x80"),
        escaped("the last C1 control", "\\xc2\\x9f", "%s", "\xc2\x9f"),
        escaped("NBSP is no control", "\xc2\xa0", "%s", "\xc2\xa0"),
        escaped("0xC2 before DEL", "\xc2\\x7f", "%s", "\xc2\x7f"),
        escaped("a lone 0xC2 at the end", "ab\xc2", "%s", "ab\xc2"),
        escaped("a C1 pair cut by precision", "\xc2|", "%.1s|", "\xc2\x9b"),
        escaped("UTF-8 and invalid UTF-8 stay", "\xc3\xa9\xff\xfe", "%s", "\xc3\xa9\xff\xfe"),
        escaped("tab stays", "a\tb", "%s", "a\tb"),
        escaped("precision counts raw bytes", "a\\nb|", "%.3s|", "a\nbc"),
        escaped("width pads the escaped text", "    \\n|", "%6s|", "\n"),
        escaped("left-justified too", "\\x1b  |", "%-6s|", "\x1b"),
        escaped("width smaller than the escapes", "\\x01\\x02|", "%3s|", "\x01\x02"),
        escaped("the format's own newline stays", "line\none\\ntwo\n", "line\n%s\n", "one\ntwo"),
        escaped("a wide string", "a\\nb\\x1b", "%ls", L"a\nb\x1b"),
        escaped("a wide char", "[\\n]", "[%lc]", static_cast<std::wint_t>(L'\n')),
        escaped("a wide string under a width", "  \\r|", "%4ls|", L"\r"),
        escaped("an argument over 4 KiB with a newline",
                std::string(5000, 'a') + "\\n" + std::string(100, 'b'), "%s", long_arg.c_str()),
    };
    for (const escape_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.got.text, c.expected);
        EXPECT_EQ(c.got.count, c.expected.size());
    }
}

TEST(FormatEscape, EscapesPositionalArgumentsToo) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows' printf takes no positional arguments";
#else
    // In the second case argument 1 is the width. Precision 2 keeps "a" and the newline, which
    // escape to three characters, so three spaces fill the width of 6.
    const escape_case cases[] = {
        escaped("positional", "x\\ny|\\x07", "%1$s|%2$c", "x\ny", 7),
        escaped("positional, with precision and width", "   a\\n|", "%2$*1$.2s|", 6, "a\nb"),
    };
    for (const escape_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.got.text, c.expected);
        EXPECT_EQ(c.got.count, c.expected.size());
    }
#endif
}

TEST(FormatEscape, EscapesEveryC0ControlButTab) {
    for (int c = 0; c < 0x20; ++c) {
        SCOPED_TRACE(c);
        const char arg[2] = {static_cast<char>(c), '\0'};
        // %s cannot carry a NUL, as its argument ends there, so for 0 it gets an empty string and
        // only %c produces an escape. That is why the expected text holds one escape for 0 and two
        // for the other values.
        const std::string got = format_hlog(true, "%c%s", c, c == 0 ? "" : arg).text;
        std::string expected;
        if (c == '\t') {
            expected = "\t\t";
        } else if (c == '\n' || c == '\r') {
            expected = c == '\n' ? "\\n\\n" : "\\r\\r";
        } else {
            // Four characters, such as \x1b, and the terminating NUL.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            expected = std::string(hex) + (c == 0 ? "" : hex);
        }
        EXPECT_EQ(got, expected);
    }
}

TEST(FormatEscape, TurnedOffGivesTheRawBytesBack) {
    const char* const arg = "bob\n\x1b[2J\xc2\x9b\x7f";
    const formatted_text got = format_hlog(false, "login %s %c", arg, 0);
    // The explicit length of 19 keeps the final NUL from %c in the expected text: 6 bytes of
    // "login ", 11 of the argument, a space and the NUL.
    EXPECT_EQ(got.text, std::string("login bob\n\x1b[2J\xc2\x9b\x7f \0", 19));
}

// ---- What the C library takes over. ----

// A locale whose decimal point is a comma, if this machine has one.
const char* comma_locale() {
    static const char* const names[] = {"de_DE.UTF-8", "de_DE.utf8", "de_DE",  "fr_FR.UTF-8",
                                        "fr_FR.utf8",  "fr_FR",      "German", "de-DE"};
    for (const char* name : names) {
        // A null return means that the locale is not installed and nothing was changed. On success
        // LC_NUMERIC is already switched for the whole process, so it goes back to "C" before the
        // result is used. The decimal point is then checked, because the name alone does not
        // promise a comma.
        if (std::setlocale(LC_NUMERIC, name) != nullptr) {
            const bool comma = std::localeconv()->decimal_point[0] == ',';
            std::setlocale(LC_NUMERIC, "C");
            if (comma) {
                return name;
            }
        }
    }
    return nullptr;
}

struct float_case {
    const char* fmt;
    double value;
};

// Includes exact ties, such as 0.125 to two places and 2.5 to none, where the rounding mode
// decides the digit, and values that no mode but nearest would treat alike on both sides of zero.
const float_case kFloats[] = {
    {"%.2f", 0.125}, {"%.0f", 2.5}, {"%f", 1.0 / 3},   {"%.3e", 12345.678},
    {"%g", 0.0001},  {"%#g", 1.5},  {"%10.4f", -2.75}, {"%.3f|%.1f", 1.0005},
};

void expect_floats_match_libc(const char* setting) {
    for (const float_case& c : kFloats) {
        SCOPED_TRACE(std::string(setting) + ": " + c.fmt);
        int result = 0;
        // The value is passed twice for the one format with two conversions; printf ignores
        // arguments beyond those the format uses.
        const std::string expected = format_libc(result, c.fmt, c.value, c.value);
        EXPECT_EQ(format_hlog(false, c.fmt, c.value, c.value).text, expected);
    }
}

TEST(FormatFallback, FollowsTheLocalesDecimalPoint) {
    const char* const name = comma_locale();
    if (name == nullptr) {
        GTEST_SKIP() << "no locale with a comma for its decimal point here (Debian: localedef "
                        "-i de_DE -f UTF-8 de_DE.UTF-8)";
    }
    ASSERT_NE(std::setlocale(LC_NUMERIC, name), nullptr);
    EXPECT_EQ(format_hlog(false, "%.2f %d", 3.25, 4).text, "3,25 4");
    expect_floats_match_libc(name);
    // Restored before the last check, which shows that the comma is not remembered from the
    // earlier calls.
    std::setlocale(LC_NUMERIC, "C");
    EXPECT_EQ(format_hlog(false, "%.2f", 3.25).text, "3.25");
}

#if !defined(_WIN32)
TEST(FormatFallback, FollowsTheThreadsOwnLocale) {
    const char* const name = comma_locale();
    if (name == nullptr) {
        GTEST_SKIP() << "no locale with a comma for its decimal point here";
    }
    const locale_t comma = newlocale(LC_NUMERIC_MASK, name, static_cast<locale_t>(nullptr));
    ASSERT_NE(comma, static_cast<locale_t>(nullptr));
    const locale_t before = uselocale(comma);
    // uselocale changes this thread only, while the global locale stays as it was. The text is
    // kept and compared after the restore, so the check itself runs under the old locale.
    const std::string in_thread = format_hlog(false, "%.1f", 0.5).text;
    // The thread must leave the locale before it is freed, since freeing one that is still in use
    // is undefined.
    uselocale(before);
    freelocale(comma);
    EXPECT_EQ(in_thread, "0,5");
}
#endif

TEST(FormatFallback, FollowsTheRoundingMode) {
    struct mode {
        int value;
        const char* name;
    };
    // An implementation defines these macros only for the rounding modes it supports, hence a
    // guard around each entry.
    const mode modes[] = {
#if defined(FE_UPWARD)
        {FE_UPWARD, "upward"},
#endif
#if defined(FE_DOWNWARD)
        {FE_DOWNWARD, "downward"},
#endif
#if defined(FE_TOWARDZERO)
        {FE_TOWARDZERO, "toward zero"},
#endif
    };
    for (const mode& m : modes) {
        ASSERT_EQ(std::fesetround(m.value), 0);
        expect_floats_match_libc(m.name);
        // Mismatches above are reported with EXPECT, which does not leave the function, so this
        // line is reached and the next mode, or a later test, starts from round to nearest.
        std::fesetround(FE_TONEAREST);
    }
#if defined(FE_UPWARD)
    if (glibc) {
        ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
        // Upward, the tie 0.125 becomes 0.13 and 2.25 becomes 3, where nearest would give 0.12 and
        // 2. The mode is reset before the comparison.
        const std::string upward = format_hlog(false, "%.2f %.0f", 0.125, 2.25).text;
        std::fesetround(FE_TONEAREST);
        EXPECT_EQ(upward, "0.13 3");
    }
#endif
    EXPECT_EQ(format_hlog(false, "%.2f", 0.125).text, "0.12");
}

TEST(FormatFallback, RandomConversionsMatchUnderAnotherRoundingMode) {
#if defined(FE_UPWARD)
    ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
    // Both formatters run in the same mode here, so they must still agree. The helper records
    // failures without ending the test, so the mode is put back afterwards.
    expect_random_conversions_match(7, 20000);
    std::fesetround(FE_TONEAREST);
#else
    GTEST_SKIP() << "no FE_UPWARD here";
#endif
}

}  // namespace
