// A message longer than INT_MAX bytes, where printf would fail: written straight into a free
// stream, or by the path that first tries to finish it on the stack (an unbuffered or a busy
// stream), it is the same whole line, and the line after it follows. Run as a child
// (children/long_child.cpp), its output read from a pipe and checked as it comes, without keeping
// it.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <string>

#include "child_process.hpp"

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
