/*
 * Checks the bytes of whole text lines logged through hlog, from the level field to the closing
 * bracket and newline. Most tests hand a lambda to line_after_time(), which captures the output,
 * checks the bracketed time and returns the rest, so expected strings never depend on the clock.
 * The level and message tables feed the parameterised loops, and some loops run again with the
 * stream busy to show that the text does not change. The threshold is shared by the whole process,
 * so the fixture lowers it before each test and puts it back afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "busy_stdout.hpp"
#include "capture.hpp"
#include "hlog.hpp"
#include "log_line.hpp"
#include "platform.hpp"

namespace {

// `name` is the bare level text, as hlog_level_to_string() gives it and a parsed line reports it;
// `field` is the same text as it stands in the line, bracketed and filled.
struct LevelCase {
    hlog_level level;
    const char* name;
    const char* field;
};

// The field is ten columns between its brackets, so CRITICAL gets two spaces and INFO six. The
// last three values lie outside the named levels, one just past them, one negative and one large,
// and all must come out as UNKNOWN and still be written.
const LevelCase kLevels[] = {
    {hlog_level::HLOG_DEBUG, "DEBUG", "[DEBUG     ]"},
    {hlog_level::HLOG_INFO, "INFO", "[INFO      ]"},
    {hlog_level::HLOG_WARN, "WARNING", "[WARNING   ]"},
    {hlog_level::HLOG_ERR, "ERROR", "[ERROR     ]"},
    {hlog_level::HLOG_CRIT, "CRITICAL", "[CRITICAL  ]"},
    {static_cast<hlog_level>(4), "UNKNOWN", "[UNKNOWN   ]"},
    {static_cast<hlog_level>(-2), "UNKNOWN", "[UNKNOWN   ]"},
    {static_cast<hlog_level>(1000), "UNKNOWN", "[UNKNOWN   ]"},
};

// Logs through `write` (with the stream busy when `busy`) and returns the one line it wrote,
// checking that the line starts with a bracketed time text and that nothing else came out.
std::string line_after_time(const std::function<void(hlog*)>& write, bool busy = false) {
    const std::string out = output_of(write, busy);
    // The opening bracket is at index 0, the 19 characters of the time at 1 to 19 and the closing
    // bracket at 20, which makes 21 bytes before the part returned.
    EXPECT_GE(out.size(), 21u);
    EXPECT_EQ(out[0], '[');
    EXPECT_TRUE(is_time_text(out.substr(1, 19))) << out;
    EXPECT_EQ(out[20], ']');
    return out.substr(21);
}

// DEBUG is written only when asked for; these tests ask.
class LineFormat : public testing::Test {
protected:
    // Without this the DEBUG row of kLevels would write nothing and the tests that walk the table
    // would fail on it.
    void SetUp() override { hlog::set_threshold(hlog_level::HLOG_DEBUG); }
    void TearDown() override { hlog::set_threshold(hlog_level::HLOG_INFO); }
};

TEST_F(LineFormat, PadsEachLevelNameToTenColumns) {
    for (const LevelCase& c : kLevels) {
        SCOPED_TRACE(static_cast<int>(c.level));
        EXPECT_EQ(hlog_level_to_string(c.level), c.name);
        // Comparing everything after the time, newline included, also catches stray bytes at
        // either end of the message.
        const std::string rest = line_after_time(
            [&](hlog* logger) { logger->WRITE_LOG(c.level, "This is a logger info"); });
        EXPECT_EQ(rest, std::string(":") + c.field + "--[This is a logger info]\n");
    }
}

TEST_F(LineFormat, WritesTheSpecimenLineForAWarning) {
    const std::string rest = line_after_time(
        [](hlog* logger) { logger->WRITE_LOG(hlog_level::HLOG_WARN, "This is a logger info"); });
    EXPECT_EQ(rest, ":[WARNING   ]--[This is a logger info]\n");
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

struct MessageCase {
    const char* what;
    std::function<void(hlog*)> write;
    std::string message;
};

const std::string kLong(5000, 'x');
// Here the format itself is long, not an argument: 3000 letters and one conversion, which 7 turns
// into 3001 characters.
const std::string kLongFormat = std::string(3000, 'f') + "%d";

// Each row pairs a logging call at INFO with the message expected between the last brackets. kLong
// has to be defined above this table, because a row copies it while the table is being
// initialised.
const MessageCase kMessages[] = {
    {"a decimal conversion takes the next argument",
     [](hlog* l) { l->WRITE_LOG(hlog_level::HLOG_INFO, "count=%d", 3); }, "count=3"},
    {"several conversions in order",
     [](hlog* l) {
         // %05.1f rounds 3.14159 to 3.1 and fills it with zeros to five columns, giving 003.1; 255
         // in hexadecimal is ff.
         l->WRITE_LOG(hlog_level::HLOG_INFO, "%s=%05.1f %x %c", "pi", 3.14159, 255, 'z');
     },
     "pi=003.1 ff z"},
    {"a doubled percent writes one",
     [](hlog* l) { l->WRITE_LOG(hlog_level::HLOG_INFO, "100%% sure"); }, "100% sure"},
    {"a message is expanded, never copied as it stands",
     [](hlog* l) { l->WRITE_LOG(hlog_level::HLOG_INFO, "%s", "%d %s %n"); }, "%d %s %n"},
    {"an empty format", [](hlog* l) { l->WRITE_LOG(hlog_level::HLOG_INFO, ""); }, ""},
    {"a trailing newline puts the bracket on the next line",
     [](hlog* l) { l->WRITE_LOG(hlog_level::HLOG_INFO, "two\nlines\n"); }, "two\nlines\n"},
    {"a long message comes out whole",
     [](hlog* l) { l->WRITE_LOG(hlog_level::HLOG_INFO, "%s", kLong.c_str()); }, kLong},
    {"a long format comes out whole",
     [](hlog* l) { l->WRITE_LOG(hlog_level::HLOG_INFO, kLongFormat.c_str(), 7); },
     std::string(3000, 'f') + "7"},
    {"a message that cannot be encoded still ends its line",
     [](hlog* l) { l->WRITE_LOG(hlog_level::HLOG_INFO, "before %ls", L"\u4e2d"); }, "before "},
};

#pragma GCC diagnostic pop

// Both passes compare against the same expected string, so a line written while the stream is busy
// must match the ordinary one byte for byte.
TEST_F(LineFormat, ExpandsTheFormatWithItsArgumentsWhetherOrNotTheStreamIsBusy) {
    for (const bool busy : {false, true}) {
        for (const MessageCase& c : kMessages) {
            SCOPED_TRACE(std::string(c.what) + (busy ? ", stream busy" : ", stream free"));
            EXPECT_EQ(line_after_time(c.write, busy), ":[INFO      ]--[" + c.message + "]\n");
        }
    }
}

// %n takes its argument, as printf does, and stores nothing: a format that writes to memory is
// the classic way in for one an attacker made.
TEST_F(LineFormat, StoresNothingForPercentN) {
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "stream busy" : "stream free");
        // A %n that stored would put 3 here, the length of "abc"; -1 is a value no count can give.
        // The 5 coming out after it shows that the pointer was still consumed and the later
        // argument did not shift.
        int count = -1;
        const std::string rest = line_after_time(
            [&](hlog* l) { l->WRITE_LOG(hlog_level::HLOG_INFO, "abc%n-%d", &count, 5); }, busy);
        EXPECT_EQ(rest, ":[INFO      ]--[abc-5]\n");
        EXPECT_EQ(count, -1);
    }
}

TEST_F(LineFormat, WritesEveryLevelAsItsOwnLineInCallOrder) {
    stdout_capture capture;
    for (const LevelCase& c : kLevels) {
        hlog::getLogger()->WRITE_LOG(c.level, "n");
    }
    const std::vector<std::string> lines = split_lines(capture.finish());
    // Has to stop the test on a mismatch, since the loop below indexes kLevels by line number.
    ASSERT_EQ(lines.size(), std::size(kLevels));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        log_line parsed;
        ASSERT_TRUE(parse_log_line(lines[i], parsed)) << lines[i];
        EXPECT_EQ(parsed.level, kLevels[i].name);
        EXPECT_EQ(parsed.message, "n");
    }
}

}  // namespace
