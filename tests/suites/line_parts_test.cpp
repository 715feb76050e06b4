// The parts a line is made of, each on its own: the prefix as compose() lays it out and
// put_prefix() puts it down, and the journal's mark after a message's newlines.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "hlog.hpp"

namespace {

using hlog_detail::line_prefix;
using hlog_detail::prefix_cache;
using hlog_detail::prefix_time;

// Nineteen characters plus the terminator, which is why callers pass `sizeof kTimeText - 1` as the
// size.
constexpr char kTimeText[] = "2026-12-21 10:00:00";

using hlog_detail::line_style;

// Text-format style with the given time shape; the JSON tests spell their style out in place
// instead.
constexpr line_style text_in(hlog_time shape) {
    return {hlog_line_format::HLOG_LINE_TEXT, shape};
}

// The offset is 0 because the seconds shape shows neither an offset nor a fraction.
prefix_time seconds_of_text(const char* text, std::size_t size) {
    return {text, size, text_in(hlog_time::HLOG_TIME_SECONDS), 0};
}

// Takes the length from `size`, not from the terminator, so a wrong size shows up as a wrong
// string.
std::string text_of(const line_prefix& prefix) {
    return std::string(prefix.text, prefix.size);
}

// `journal` asks for the priority mark, such as <6>, in front of the line.
struct PrefixCase {
    hlog_level level;
    bool journal;
    const char* expected;
};

// With the mark on, the five levels from DEBUG to CRITICAL give 7, 6, 4, 3 and 2, the syslog
// priorities, where a lower number is more severe. A value outside the enum is named UNKNOWN and
// marked 3, the same as ERROR. Both sides of the range are tried, 7 above and -3 below.
const PrefixCase kPrefixes[] = {
    {hlog_level::HLOG_DEBUG, false, "[2026-12-21 10:00:00]:[DEBUG     ]--["},
    {hlog_level::HLOG_INFO, false, "[2026-12-21 10:00:00]:[INFO      ]--["},
    {hlog_level::HLOG_WARN, false, "[2026-12-21 10:00:00]:[WARNING   ]--["},
    {hlog_level::HLOG_ERR, false, "[2026-12-21 10:00:00]:[ERROR     ]--["},
    {hlog_level::HLOG_CRIT, false, "[2026-12-21 10:00:00]:[CRITICAL  ]--["},
    {static_cast<hlog_level>(7), false, "[2026-12-21 10:00:00]:[UNKNOWN   ]--["},
    {hlog_level::HLOG_DEBUG, true, "<7>[2026-12-21 10:00:00]:[DEBUG     ]--["},
    {hlog_level::HLOG_INFO, true, "<6>[2026-12-21 10:00:00]:[INFO      ]--["},
    {hlog_level::HLOG_WARN, true, "<4>[2026-12-21 10:00:00]:[WARNING   ]--["},
    {hlog_level::HLOG_ERR, true, "<3>[2026-12-21 10:00:00]:[ERROR     ]--["},
    {hlog_level::HLOG_CRIT, true, "<2>[2026-12-21 10:00:00]:[CRITICAL  ]--["},
    {static_cast<hlog_level>(-3), true, "<3>[2026-12-21 10:00:00]:[UNKNOWN   ]--["},
};

TEST(LinePrefix, ComposesTheTimeAndTheLevelFilledToTenWithTheJournalsMarkWhenAskedFor) {
    for (const PrefixCase& c : kPrefixes) {
        SCOPED_TRACE(c.expected);
        line_prefix prefix{};
        prefix_cache::compose(prefix, seconds_of_text(kTimeText, sizeof kTimeText - 1), c.level,
                              c.journal);
        EXPECT_EQ(text_of(prefix), c.expected);
        // mark_size tells how many leading bytes are the mark, and is zero when none was asked
        // for.
        EXPECT_EQ(prefix.mark_size, c.journal ? hlog_detail::journal_mark_size : 0u);
        // The terminator sits just past `size` and is not counted in it.
        EXPECT_EQ(prefix.text[prefix.size], '\0');
    }
}

// A time that does not fit loses its own tail; the mark, the level field and the opening bracket
// of the message must survive, or the line could no longer be parsed.
TEST(LinePrefix, CutsATimeTextTooLongForItsRoomAndStillEndsAsAPrefix) {
    const std::string year_of_a_far_future(200, '9');
    for (const bool journal : {false, true}) {
        line_prefix prefix{};
        prefix_cache::compose(
            prefix, seconds_of_text(year_of_a_far_future.c_str(), year_of_a_far_future.size()),
            hlog_level::HLOG_WARN, journal);
        const std::string text = text_of(prefix);
        // The cut fills the room exactly, with the one remaining byte kept for the terminator.
        EXPECT_EQ(prefix.size, hlog_detail::prefix_capacity - 1);
        EXPECT_EQ(text.substr(0, journal ? 4 : 1), journal ? "<4>[" : "[");
        // Seventeen is the fixed tail: three for "]:[", ten for the filled level name and four for
        // "]--[".
        EXPECT_EQ(text.substr(text.size() - 17), "]:[WARNING   ]--[");
    }
}

TEST(LinePrefix, IsPutDownWholeAndTheMessageBeginsRightAfterIt) {
    line_prefix prefix{};
    prefix_cache::compose(prefix, seconds_of_text(kTimeText, sizeof kTimeText - 1),
                          hlog_level::HLOG_ERR, true);
    // Eight guard bytes follow the capacity. put_prefix() may write a full block of
    // prefix_capacity bytes however short the prefix is, so a caller's buffer needs that much
    // room, not just prefix.size.
    char room[hlog_detail::prefix_capacity + 8];
    std::memset(room, '#', sizeof room);
    // The return value is where the message goes. In the seconds shape the nanoseconds leave no
    // trace, so the bytes equal the composed text.
    const char* const message = hlog_detail::put_prefix(room, prefix, 123456789);
    EXPECT_EQ(message, room + prefix.size);
    EXPECT_EQ(std::string(room, prefix.size), text_of(prefix));
    // Nothing past the block it writes is touched.
    EXPECT_EQ(std::string(room + hlog_detail::prefix_capacity, 8), std::string(8, '#'));
}

// `offset` is the distance from UTC in seconds, positive to the east; `nanos` is the part of the
// second handed to put_prefix(), not to compose().
struct ShapeCase {
    hlog_time shape;
    long long offset;
    std::uint32_t nanos;
    const char* expected;
};

// Fractions are cut: 1999999 ns is 1.999999 ms and prints as .001, and 999999999 never carries
// into the next second. Offsets become hours and minutes: 19800 is 5 * 3600 + 30 * 60, so +05:30,
// and -12600 gives -03:30, with the sign applying to both parts. unknown_offset prints -00:00, the
// RFC 3339 way to say that the local offset is not known, and so stays distinct from a true zero,
// +00:00.
const ShapeCase kShapes[] = {
    {hlog_time::HLOG_TIME_SECONDS, 0, 999999999, "[2026-12-21 10:00:00]"},
    {hlog_time::HLOG_TIME_MS, 0, 0, "[2026-12-21 10:00:00.000]"},
    {hlog_time::HLOG_TIME_MS, 0, 999999999, "[2026-12-21 10:00:00.999]"},
    {hlog_time::HLOG_TIME_MS, 0, 1999999, "[2026-12-21 10:00:00.001]"},
    {hlog_time::HLOG_TIME_US, 0, 999, "[2026-12-21 10:00:00.000000]"},
    {hlog_time::HLOG_TIME_US, 0, 123456789, "[2026-12-21 10:00:00.123456]"},
    {hlog_time::HLOG_TIME_US, 0, 999999999, "[2026-12-21 10:00:00.999999]"},
    {hlog_time::HLOG_TIME_RFC3339, 3600, 123999999, "[2026-12-21T10:00:00.123+01:00]"},
    {hlog_time::HLOG_TIME_RFC3339, 19800, 5000000, "[2026-12-21T10:00:00.005+05:30]"},
    {hlog_time::HLOG_TIME_RFC3339, -12600, 0, "[2026-12-21T10:00:00.000-03:30]"},
    {hlog_time::HLOG_TIME_RFC3339, -9000, 0, "[2026-12-21T10:00:00.000-02:30]"},
    {hlog_time::HLOG_TIME_RFC3339, 0, 0, "[2026-12-21T10:00:00.000+00:00]"},
    {hlog_time::HLOG_TIME_RFC3339, 13 * 3600 + 45 * 60, 0, "[2026-12-21T10:00:00.000+13:45]"},
    {hlog_time::HLOG_TIME_RFC3339, hlog_detail::unknown_offset, 0,
     "[2026-12-21T10:00:00.000-00:00]"},
    {hlog_time::HLOG_TIME_RFC3339_UTC, 0, 987654321, "[2026-12-21T10:00:00.987Z]"},
};

TEST(LinePrefix, WritesTheTimeInEachShapeWithItsFractionCutNotRounded) {
    for (const ShapeCase& c : kShapes) {
        SCOPED_TRACE(c.expected);
        for (const bool journal : {false, true}) {
            line_prefix prefix{};
            // compose() gets the text, shape and offset but no fraction; the digits come in with
            // put_prefix() below, so one composed prefix can serve different moments of the same
            // second.
            prefix_cache::compose(prefix,
                                  {kTimeText, sizeof kTimeText - 1, text_in(c.shape), c.offset},
                                  hlog_level::HLOG_INFO, journal);
            char room[hlog_detail::prefix_capacity];
            char* const message = hlog_detail::put_prefix(room, prefix, c.nanos);
            // The length comes from the returned pointer, since the buffer is not initialised and
            // bytes past the prefix may hold anything.
            EXPECT_EQ(std::string(room, static_cast<std::size_t>(message - room)),
                      std::string(journal ? "<6>" : "") + c.expected + ":[INFO      ]--[");
        }
    }
}

TEST(LinePrefix, KeepsItsLevelAndEndInTheWidestShapeOfAFarYear) {
    // The earliest second a signed 64-bit count from 1970 can hold. Its year takes 13 characters
    // with the sign, so the text is 28 long, against 19 for an ordinary date.
    const std::string wide_year = "-292277022657-01-27 08:29:52";
    line_prefix prefix{};
    prefix_cache::compose(
        prefix,
        {wide_year.c_str(), wide_year.size(), text_in(hlog_time::HLOG_TIME_RFC3339), -12600},
        hlog_level::HLOG_CRIT, true);
    char room[hlog_detail::prefix_capacity];
    char* const message = hlog_detail::put_prefix(room, prefix, 999999999);
    // Index 19 of the wide text is the space between date and time, which RFC 3339 replaces with
    // T; the two substr() calls rebuild the text around it. The separator must therefore be found
    // from the end, or by search, and not at the fixed index 10 of a four-digit year.
    EXPECT_EQ(std::string(room, static_cast<std::size_t>(message - room)),
              "<2>[" + wide_year.substr(0, 19) + "T" + wide_year.substr(20) +
                  ".999-03:30]:[CRITICAL  ]--[");
}

// A JSON line's prefix: the time in RFC 3339 whatever the shape (to the microsecond for
// HLOG_TIME_US, in UTC for HLOG_TIME_RFC3339_UTC), the level's name unfilled, and the journal's
// mark before the object.
struct JsonPrefixCase {
    hlog_time shape;
    hlog_level level;
    long long offset;
    bool journal;
    const char* expected;
};

// Each row is put down with 123456789 ns, so the fraction reads .123, or .123456 for the
// microsecond shape, and even the seconds shape gets milliseconds. In the UTC row the offset of
// 3600 is ignored and Z written; the hour stays 10, because compose() formats the text it is given
// and does not convert it. Each expected string ends inside the open "msg" value, where the
// message begins.
const JsonPrefixCase kJsonPrefixes[] = {
    {hlog_time::HLOG_TIME_SECONDS, hlog_level::HLOG_INFO, 3600, false,
     R"({"time":"2026-12-21T10:00:00.123+01:00","level":"INFO","msg":")"},
    {hlog_time::HLOG_TIME_MS, hlog_level::HLOG_WARN, -12600, false,
     R"({"time":"2026-12-21T10:00:00.123-03:30","level":"WARNING","msg":")"},
    {hlog_time::HLOG_TIME_US, hlog_level::HLOG_ERR, 19800, false,
     R"({"time":"2026-12-21T10:00:00.123456+05:30","level":"ERROR","msg":")"},
    {hlog_time::HLOG_TIME_RFC3339, hlog_level::HLOG_CRIT, 0, false,
     R"({"time":"2026-12-21T10:00:00.123+00:00","level":"CRITICAL","msg":")"},
    {hlog_time::HLOG_TIME_RFC3339_UTC, static_cast<hlog_level>(9), 3600, false,
     R"({"time":"2026-12-21T10:00:00.123Z","level":"UNKNOWN","msg":")"},
    {hlog_time::HLOG_TIME_MS, hlog_level::HLOG_INFO, hlog_detail::unknown_offset, false,
     R"({"time":"2026-12-21T10:00:00.123-00:00","level":"INFO","msg":")"},
    {hlog_time::HLOG_TIME_US, hlog_level::HLOG_CRIT, -12600, true,
     R"(<2>{"time":"2026-12-21T10:00:00.123456-03:30","level":"CRITICAL","msg":")"},
};

TEST(LinePrefix, ComposesAJsonLinesHeadWithItsTimeInRfc3339InEveryShape) {
    for (const JsonPrefixCase& c : kJsonPrefixes) {
        SCOPED_TRACE(c.expected);
        line_prefix prefix{};
        prefix_cache::compose(prefix,
                              {kTimeText,
                               sizeof kTimeText - 1,
                               {hlog_line_format::HLOG_LINE_JSON, c.shape},
                               c.offset},
                              c.level, c.journal);
        // The composed prefix carries its format along, as put_prefix() is not told the style
        // again.
        EXPECT_TRUE(prefix.json);
        char room[hlog_detail::prefix_capacity + 8];
        std::memset(room, '#', sizeof room);
        char* const message = hlog_detail::put_prefix(room, prefix, 123456789);
        EXPECT_EQ(std::string(room, static_cast<std::size_t>(message - room)), c.expected);
        // The JSON head is longer than a text one but has to keep to the same prefix_capacity.
        EXPECT_EQ(std::string(room + hlog_detail::prefix_capacity, 8), std::string(8, '#'));
    }
}

// Six fraction digits, a numeric offset, the mark and the longest level name together with the
// 28-character time. Nothing may be cut here, because a lost quote or key would make the whole
// line invalid JSON.
TEST(LinePrefix, KeepsAJsonLinesKeysWholeInTheWidestShapeOfAFarYear) {
    const std::string wide_year = "-292277022657-01-27 08:29:52";
    line_prefix prefix{};
    prefix_cache::compose(prefix,
                          {wide_year.c_str(),
                           wide_year.size(),
                           {hlog_line_format::HLOG_LINE_JSON, hlog_time::HLOG_TIME_US},
                           -12600},
                          hlog_level::HLOG_CRIT, true);
    char room[hlog_detail::prefix_capacity];
    char* const message = hlog_detail::put_prefix(room, prefix, 999999999);
    EXPECT_EQ(std::string(room, static_cast<std::size_t>(message - room)),
              "<2>{\"time\":\"" + wide_year.substr(0, 19) + "T" + wide_year.substr(20) +
                  ".999999-03:30\",\"level\":\"CRITICAL\",\"msg\":\"");
}

// The source field goes between the level and "--[" in every shape of the time, within the
// room head_capacity() gives.
TEST(LinePrefix, PutsTheSourceFieldAfterTheLevelInEveryShapeWithinItsRoom) {
    // Longer than the 255 characters kept of a file name, so the last site below is cut.
    const std::string long_name(300, 'n');
    const std::string long_path = "dir/" + long_name;
    struct SiteCase {
        hlog_detail::source_site site;
        std::string field;
    };
    // The name starts after the last slash or backslash, whichever system's path it is. 2147483647
    // is the largest 32-bit int and so the widest line number, ten digits. An empty path still
    // gives a well-formed field, and the 300-letter name is cut to 255 while its line number stays
    // whole.
    const SiteCase sites[] = {
        {{"src/main.cpp", 42}, ":[main.cpp:42]--["},
        {{"C:\\work\\app\\main.cpp", 7}, ":[main.cpp:7]--["},
        {{"main.cpp", 2147483647}, ":[main.cpp:2147483647]--["},
        {{"", 0}, ":[:0]--["},
        {{long_path.c_str(), 1}, ":[" + long_name.substr(0, 255) + ":1]--["},
    };
    const std::string wide_year = "-292277022657-01-27 08:29:52";
    for (const ShapeCase& c : kShapes) {
        for (const SiteCase& s : sites) {
            for (const bool journal : {false, true}) {
                // Just the first 40 characters of the field go into the trace, to keep the
                // 255-letter name out of a failure message.
                SCOPED_TRACE(std::string(c.expected) + s.field.substr(0, 40) +
                             (journal ? ", journal" : ""));
                line_prefix prefix{};
                prefix_cache::compose(prefix,
                                      {kTimeText, sizeof kTimeText - 1, text_in(c.shape), c.offset},
                                      hlog_level::HLOG_INFO, journal);
                // With a site the head needs the source field's capacity on top of the prefix's;
                // the last eight bytes are the guard.
                char room[hlog_detail::prefix_capacity + hlog_detail::source_field_capacity + 8];
                std::memset(room, '#', sizeof room);
                const char* const message = hlog_detail::put_prefix(room, prefix, c.nanos, &s.site);
                EXPECT_EQ(
                    std::string(room, static_cast<std::size_t>(message - room)),
                    std::string(journal ? "<6>" : "") + c.expected + ":[INFO      ]" + s.field);
                // head_capacity() is what a caller reserves for this site, so not a byte at or
                // beyond it may change, including any that a block copy writes past the real end.
                EXPECT_EQ(std::string(room + hlog_detail::head_capacity(&s.site), 8),
                          std::string(8, '#'));
            }
        }
    }
    // The widest prefix there is, with the longest field.
    line_prefix prefix{};
    prefix_cache::compose(
        prefix,
        {wide_year.c_str(), wide_year.size(), text_in(hlog_time::HLOG_TIME_RFC3339), -12600},
        hlog_level::HLOG_CRIT, true);
    char room[hlog_detail::prefix_capacity + hlog_detail::source_field_capacity + 8];
    std::memset(room, '#', sizeof room);
    // Index 4 is the site with the cut name, and this joins it to the wide year. The exact text is
    // checked elsewhere; here the point is that the largest head still fits what head_capacity()
    // promises.
    const char* const message = hlog_detail::put_prefix(room, prefix, 0, &sites[4].site);
    EXPECT_LE(static_cast<std::size_t>(message - room), hlog_detail::head_capacity(&sites[4].site));
    EXPECT_EQ(std::string(room + hlog_detail::head_capacity(&sites[4].site), 8),
              std::string(8, '#'));
}

// In a JSON line the source field is "file" and "line" after "level", the file's base name
// JSON text as the message is (a #line can give it a quote or a control byte), cut between
// whole escapes to the room a text line's name has.
TEST(LinePrefix, PutsAJsonLinesFileAndLineAfterItsLevelTheNameAsJsonText) {
    // Each quote takes two bytes once escaped. Of the 255 bytes for a name, 127 escapes use 254,
    // and the last byte stays unused because half an escape would leave a lone backslash before
    // the closing quote.
    const std::string quotes(300, '"');
    std::string escaped_quotes;
    for (int piece = 0; piece < 127; ++piece) {
        escaped_quotes += "\\\"";
    }
    struct SiteCase {
        hlog_detail::source_site site;
        std::string keys;
    };
    const SiteCase sites[] = {
        {{"src/main.cpp", 42}, R"(,"file":"main.cpp","line":42,"msg":")"},
        {{"C:\\work\\app\\main.cpp", 7}, R"(,"file":"main.cpp","line":7,"msg":")"},
        {{"dir/say \"hi\".cpp", 2147483647},
         R"(,"file":"say \"hi\".cpp","line":2147483647,"msg":")"},
        {{"gen/tab\tnew\nline\x01\x7f.cpp", 3},
         R"(,"file":"tab\tnew\nline\u0001\u007f.cpp","line":3,"msg":")"},
        {{"gen/caf\xc3\xa9\xff.cpp", 5},
         ",\"file\":\"caf\xc3\xa9\xef\xbf\xbd.cpp\",\"line\":5,\"msg\":\""},
        {{"", 0}, R"(,"file":"","line":0,"msg":")"},
        {{quotes.c_str(), 1}, ",\"file\":\"" + escaped_quotes + "\",\"line\":1,\"msg\":\""},
    };
    for (const JsonPrefixCase& c : kJsonPrefixes) {
        for (const SiteCase& s : sites) {
            SCOPED_TRACE(std::string(c.expected) + s.keys.substr(0, 40));
            line_prefix prefix{};
            prefix_cache::compose(prefix,
                                  {kTimeText,
                                   sizeof kTimeText - 1,
                                   {hlog_line_format::HLOG_LINE_JSON, c.shape},
                                   c.offset},
                                  c.level, c.journal);
            char room[hlog_detail::prefix_capacity + hlog_detail::source_field_capacity + 8];
            std::memset(room, '#', sizeof room);
            const char* const message = hlog_detail::put_prefix(room, prefix, 123456789, &s.site);
            const std::string without = c.expected;
            // The last eight characters of the expected head are the ,"msg":" part. They come off
            // here and return at the end of s.keys, behind the file and line.
            EXPECT_EQ(std::string(room, static_cast<std::size_t>(message - room)),
                      without.substr(0, without.size() - 8) + s.keys);
            EXPECT_EQ(std::string(room + hlog_detail::head_capacity(&s.site), 8),
                      std::string(8, '#'));
        }
    }
}

// `from` is the index in `text` where the message begins; newlines are looked for from there on.
struct MarkCase {
    const char* text;
    std::size_t from;
    const char* expected;
};

// The prefix "<6>[t]--[" is nine bytes long, hence 9. A blank line gets its mark like any other,
// and so does the empty rest after a final newline, so the third row gains three marks. In a text
// line that rest holds the closing bracket, which lands on a line of its own.
const MarkCase kMarks[] = {
    {"<6>[t]--[one line", 9, "<6>[t]--[one line"},
    {"<6>[t]--[two\nlines", 9, "<6>[t]--[two\n<6>lines"},
    {"<6>[t]--[\n\nends\n", 9, "<6>[t]--[\n<6>\n<6>ends\n<6>"},
    // A newline before `from` is the prefix's, and is left as it is.
    {"<6>\n[t]--[a\nb", 10, "<6>\n[t]--[a\n<6>b"},
};

TEST(JournalMark, FollowsEveryNewlineOfTheMessage) {
    for (const MarkCase& c : kMarks) {
        SCOPED_TRACE(c.text);
        char text[64] = {};
        std::size_t size = std::strlen(c.text);
        std::memcpy(text, c.text, size);
        // The text grows in place and `size` is updated with it: "two\nlines" gains three bytes
        // for its one newline. The array is larger than the longest expected result, so success is
        // required here.
        ASSERT_TRUE(hlog_detail::mark_lines(text, c.from, size, sizeof text, "<6>", 3));
        EXPECT_EQ(std::string(text, size), c.expected);
    }
}

// The marks go in all together or not at all. After a refusal both the buffer and `size` must be
// as before, so that the caller can still use the unmarked text.
TEST(JournalMark, LeavesTheTextAsItIsWhenTheMarksWouldNotFit) {
    char text[32] = "[a\nb\nc\nd]";
    std::size_t size = std::strlen(text);
    const std::string before(text, size);
    // Nine bytes and three marks of three make 18, past a room of 17.
    EXPECT_FALSE(hlog_detail::mark_lines(text, 1, size, 17, "<6>", 3));
    EXPECT_EQ(std::string(text, size), before);
    // Eighteen fits exactly, so the limit is inclusive and no byte is held back for a terminator.
    EXPECT_TRUE(hlog_detail::mark_lines(text, 1, size, 18, "<6>", 3));
    EXPECT_EQ(std::string(text, size), "[a\n<6>b\n<6>c\n<6>d]");
}

// The stream variant has no capacity to respect: marks are written out along with the text instead
// of being inserted into a buffer.
TEST(JournalMark, IsWrittenIntoAStreamAfterEachNewline) {
    std::FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    const char text[] = "a\nbb\n\nccc";
    // The nine bytes hold three newlines, so 18 come out. The first line gets no mark from this
    // call, as a mark follows a newline and never opens the text.
    hlog_detail::write_marking_lines(stream, text, sizeof text - 1, "<4>", 3);
    // C requires a repositioning call between writing a stream and reading it; this one also goes
    // back to the first byte.
    std::rewind(stream);
    char read[64] = {};
    const std::size_t size = std::fread(read, 1, sizeof read, stream);
    std::fclose(stream);
    EXPECT_EQ(std::string(read, size), "a\n<4>bb\n<4>\n<4>ccc");
}

}  // namespace
