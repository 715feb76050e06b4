// Long lines: every size from a short line to one far past the stream's buffer, and a message
// longer than INT_MAX bytes, where printf would fail. Whichever way a line goes in (straight
// into a free stream, finished first for a busy or an unbuffered one, or neither), it arrives
// whole and exact. Each case runs a child (children/long_child.cpp) and reads its output as a
// collector would.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "log_line.hpp"
#include "long_sizes.hpp"
#include "time_shape.hpp"

namespace {

// Reads the pipe to its end, checking each byte against the line the child logs: prefix,
// `size` times 'a', '|', `size` times 'b', "]\n", then one more line. Returns what went wrong.
std::string check_stream(int fd, std::size_t size) {
    const std::string tail = "]\n";
    std::size_t at = 0;  // bytes of the long line read so far
    std::string after;
    bool prefix_done = false;
    std::string prefix;
    static char chunk[1 << 16];
    static const std::string as(sizeof chunk, 'a');
    static const std::string bs(sizeof chunk, 'b');
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 60000) <= 0) {
            return "the child stopped writing";
        }
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        for (std::size_t i = 0; i < static_cast<std::size_t>(got);) {
            const char c = chunk[i];
            if (!prefix_done) {
                prefix += c;
                prefix_done =
                    prefix.size() >= 4 && prefix.compare(prefix.size() - 4, 4, "]--[") == 0;
                ++i;
                continue;
            }
            // A run of 'a' or of 'b' is compared a chunk at a time.
            const bool in_a = at < size;
            const bool in_b = at > size && at <= 2 * size;
            if (in_a || in_b) {
                const std::size_t run_end = in_a ? size : 2 * size + 1;
                std::size_t n = std::min(run_end - at, static_cast<std::size_t>(got) - i);
                if (std::memcmp(chunk + i, in_a ? as.data() : bs.data(), n) != 0) {
                    return "a byte near " + std::to_string(at) + " of the message is wrong";
                }
                at += n;
                i += n;
                continue;
            }
            if (at < 2 * size + 1 + tail.size()) {
                const char want = at == size ? '|' : tail[at - 2 * size - 1];
                if (c != want) {
                    return "byte " + std::to_string(at) + " of the message is wrong";
                }
                ++at;
            } else {
                after += c;
            }
            ++i;
        }
    }
    if (at != 2 * size + 1 + tail.size()) {
        return "the line ended after " + std::to_string(at) + " bytes of its message";
    }
    if (after.size() < 8 || after.compare(after.size() - 8, 8, "[after]\n") != 0) {
        return "the next line is not there whole: " + after.substr(0, 80);
    }
    return "";
}

