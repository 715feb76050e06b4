// Control characters an argument brings are written as visible escapes, so no argument can
// forge a record or drive the terminal of whoever reads the log; the format's own text, tabs
// and UTF-8 stay as they are, and the switch gives the raw bytes back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "busy_stdout.hpp"
#include "capture.hpp"
#include "escapes.hpp"
#include "hlog.hpp"
#include "log_line.hpp"
#include "platform.hpp"
#if !defined(_WIN32)
#include "child_process.hpp"
#endif

namespace {

const std::string kForged = "bob\n[2026-01-01 00:00:00]:[CRITICAL  ]--[forged record";
const std::string kLong = std::string(5000, 'a') + "\nb";

const std::string kThroughout = controls_throughout();

// Positional formats are POSIX's, not ISO C++'s, which -Wpedantic holds the format to.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#endif
[[maybe_unused]] void log_positional(hlog* l) {
    l->WRITE_LOG(hlog_level::HLOG_INFO, "%2$s then %1$s", "one\n", "two\r");
}
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

struct EscapeCase {
    const char* name;
    std::function<void(hlog*)> write;
    std::string message;  // the bytes between "]--[" and the closing "]\n"
};

const EscapeCase kCases[] = {
    {"a forged record",
     [](hlog* l) { l->WRITE_LOG(hlog_level::HLOG_INFO, "login %s", kForged.c_str()); },
     "login bob\\n[2026-01-01 00:00:00]:[CRITICAL  ]--[forged record"},
    {"CR, a screen clear, an OSC 52 ended by BEL",
     [](hlog* l) {
         l->WRITE_LOG(hlog_level::HLOG_WARN, "%s|%s|%s", "a\rb", "\x1b[2J", "\x1b]52;c;aGk=\x07");
     },
     "a\\rb|\\x1b[2J|\\x1b]52;c;aGk=\\x07"},
    {"NUL and ESC through %c",
     [](hlog* l) { l->WRITE_LOG(hlog_level::HLOG_INFO, "[%c][%c][%c]", 0, 27, 'x'); },
     "[\\x00][\\x1b][x]"},
    {"a C1 CSI in UTF-8, and DEL",
     [](hlog* l) {
         l->WRITE_LOG(hlog_level::HLOG_INFO, "%s",
                      "\xc2\x9b"
                      "2J\x7f");
     },
     "\\xc2\\x9b2J\\x7f"},
    {"tab, printable UTF-8 and invalid UTF-8 stay",
     [](hlog* l) { l->WRITE_LOG(hlog_level::HLOG_INFO, "%s", "a\tb \xc3\xa9 \xc2\xa0 \xff\xc2"); },
     "a\tb \xc3\xa9 \xc2\xa0 \xff\xc2"},
    {"the format's own newline and escape stay",
     [](hlog* l) { l->WRITE_LOG(hlog_level::HLOG_INFO, "two\nlines \x1b[1m%s", "x\ny"); },
     "two\nlines \x1b[1mx\\ny"},
    {"precision counts the argument's bytes, width the escaped text",
     [](hlog* l) { l->WRITE_LOG(hlog_level::HLOG_INFO, "[%.3s][%5s][%-4s]", "a\nbc", "\n", "\r"); },
     "[a\\nb][   \\n][\\r  ]"},
    {"an argument over 4 KiB with a newline in it",
     [](hlog* l) { l->WRITE_LOG(hlog_level::HLOG_INFO, "%s", kLong.c_str()); },
     std::string(5000, 'a') + "\\nb"},
    {"an argument of over 60 KiB with bytes to escape all through it",
     [](hlog* l) { l->WRITE_LOG(hlog_level::HLOG_INFO, "<%s>", kThroughout.c_str()); },
     "<" + escaped(kThroughout) + ">"},
    {"a wide string",
     [](hlog* l) {
         l->WRITE_LOG(hlog_level::HLOG_INFO, "%ls|%lc", L"a\nb\x1b", static_cast<wint_t>(L'\r'));
     },
     "a\\nb\\x1b|\\r"},
#if !defined(_WIN32)  // the Windows C runtime's printf has no positional arguments
    {"a positional format", log_positional, "two\\r then one\\n"},
#endif
};

// The message of the one line `write` puts out, with its prefix and line end checked.
std::string message_of(const std::function<void(hlog*)>& write, bool busy) {
    const std::string out = output_of(write, busy);
    const std::size_t start = out.find("]--[");
    EXPECT_NE(start, std::string::npos) << out;
    EXPECT_GE(out.size(), 2u);
    if (start == std::string::npos || out.size() < start + 6 ||
        out.compare(out.size() - 2, 2, "]\n") != 0) {
        ADD_FAILURE() << "not one line: " << out;
        return out;
    }
    return out.substr(start + 4, out.size() - start - 6);
}

TEST(Escapes, ControlCharactersFromArgumentsAreWrittenAsEscapes) {
    ASSERT_TRUE(hlog::escape_controls()) << "escaping is on by default";
    for (const EscapeCase& c : kCases) {
        for (const bool busy : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (busy ? ", stream busy" : ", stream free"));
            EXPECT_EQ(message_of(c.write, busy), c.message);
        }
    }
}

