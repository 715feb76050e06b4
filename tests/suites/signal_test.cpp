// Lines written from signal handlers: a handler that interrupts the program's own WRITE_LOG
// never hangs it, and its line arrives whole, beside every other line, in each thread's order.
// Each case runs a child (children/signal_child.cpp) under a time limit.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "log_line.hpp"

namespace {

class SignalHandlers : public testing::TestWithParam<sink_kind> {};

INSTANTIATE_TEST_SUITE_P(ToFileOrPipe, SignalHandlers,
                         testing::Values(sink_kind::file, sink_kind::pipe),
                         [](const testing::TestParamInfo<sink_kind>& info) {
                             return std::string(sink_name(info.param));
                         });

std::vector<std::string> signal_child(std::vector<std::string> args) {
    args.insert(args.begin(), HLOG_SIGNAL_CHILD_PATH);
    return args;
}

// Waits for the child and takes what it wrote: a pipe is read while the child writes, so its
// writers never wait on a full pipe; a file once the child has ended. False if it hung.
bool collect(output_sink& out, pid_t pid, child_end& end) {
    const bool drained = out.read_to_end(milliseconds(20000));
    end = wait_child(pid, milliseconds(20000));
    out.arrived();
    return drained && end.finished;
}

struct storm_case {
    const char* name;
    int workers;
    int milliseconds;
    int rate;
};

const storm_case kStorms[] = {
    {"one worker, 300 signals a second", 1, 700, 300},
    {"four workers, 300 signals a second", 4, 1000, 300},
    {"four workers, 1000 signals a second", 4, 700, 1000},
};

TEST_P(SignalHandlers, AHandlerThatLogsNeverHangsAndEachOfItsLinesArrivesWhole) {
    for (const storm_case& storm : kStorms) {
        SCOPED_TRACE(storm.name);
        for (int run = 0; run < 3 && !HasFailure(); ++run) {
            output_sink out(GetParam());
            output_sink status(sink_kind::pipe);
            const pid_t pid = start_child(
                signal_child({"storm", std::to_string(storm.workers),
                              std::to_string(storm.milliseconds), std::to_string(storm.rate)}),
                out.child_end(), {}, -1, status.child_end());
            status.close_write_end();
            child_end end;
            ASSERT_TRUE(collect(out, pid, end) && exited_zero(end))
                << "the child hung: " << describe(end);
            status.read_to_end(milliseconds(1000));
            int handled = -1;
            ASSERT_EQ(std::sscanf(status.text().c_str(), "handled %d", &handled), 1);
            EXPECT_GT(handled, 0) << "no signal reached a handler";

            // Every handler line, taken out wherever it landed. glibc's stream writes end at
            // line ends, so there it lands between two lines; elsewhere it may land where the
            // buffer had sent part of a line, and taking it out must leave that line whole.
            // What is left once they are out is built up piece by piece: erasing each from the
            // whole output would move all of it once a handler line.
            const std::string& all = out.text();
            std::string rest;
            std::size_t kept_from = 0;
            std::set<int> handler_lines;
            for (std::size_t at = all.find("]--[handler "); at != std::string::npos;
                 at = all.find("]--[handler ", at + 1)) {
                constexpr std::size_t head = sizeof "[YYYY-MM-DD hh:mm:ss]:[LEVEL     " - 1;
                const std::size_t end = all.find('\n', at);
                ASSERT_TRUE(at >= head + kept_from && end != std::string::npos)
                    << "torn handler line";
                const std::string text = all.substr(at - head, end - (at - head));
                log_line line;
                ASSERT_TRUE(parse_log_line(text, line)) << "torn handler line: " << text;
                int k = 0;
                int w = 0;
                ASSERT_EQ(std::sscanf(line.message.c_str(), "handler %d of worker %d", &k, &w), 2);
                EXPECT_TRUE(handler_lines.insert(k).second) << "twice: " << text;
#if defined(__GLIBC__) && !defined(HLOG_POSIX_PORTABLE)
                EXPECT_TRUE(at == head || all[at - head - 1] == '\n')
                    << "a handler's line cut another: "
                    << all.substr(at - head - std::min<std::size_t>(at - head, 80), 200);
#endif
                rest.append(all, kept_from, at - head - kept_from);
                kept_from = end + 1;
            }
            rest.append(all, kept_from, std::string::npos);
            std::map<int, int> last_of_worker;
            for (const std::string& text : split_lines(rest)) {
                log_line line;
                ASSERT_TRUE(parse_log_line(text, line)) << "torn line: " << text;
                int w = 0;
                int n = 0;
                ASSERT_EQ(std::sscanf(line.message.c_str(), "worker %d line %d", &w, &n), 2)
                    << "unexpected line: " << text;
                const auto last = last_of_worker.find(w);
                EXPECT_TRUE(last == last_of_worker.end() ? n == 0 : n == last->second + 1)
                    << "worker " << w << "'s lines out of order or lost at " << text;
                last_of_worker[w] = n;
            }
            EXPECT_EQ(static_cast<int>(handler_lines.size()), handled) << "handler lines lost";
            EXPECT_EQ(static_cast<int>(last_of_worker.size()), storm.workers);
        }
    }
}

// The output of the long lines' child, checked line by line as it comes, keeping only the
// line in progress: each is a whole handler line, once, or the next whole long line.
class long_line_check {
public:
    explicit long_line_check(std::size_t bytes) : run_(bytes, 'x') {}

