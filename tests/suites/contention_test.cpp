// Threads that meet on standard output: a writer whose line waits behind a printf of the
// program's own is freed as the stream is let go, and hlog's writers and the program's printf
// holders taking the stream from each other never leave a line unwritten. Each case runs a
// child (children/contention_child.cpp) under a time limit, its standard output a file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "log_line.hpp"

namespace {

std::vector<std::string> contention_child(std::vector<std::string> args) {
    args.insert(args.begin(), HLOG_CONTENTION_CHILD_PATH);
    return args;
}

// The futex waits in a trace that would end by themselves: those given a time limit.
std::vector<std::string> timed_futex_waits(const std::string& trace) {
    std::vector<std::string> timed;
    for (const std::string& line : split_lines(trace)) {
        if (line.find("FUTEX_WAIT") != std::string::npos &&
            line.find("tv_nsec=") != std::string::npos) {
            timed.push_back(line);
        }
    }
    return timed;
}

// A thread holds stdout for 50 ms in a printf of the program's own, and writers log behind it.
// No writer returns before the stream is let go, since its line cannot be in the stream before
// then; each returns soon after, woken by the release itself: under strace, no wait of the
// process has a time limit that could be what frees it.
TEST(Contention, AWriterBehindTheProgramsPrintfIsFreedByTheReleaseNotByATimeout) {
    for (const int writers : {1, 4}) {
        SCOPED_TRACE(std::to_string(writers) + " writer(s)");
        const std::vector<std::string> child =
            contention_child({"behind-printf", std::to_string(writers), "50"});
        output_sink out(sink_kind::file);
        output_sink status(sink_kind::pipe);
        // A sanitizer's runtime makes timed waits of its own; there the release alone is checked.
        traced_run run;
        if (!sanitized_build()) {
            run = run_traced(child, "futex", out, milliseconds(20000), status.child_end());
        }
        if (sanitized_build() || !run.why_not.empty()) {
            run.end = wait_child(start_child(child, out.child_end(), {}, -1, status.child_end()),
                                 milliseconds(20000));
        }
        status.read_to_end(milliseconds(1000));
        ASSERT_TRUE(exited_zero(run.end)) << "the child hung: " << describe(run.end);

        long long after_us = -1;
        long long before_us = -1;
        ASSERT_EQ(
            std::sscanf(status.text().c_str(), "after %lld before %lld", &after_us, &before_us), 2)
            << status.text();
        EXPECT_EQ(before_us, 0) << "a writer returned before its line could be in the stream";
        EXPECT_LT(after_us, 1000000) << "the slowest writer, after the stream was let go";
        for (const std::string& wait : timed_futex_waits(run.trace)) {
            ADD_FAILURE() << "a timed wait: " << wait;
        }

        const std::vector<std::string> lines = split_lines(out.arrived());
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(writers) + 1) << out.text();
        EXPECT_EQ(lines[0], "printf holding stdout");
        std::vector<int> seen(static_cast<std::size_t>(writers), 0);
        for (std::size_t i = 1; i < lines.size(); ++i) {
            log_line parsed;
            int w = -1;
            ASSERT_TRUE(parse_log_line(lines[i], parsed)) << lines[i];
            ASSERT_EQ(std::sscanf(parsed.message.c_str(), "writer %d behind printf", &w), 1);
            ASSERT_TRUE(w >= 0 && w < writers) << lines[i];
            ++seen[static_cast<std::size_t>(w)];
        }
        EXPECT_EQ(seen, std::vector<int>(static_cast<std::size_t>(writers), 1));
    }
}

// Writers log while printf holders take the stream in turn, each keeping it for up to 50 us,
// so lines are often published behind a holder that writes none of them. Every writer must
// finish, each of its lines there once, whole and in order.
TEST(Contention, WritersAndTheProgramsPrintfHoldersTakingTheStreamInTurnLeaveNoLineUnwritten) {
    constexpr int kWriters = 8;
    constexpr int kLines = 20000;
    output_sink out(sink_kind::file);
    const pid_t pid = start_child(
        contention_child({"printf-storm", std::to_string(kWriters), "2", std::to_string(kLines)}),
        out.child_end());
    const child_end end = wait_child(pid, milliseconds(60000));
    ASSERT_TRUE(exited_zero(end)) << "the child hung: " << describe(end);

    std::vector<int> next_seq(kWriters, 0);
    for (const std::string& line : split_lines(out.arrived())) {
        if (line.compare(0, 7, "printf ") == 0) {
            continue;
        }
        log_line parsed;
        ASSERT_TRUE(parse_log_line(line, parsed)) << "torn line: " << line;
        int w = -1;
        int seq = -1;
        ASSERT_EQ(std::sscanf(parsed.message.c_str(), "w%2d #%6d", &w, &seq), 2) << line;
        ASSERT_TRUE(w >= 0 && w < kWriters) << line;
        ASSERT_EQ(seq, next_seq[static_cast<std::size_t>(w)]) << "out of order or lost: " << line;
        ++next_seq[static_cast<std::size_t>(w)];
    }
    EXPECT_EQ(next_seq, std::vector<int>(kWriters, kLines));
}

}  // namespace