TEST(Escapes, TheReferenceEscapesTheBytesTheReadmeNames) {
    EXPECT_EQ(escaped("a\nb\rc\x01\td\x7f\xc2\x85\xc2\xa0\xc2"),
              "a\\nb\\rc\\x01\td\\x7f\\xc2\\x85\xc2\xa0\xc2");
    EXPECT_GT(kThroughout.size(), 60000u);
}

TEST(Escapes, TurnedOffTheArgumentsBytesComeOutRaw) {
    hlog::set_escape_controls(false);
    EXPECT_FALSE(hlog::escape_controls());
    const std::string raw = message_of(
        [](hlog* l) { l->WRITE_LOG(hlog_level::HLOG_INFO, "login %s%c", kForged.c_str(), 27); },
        false);
    hlog::set_escape_controls(true);
    EXPECT_EQ(raw, "login " + kForged + "\x1b");
    EXPECT_TRUE(hlog::escape_controls());
}

#if !defined(_WIN32)
// With threads contending for the stream, and with it unbuffered, every forging argument still
// leaves one whole record.
TEST(Escapes, ContendingThreadsAndUnbufferedOutputKeepEachRecordWhole) {
    for (const char* buffering : {"default", "none"}) {
        SCOPED_TRACE(buffering);
        output_sink out(sink_kind::pipe);
        const pid_t pid =
            start_child({HLOG_ESCAPE_CHILD_PATH, buffering, "8", "500"}, out.child_end());
        const bool drained = out.read_to_end(milliseconds(20000));
        const child_end end = wait_child(pid, milliseconds(5000));
        ASSERT_TRUE(drained && exited_zero(end)) << describe(end);
        const std::vector<std::string> lines = split_lines(out.text());
        EXPECT_EQ(lines.size(), 8u * 500u);
        for (const std::string& text : lines) {
            log_line line;
            ASSERT_TRUE(parse_log_line(text, line)) << text;
            ASSERT_EQ(line.level, "INFO") << text;
            ASSERT_NE(line.message.find("\\n[2026-01-01 00:00:00]:[CRITICAL  ]--[forged"),
                      std::string::npos)
                << text;
        }
    }
}

// The same with an argument of over 60 KiB, escaped all through it, from eight threads at once,
// buffered and unbuffered, into a file and a pipe: each record is the one line it was.
TEST(Escapes, ALongArgumentIsEscapedThroughoutWhateverTheStream) {
    const std::string message_tail = " " + escaped(controls_throughout());
    for (const sink_kind kind : {sink_kind::file, sink_kind::pipe}) {
        for (const char* buffering : {"default", "none"}) {
            SCOPED_TRACE(std::string(buffering) + " into a " + sink_name(kind));
            output_sink out(kind);
            const pid_t pid = start_child({HLOG_ESCAPE_CHILD_PATH, buffering, "8", "20", "long"},
                                          out.child_end());
            const bool drained = out.read_to_end(milliseconds(30000));
            const child_end end = wait_child(pid, milliseconds(30000));
            ASSERT_TRUE(drained && exited_zero(end)) << describe(end);
            out.arrived();
            const std::vector<std::string> lines = split_lines(out.text());
            EXPECT_EQ(lines.size(), 8u * 20u);
            for (const std::string& text : lines) {
                log_line line;
                ASSERT_TRUE(parse_log_line(text, line)) << text.substr(0, 200);
                int t = -1;
                int n = -1;
                int consumed = 0;
                ASSERT_EQ(std::sscanf(line.message.c_str(), "user %d.%d%n", &t, &n, &consumed), 2);
                ASSERT_TRUE(line.message.compare(static_cast<std::size_t>(consumed),
                                                 std::string::npos, message_tail) == 0)
                    << "line " << t << "." << n << " is not escaped as it should be";
            }
        }
    }
}
#endif

}  // namespace