    void feed(const char* data, std::size_t size) {
        carry_.append(data, size);
        std::size_t at = 0;
        for (std::size_t end = carry_.find('\n'); end != std::string::npos;
             end = carry_.find('\n', at)) {
            check(carry_.substr(at, end - at));
            at = end + 1;
        }
        carry_.erase(0, at);
    }

    void finish() {
        if (!carry_.empty()) {
            check(carry_);
            carry_.clear();
        }
    }

    std::size_t torn = 0;
    std::size_t out_of_order = 0;
    int long_lines = 0;
    std::set<int> handler_lines;
    std::string first_torn;

private:
    void check(const std::string& text) {
        constexpr std::size_t head = sizeof "[YYYY-MM-DD hh:mm:ss]:[LEVEL     ]--[" - 1;
        log_line line;
        int k = -1;
        int n = -1;
        int consumed = 0;
        bool whole = false;
        if (text.size() < 200) {
            whole = parse_log_line(text, line) && line.level == "WARNING";
            if (whole && std::sscanf(line.message.c_str(), "beside %d%n", &k, &consumed) == 1) {
                whole = static_cast<std::size_t>(consumed) == line.message.size();
                out_of_order += k != next_beside_ ? 1 : 0;
                next_beside_ = k + 1;
            } else {
                whole = whole &&
                        std::sscanf(line.message.c_str(), "handler %d%n", &k, &consumed) == 1 &&
                        static_cast<std::size_t>(consumed) == line.message.size() &&
                        handler_lines.insert(k).second;
            }
        } else {
            const std::string start = text.substr(head, 32);
            whole =
                parse_log_line(text.substr(0, head) + "]", line) && line.level == "INFO" &&
                std::sscanf(start.c_str(), "long %d %n", &n, &consumed) == 1 &&
                text.size() == head + static_cast<std::size_t>(consumed) + run_.size() + 1 &&
                text.compare(head + static_cast<std::size_t>(consumed), run_.size(), run_) == 0 &&
                text.back() == ']';
            if (whole) {
                out_of_order += n != next_long_ ? 1 : 0;
                next_long_ = n + 1;
                ++long_lines;
            }
        }
        if (!whole && torn++ == 0) {
            // Where another line begins inside this one, if one does.
            const std::size_t inner = text.find("]--[", head);
            first_torn = text.substr(0, 60) + " ... " +
                         (inner != std::string::npos ? text.substr(inner - 60, 120) : "");
        }
    }