// A line in one of the shapes the long lines are written in, taken apart: a text line
// "[time]:[LEVEL     ]--[message]" with its time in any shape, or a JSON line
// {"time":"T","level":"L","msg":"M"} whose message needs no escape. False when it is neither.
bool take_apart(const std::string& line, bool json, std::string& time, std::string& level,
                std::string& message) {
    const std::string head = json ? "{\"time\":\"" : "[";
    const std::string after_time = json ? "\",\"level\":\"" : "]:[";
    const std::string after_level = json ? "\",\"msg\":\"" : "]--[";
    const std::string tail = json ? "\"}" : "]";
    if (line.size() < head.size() + tail.size() || line.compare(0, head.size(), head) != 0 ||
        line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    const std::size_t time_end = line.find(after_time, head.size());
    const std::size_t level_end =
        time_end == std::string::npos ? time_end : line.find(after_level, time_end);
    if (level_end == std::string::npos) {
        return false;
    }
    time = line.substr(head.size(), time_end - head.size());
    level = line.substr(time_end + after_time.size(), level_end - time_end - after_time.size());
    const std::size_t at = level_end + after_level.size();
    message = line.substr(at, line.size() - tail.size() - at);
    return true;
}

// The shapes a long line is tried in: the default text line, one whose time shows the
// millisecond, and a JSON line; each with the time text it must have and its level's field.
struct LineShape {
    const char* name;
    std::vector<std::string> env;
    hlog_time time;
    bool json;
};
const LineShape kLineShapes[] = {
    {"text", {}, hlog_time::HLOG_TIME_SECONDS, false},
    {"text to the millisecond", {"HLOG_TIME=ms"}, hlog_time::HLOG_TIME_MS, false},
    {"json", {"HLOG_FORMAT=json"}, hlog_time::HLOG_TIME_RFC3339, true},
};

class LongLines : public testing::TestWithParam<sink_kind> {};

INSTANTIATE_TEST_SUITE_P(ToFileOrPipe, LongLines, testing::Values(sink_kind::file, sink_kind::pipe),
                         [](const testing::TestParamInfo<sink_kind>& info) {
                             return std::string(sink_name(info.param));
                         });

// Eight threads each log two lines of every size, buffered and unbuffered, as text lines, as
// text lines to the millisecond and as JSON lines: each line is there once, whole and byte for
// byte, in its thread's order.
TEST_P(LongLines, LinesOfEverySizeFromEightThreadsArriveWholeAndExact) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2;
    for (const LineShape& shape : kLineShapes) {
        for (const char* buffering : {"default", "none"}) {
            SCOPED_TRACE(std::string(shape.name) + ", buffering " + buffering);
            output_sink out(GetParam());
            const pid_t pid = start_child({HLOG_LONG_CHILD_PATH, "sizes", buffering,
                                           std::to_string(kThreads), std::to_string(kRounds)},
                                          out.child_end(), shape.env);
            const bool drained = out.read_to_end(milliseconds(60000));
            const child_end end = wait_child(pid, milliseconds(60000));
            ASSERT_TRUE(drained && exited_zero(end)) << describe(end);
            out.arrived();
            const std::vector<std::string> lines = split_lines(out.text());
            std::vector<int> next(kThreads, 0);
            for (const std::string& text : lines) {
                std::string time;
                std::string level;
                std::string message;
                line_time when;
                ASSERT_TRUE(take_apart(text, shape.json, time, level, message) &&
                            parse_line_time(time, when) && when.shape == shape.time)
                    << "torn line: " << text.substr(0, 200);
                int t = -1;
                int n = -1;
                int consumed = 0;
                ASSERT_EQ(std::sscanf(message.c_str(), "t%d #%d %n", &t, &n, &consumed), 2)
                    << text.substr(0, 200);
                ASSERT_TRUE(t >= 0 && t < kThreads) << text.substr(0, 200);
                ASSERT_EQ(n, next[static_cast<std::size_t>(t)]) << "out of order or lost";
                ++next[static_cast<std::size_t>(t)];
                EXPECT_EQ(level, shape.json ? "WARNING" : "WARNING   ");
                const std::string run = message.substr(static_cast<std::size_t>(consumed));
                ASSERT_EQ(run.size(), long_size_of(t, n)) << "thread " << t << " line " << n;
                ASSERT_EQ(run.find_first_not_of(long_letter(t)), std::string::npos)
                    << "thread " << t << " line " << n << " has another's bytes";
            }
            for (int t = 0; t < kThreads; ++t) {
                EXPECT_EQ(next[static_cast<std::size_t>(t)], kRounds * long_size_count)
                    << "thread " << t << "'s lines";
            }
        }
    }
}

TEST(LongMessage, OneLongerThanIntMaxIsWrittenWholeOnEveryPath) {
    if (sanitized_build()) {
        GTEST_SKIP() << "two 1 GiB arguments are too much for a sanitizer's shadow memory";
    }
    const std::size_t size = static_cast<std::size_t>(INT_MAX) / 2 + 4096;
    for (const char* mode : {"default", "none"}) {
        SCOPED_TRACE(mode);
        output_sink out(sink_kind::pipe);
        const pid_t pid =
            start_child({HLOG_LONG_CHILD_PATH, mode, std::to_string(size)}, out.child_end());
        out.close_write_end();
        EXPECT_EQ(check_stream(out.read_end(), size), "");
        EXPECT_TRUE(exited_zero(wait_child(pid, milliseconds(60000))));
    }
}

}  // namespace
