// The parts a line is made of, each on its own: the prefix as compose() lays it out and
// put_prefix() puts it down, and the journal's mark after a message's newlines.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "hlog.hpp"

namespace {

using hlog_detail::line_prefix;
using hlog_detail::prefix_cache;

std::string text_of(const line_prefix& prefix) {
    return std::string(prefix.text, prefix.size);
}

struct PrefixCase {
    hlog_level level;
    bool journal;
    const char* expected;
};

const PrefixCase kPrefixes[] = {
    {hlog_level::HLOG_INFO, false, "[2026-12-21 10:00:00]:[INFO      ]--["},
    {hlog_level::HLOG_WARN, false, "[2026-12-21 10:00:00]:[WARNING   ]--["},
    {hlog_level::HLOG_ERR, false, "[2026-12-21 10:00:00]:[ERROR     ]--["},
    {hlog_level::HLOG_CRIT, false, "[2026-12-21 10:00:00]:[CRITICAL  ]--["},
    {static_cast<hlog_level>(7), false, "[2026-12-21 10:00:00]:[UNKNOWN   ]--["},
    {hlog_level::HLOG_INFO, true, "<6>[2026-12-21 10:00:00]:[INFO      ]--["},
    {hlog_level::HLOG_WARN, true, "<4>[2026-12-21 10:00:00]:[WARNING   ]--["},
    {hlog_level::HLOG_ERR, true, "<3>[2026-12-21 10:00:00]:[ERROR     ]--["},
    {hlog_level::HLOG_CRIT, true, "<2>[2026-12-21 10:00:00]:[CRITICAL  ]--["},
    {static_cast<hlog_level>(-3), true, "<3>[2026-12-21 10:00:00]:[UNKNOWN   ]--["},
};

TEST(LinePrefix, ComposesTheTimeAndTheLevelFilledToTenWithTheJournalsMarkWhenAskedFor) {
    const char time_text[] = "2026-12-21 10:00:00";
    for (const PrefixCase& c : kPrefixes) {
        SCOPED_TRACE(c.expected);
        line_prefix prefix{};
        prefix_cache::compose(prefix, time_text, sizeof time_text - 1, c.level, c.journal);
        EXPECT_EQ(text_of(prefix), c.expected);
        EXPECT_EQ(prefix.mark_size, c.journal ? hlog_detail::journal_mark_size : 0u);
        EXPECT_EQ(prefix.text[prefix.size], '\0');
    }
}

TEST(LinePrefix, CutsATimeTextTooLongForItsRoomAndStillEndsAsAPrefix) {
    const std::string year_of_a_far_future(200, '9');
    for (const bool journal : {false, true}) {
        line_prefix prefix{};
        prefix_cache::compose(prefix, year_of_a_far_future.c_str(), year_of_a_far_future.size(),
                              hlog_level::HLOG_WARN, journal);
        const std::string text = text_of(prefix);
        EXPECT_EQ(prefix.size, hlog_detail::prefix_capacity - 1);
        EXPECT_EQ(text.substr(0, journal ? 4 : 1), journal ? "<4>[" : "[");
        EXPECT_EQ(text.substr(text.size() - 17), "]:[WARNING   ]--[");
    }
}

TEST(LinePrefix, IsPutDownWholeAndTheMessageBeginsRightAfterIt) {
    line_prefix prefix{};
    const char time_text[] = "2026-12-21 10:00:00";
    prefix_cache::compose(prefix, time_text, sizeof time_text - 1, hlog_level::HLOG_ERR, true);
    char room[hlog_detail::prefix_capacity + 8];
    std::memset(room, '#', sizeof room);
    const char* const message = hlog_detail::put_prefix(room, prefix);
    EXPECT_EQ(message, room + prefix.size);
    EXPECT_EQ(std::string(room, prefix.size), text_of(prefix));
    // Nothing past the block it writes is touched.
    EXPECT_EQ(std::string(room + hlog_detail::prefix_capacity, 8), std::string(8, '#'));
}

struct MarkCase {
    const char* text;
    std::size_t from;
    const char* expected;
};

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
        ASSERT_TRUE(hlog_detail::mark_lines(text, c.from, size, sizeof text, "<6>", 3));
        EXPECT_EQ(std::string(text, size), c.expected);
    }
}

TEST(JournalMark, LeavesTheTextAsItIsWhenTheMarksWouldNotFit) {
    char text[32] = "[a\nb\nc\nd]";
    std::size_t size = std::strlen(text);
    const std::string before(text, size);
    // Nine bytes and three marks of three make 18, past a room of 17.
    EXPECT_FALSE(hlog_detail::mark_lines(text, 1, size, 17, "<6>", 3));
    EXPECT_EQ(std::string(text, size), before);
    EXPECT_TRUE(hlog_detail::mark_lines(text, 1, size, 18, "<6>", 3));
    EXPECT_EQ(std::string(text, size), "[a\n<6>b\n<6>c\n<6>d]");
}

TEST(JournalMark, IsWrittenIntoAStreamAfterEachNewline) {
    std::FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    const char text[] = "a\nbb\n\nccc";
    hlog_detail::write_marking_lines(stream, text, sizeof text - 1, "<4>", 3);
    std::rewind(stream);
    char read[64] = {};
    const std::size_t size = std::fread(read, 1, sizeof read, stream);
    std::fclose(stream);
    EXPECT_EQ(std::string(read, size), "a\n<4>bb\n<4>\n<4>ccc");
}

}  // namespace