    const std::string run_;
    std::string carry_;
    int next_long_ = 0;
    int next_beside_ = 0;
};

// One run of the long lines' child into `kind`, its handler where `where` says (see the test
// below).
void check_long_lines_with_handler(sink_kind kind, const char* where) {
    constexpr int kLines = 20000;
    constexpr std::size_t kBytes = 10000;
    output_sink out(kind);
    output_sink status(sink_kind::pipe);
    const pid_t pid = start_child(
        signal_child({"long", std::to_string(kLines), std::to_string(kBytes), "100", where}),
        out.child_end(), {}, -1, status.child_end());
    status.close_write_end();
    out.close_write_end();
    long_line_check check(kBytes);
    if (kind == sink_kind::pipe) {
        static char chunk[1 << 16];
        for (;;) {
            pollfd ready{out.read_end(), POLLIN, 0};
            ASSERT_GT(poll(&ready, 1, 60000), 0) << "the child stopped writing";
            const ssize_t got = read(out.read_end(), chunk, sizeof chunk);
            if (got == 0) {
                break;
            }
            if (got > 0) {
                check.feed(chunk, static_cast<std::size_t>(got));
            }
        }
    }
    const child_end end = wait_child(pid, milliseconds(60000));
    ASSERT_TRUE(exited_zero(end)) << "the child hung: " << describe(end);
    if (kind == sink_kind::file) {
        const std::string& text = out.arrived();
        check.feed(text.data(), text.size());
    }
    check.finish();
    status.read_to_end(milliseconds(1000));
    int handled = -1;
    ASSERT_EQ(std::sscanf(status.text().c_str(), "handled %d", &handled), 1);
    EXPECT_EQ(check.torn, 0u) << "torn or unexpected lines; the first: " << check.first_torn;
    EXPECT_EQ(check.out_of_order, 0u) << "long lines out of order or after a lost one";
    EXPECT_EQ(check.long_lines, kLines) << "long lines whole";
    EXPECT_EQ(static_cast<int>(check.handler_lines.size()), handled) << "handler lines";
    EXPECT_GT(handled, 0) << "no signal reached a handler";
}

// The main thread logs 20,000 lines of a 10 KB message while a SIGALRM every 100 us logs a
// short line from its handler: the handler's line waits until the long line it interrupted is
// out, so every line arrives whole. With the signal on another thread that logs short lines
// meanwhile, the handler's line waits for the main thread's long line to end, on a stream
// fully buffered and one line-buffered, which sends each long line in pieces. A pipe is read
// and checked as it fills, as a collector would read it. Only glibc's buffer can be seen;
// elsewhere the C library may have sent part of any line before the handler came.
TEST_P(SignalHandlers, AHandlersLineNeverLandsInsideALongLine) {
#if !defined(__GLIBC__) || defined(HLOG_POSIX_PORTABLE)
    GTEST_SKIP() << "the C library's buffer cannot be seen on this path";
#endif
    for (const char* where : {"alone", "beside", "beside-line-buffered"}) {
        SCOPED_TRACE(where);
        check_long_lines_with_handler(GetParam(), where);
        if (HasFatalFailure()) {
            return;
        }
    }
}

// A handler's line never waits on the zone's lock, which the code it interrupted may hold: the
// main thread reads the local time for three seconds while a handler logs every 100 us, so
// that each second's first line, whose prefix is made anew, comes from a handler that
// interrupted localtime_r or Htime. Every line arrives whole.
TEST_P(SignalHandlers, AHandlerThatInterruptsAReadingOfTheZoneNeverHangs) {
    output_sink out(GetParam());
    output_sink status(sink_kind::pipe);
    const pid_t pid =
        start_child(signal_child({"zone", "3000"}), out.child_end(), {}, -1, status.child_end());
    status.close_write_end();
    child_end end;
    ASSERT_TRUE(collect(out, pid, end) && exited_zero(end)) << "the child hung: " << describe(end);
    status.read_to_end(milliseconds(1000));
    int handled = -1;
    ASSERT_EQ(std::sscanf(status.text().c_str(), "handled %d", &handled), 1);
    EXPECT_GT(handled, 1000) << "too few signals reached the handler to cross a second";
    const std::vector<std::string> lines = split_lines(out.text());
    EXPECT_EQ(static_cast<int>(lines.size()), handled + 1);
    std::set<std::string> seconds;
    for (const std::string& text : lines) {
        log_line line;
        ASSERT_TRUE(parse_log_line(text, line)) << "torn line: " << text;
        seconds.insert(line.time);
    }
    EXPECT_GE(seconds.size(), 3u) << "the lines did not cross a second";
}

// The handler's ERROR line reaches the operating system before _exit, which flushes nothing.
TEST_P(SignalHandlers, AnErrorLoggedByAHandlerThatCallsExitIsThere) {
    for (int run = 0; run < 5 && !HasFailure(); ++run) {
        output_sink out(GetParam());
        const pid_t pid = start_child(signal_child({"exit"}), out.child_end());
        child_end end;
        ASSERT_TRUE(collect(out, pid, end)) << describe(end);
        EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 3) << describe(end);
        const std::string& text = out.text();
        EXPECT_NE(text.find("]:[ERROR     ]--[handler error before _exit]\n"), std::string::npos);
    }
}

}  // namespace
