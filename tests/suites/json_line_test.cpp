// JSON lines as a program sees them in its own process: text until asked for, one object a line
// with time, level and msg in that order, the message's exact text whatever the escape switch
// says, and every line whole and of one shape while the format flips under 8 threads. The
// corpus test (json_lines_test.sh) reads the same lines as collectors do, on every path.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "busy_stdout.hpp"
#include "capture.hpp"
#include "hlog.hpp"
#include "log_line.hpp"

namespace {

// One JSON line taken apart by position: {"time":"T","level":"L","msg":"M"}, without its
// newline; false unless each piece is where the format puts it and the time is RFC 3339 to
// the millisecond or the microsecond, with its offset or "Z".
// Whether `text` has `shape`, 'd' where a digit goes and every other character as it is.
bool has_shape(const std::string& text, const std::string& shape) {
    if (text.size() != shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'd' ? !digit : text[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

// RFC 3339 to the millisecond or the microsecond, with an offset or "Z".
bool is_rfc3339(const std::string& time) {
    for (const char* fraction : {".ddd", ".dddddd"}) {
        const std::string head = std::string("dddd-dd-ddTdd:dd:dd") + fraction;
        if (has_shape(time, head + "Z") || has_shape(time, head + "+dd:dd") ||
            has_shape(time, head + "-dd:dd")) {
            return true;
        }
    }
    return false;
}

bool parse_json_line(const std::string& line, std::string& level, std::string& msg) {
    static const std::string head = "{\"time\":\"";
    static const std::string after_time = "\",\"level\":\"";
    static const std::string after_level = "\",\"msg\":\"";
    static const std::string tail = "\"}";
    if (line.compare(0, head.size(), head) != 0 || line.size() < head.size() + tail.size() ||
        line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    const std::size_t time_end = line.find(after_time, head.size());
    const std::size_t level_end =
        time_end == std::string::npos ? time_end : line.find(after_level, time_end);
    if (level_end == std::string::npos ||
        !is_rfc3339(line.substr(head.size(), time_end - head.size()))) {
        return false;
    }
    level = line.substr(time_end + after_time.size(), level_end - time_end - after_time.size());
    const std::size_t msg_start = level_end + after_level.size();
    msg = line.substr(msg_start, line.size() - tail.size() - msg_start);
    return true;
}

// Each test begins and ends with text lines and the escape switch on.
class JsonLines : public testing::Test {
protected:
    void SetUp() override { hlog::set_line_format(hlog_line_format::HLOG_LINE_JSON); }
    void TearDown() override {
        hlog::set_line_format(hlog_line_format::HLOG_LINE_TEXT);
        hlog::set_escape_controls(true);
    }
};

struct JsonCase {
    const char* name;
    std::function<void(hlog*)> write;
    const char* level;
    std::string msg;  // as it stands between the quotes
};

const std::string kLong = std::string(5000, 'a') + "\n\"" + std::string(5000, 'b');

const JsonCase kCases[] = {
    {"quotes and backslashes, the format's own and an argument's",
     [](hlog* l) { l->WRITE_LOG(hlog_level::HLOG_INFO, "say \"%s\" \\", "a\"b\\c"); }, "INFO",
     R"(say \"a\"b\\c\" \\)"},
    {"the format's own newline and tab, and an argument's newline",
     [](hlog* l) { l->WRITE_LOG(hlog_level::HLOG_WARN, "two\nlines\t%s", "x\ny"); }, "WARNING",
     R"(two\nlines\tx\ny)"},
    {"an argument that tries to end the record",
     [](hlog* l) { l->WRITE_LOG(hlog_level::HLOG_ERR, "user %s", "x\"}\n{\"level\":\"INFO"); },
     "ERROR", R"(user x\"}\n{\"level\":\"INFO)"},
    {"NUL and ESC through %c",
     [](hlog* l) { l->WRITE_LOG(hlog_level::HLOG_CRIT, "[%c][%c]", 0, 27); }, "CRITICAL",
     R"([\u0000][\u001b])"},
    {"DEL and a C1 control, UTF-8 as it is",
     [](hlog* l) {
         l->WRITE_LOG(hlog_level::HLOG_INFO, "%s",
                      "\x7f\xc2\x9b"
                      " gr\xc3\xbc\xc3\x9f"
                      "e");
     },
     "INFO",
     "\\u007f\\u009b gr\xc3\xbc\xc3\x9f"
     "e"},
    {"each bad byte U+FFFD",
     [](hlog* l) { l->WRITE_LOG(hlog_level::HLOG_INFO, "%s|", "\xff\xe2\x82"); }, "INFO",
     "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd|"},
    {"a level outside the enumeration",
     [](hlog* l) { l->WRITE_LOG(static_cast<hlog_level>(9), "odd %d", 9); }, "UNKNOWN", "odd 9"},
    {"a conversion left to the C library",
     [](hlog* l) { l->WRITE_LOG(hlog_level::HLOG_INFO, "%a|%5.1Lf", 1.0, 2.25L); }, "INFO",
     "0x1p+0|  2.2"},
    {"a message longer than a line finished on the stack",
     [](hlog* l) { l->WRITE_LOG(hlog_level::HLOG_INFO, "%s", kLong.c_str()); }, "INFO",
     std::string(5000, 'a') + "\\n\\\"" + std::string(5000, 'b')},
};

std::string captured(const std::function<void(hlog*)>& write) {
    stdout_capture capture;
    write(hlog::getLogger());
    return capture.finish();
}

TEST(JsonLineFormat, IsTextUntilAskedForAndSaysWhichIsInForce) {
    EXPECT_EQ(hlog::line_format(), hlog_line_format::HLOG_LINE_TEXT);
    log_line parsed;
    const std::string text =
        captured([](hlog* l) { l->WRITE_LOG(hlog_level::HLOG_INFO, "plain %d", 1); });
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(parse_log_line(text.substr(0, text.size() - 1), parsed)) << text;
    hlog::set_line_format(hlog_line_format::HLOG_LINE_JSON);
    EXPECT_EQ(hlog::line_format(), hlog_line_format::HLOG_LINE_JSON);
    hlog::set_line_format(hlog_line_format::HLOG_LINE_TEXT);
    EXPECT_EQ(hlog::line_format(), hlog_line_format::HLOG_LINE_TEXT);
}

TEST(JsonLineFormat, AValueOutsideTheEnumerationWritesText) {
    hlog::set_line_format(static_cast<hlog_line_format>(7));
    EXPECT_EQ(hlog::line_format(), hlog_line_format::HLOG_LINE_TEXT);
    const std::string text =
        captured([](hlog* l) { l->WRITE_LOG(hlog_level::HLOG_INFO, "plain %d", 2); });
    log_line parsed;
    EXPECT_TRUE(parse_log_line(text.substr(0, text.size() - 1), parsed)) << text;
    hlog::set_line_format(hlog_line_format::HLOG_LINE_TEXT);
}

TEST_F(JsonLines, WritesEachMessageAsOneObjectWithItsExactText) {
    for (const bool escape : {true, false}) {
        // The visible-escape switch has no say: JSON's own escaping is what makes it safe.
        hlog::set_escape_controls(escape);
        for (const JsonCase& c : kCases) {
            const std::string out = captured(c.write);
            ASSERT_FALSE(out.empty()) << c.name;
            EXPECT_EQ(out.back(), '\n') << c.name;
            EXPECT_EQ(out.find('\n'), out.size() - 1) << c.name << ": not one line";
            std::string level;
            std::string msg;
            ASSERT_TRUE(parse_json_line(out.substr(0, out.size() - 1), level, msg))
                << c.name << ": " << out.substr(0, 200);
            EXPECT_EQ(level, c.level) << c.name;
            EXPECT_EQ(msg, c.msg) << c.name << ", escape switch " << escape;
        }
    }
}

// An HLOG line that shows its source carries "file" (the base name) and "line" after "level",
// on a free stream and a busy one, and for a message longer than a line finished on the stack;
// a WRITE_LOG line carries neither, nor does an HLOG line while the source is not shown.
TEST_F(JsonLines, AnHlogLineThatShowsItsSourceCarriesFileAndLineAfterLevel) {
    hlog::set_threshold(hlog_level::HLOG_DEBUG);
    struct SitedCase {
        const char* name;
        std::function<int()> write;  // returns the line of its call, 0 for WRITE_LOG
        const char* level;
        std::string msg;
    };
    const SitedCase cases[] = {
        {"a short message",
         [] {
             HLOG(INFO, "user %d", 7);
             return __LINE__ - 1;
         },
         "INFO", "user 7"},
        {"DEBUG, with quotes to escape",
         [] {
             HLOG(DEBUG, "say \"%s\"", "hi");
             return __LINE__ - 1;
         },
         "DEBUG", R"(say \"hi\")"},
        {"a long message",
         [] {
             HLOG(ERR, "%s", kLong.c_str());
             return __LINE__ - 1;
         },
         "ERROR", std::string(5000, 'a') + "\\n\\\"" + std::string(5000, 'b')},
        {"WRITE_LOG",
         [] {
             hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_WARN, "plain %d", 1);
             return 0;
         },
         "WARNING", "plain 1"},
    };
    static const std::string head = "{\"time\":\"";
    for (const bool shown : {true, false}) {
        for (const bool busy : {false, true}) {
            for (const SitedCase& c : cases) {
                SCOPED_TRACE(std::string(c.name) + (busy ? ", stream busy" : ", stream free") +
                             (shown ? ", source shown" : ", source not shown"));
                hlog::set_source_location(shown);
                int line = 0;
                const std::string out = output_of([&](hlog*) { line = c.write(); }, busy);
                hlog::set_source_location(false);
                const std::size_t time_end = out.find("\",\"level\":\"");
                ASSERT_EQ(out.compare(0, head.size(), head), 0) << out.substr(0, 200);
                ASSERT_NE(time_end, std::string::npos) << out.substr(0, 200);
                EXPECT_TRUE(is_rfc3339(out.substr(head.size(), time_end - head.size())));
                const std::string source =
                    shown && line != 0
                        ? ",\"file\":\"json_line_test.cpp\",\"line\":" + std::to_string(line)
                        : "";
                EXPECT_EQ(out.substr(time_end), std::string("\",\"level\":\"") + c.level + "\"" +
                                                    source + ",\"msg\":\"" + c.msg + "\"}\n");
            }
        }
    }
    hlog::set_threshold(hlog_level::HLOG_INFO);
}

// A format set while threads log acts from each thread's next line: every line is whole, and
// either a text line or a JSON one, never a mix.
TEST(JsonLineFormat, FlippingWhileEightThreadsLogLeavesEveryLineWholeInOneShape) {
    constexpr int threads = 8;
    constexpr int lines = 3000;
    std::string out;
    {
        stdout_capture capture;
        std::atomic<bool> done{false};
        // Halfway, every thread waits for JSON and writes a line in it before the flips go on:
        // on a machine too busy to run the flipping thread meanwhile, JSON lines still come.
        std::atomic<int> halfway{0};
        std::atomic<bool> json_at_halfway{false};
        std::atomic<int> written_at_halfway{0};
        std::thread flipper([&] {
            for (int n = 0; !done.load(); ++n) {
                if (!json_at_halfway.load() && halfway.load() == threads) {
                    hlog::set_line_format(hlog_line_format::HLOG_LINE_JSON);
                    json_at_halfway.store(true);
                    while (written_at_halfway.load() != threads) {
                        std::this_thread::yield();
                    }
                }
                hlog::set_line_format(n % 2 == 0 ? hlog_line_format::HLOG_LINE_JSON
                                                 : hlog_line_format::HLOG_LINE_TEXT);
                std::this_thread::yield();
            }
        });
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([&, t] {
                for (int n = 0; n < lines; ++n) {
                    if (n == lines / 2) {
                        halfway.fetch_add(1);
                        while (!json_at_halfway.load()) {
                            std::this_thread::yield();
                        }
                    }
                    hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_WARN, "thread %d line %d \"%s\"",
                                                 t, n, n % 100 == 0 ? kLong.c_str() : "q");
                    if (n == lines / 2) {
                        written_at_halfway.fetch_add(1);
                    }
                }
            });
        }
        for (std::thread& w : writers) {
            w.join();
        }
        done.store(true);
        flipper.join();
        hlog::set_line_format(hlog_line_format::HLOG_LINE_TEXT);
        out = capture.finish();
    }
    int text = 0;
    int json = 0;
    for (const std::string& line : split_lines(out)) {
        log_line parsed;
        std::string level;
        std::string msg;
        if (parse_log_line(line, parsed)) {
            ++text;
        } else if (parse_json_line(line, level, msg)) {
            ++json;
        } else {
            ADD_FAILURE() << "neither a text line nor a JSON one: " << line.substr(0, 200);
            break;
        }
    }
    EXPECT_EQ(text + json, threads * lines);
    EXPECT_GT(json, 0);
}

}  // namespace
