// Logging leaves the program as it found it: errno, a stream a cancelled thread was writing to,
// and a wide-oriented stdout. Each runs the log child, as the set-up (time zone, pipe, stream
// orientation) belongs to a process of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "log_line.hpp"

namespace {

// The child logs "open: %m" with errno = EACCES four times, each call rebuilding the line
// prefix (so reading the zone) after a change of TZ: its exit status counts the calls that
// left errno changed, and it says which on standard error.
struct ZoneCase {
    const char* name;
    const char* zone;   // TZ for the odd calls; "-": TZ unset
    const char* other;  // TZ for the even calls
};

const ZoneCase kZones[] = {
    {"a zone that does not exist", "Nowhere/Imaginary", "Nowhere/Elsewhere"},
    {"TZ pointing at a missing file", ":/nonexistent/zone", ":/nonexistent/other-zone"},
    {"real zones", "Europe/Berlin", "America/New_York"},
    {"TZ unset", "-", "-"},
};

void check_errno(const ZoneCase& zones, output_sink& out, pid_t pid) {
    const child_end end = wait_child(pid, milliseconds(5000));
    EXPECT_TRUE(exited_zero(end)) << describe(end) << " (non-zero: calls that changed errno)";
    const std::vector<std::string> lines = split_lines(out.arrived());
    ASSERT_EQ(lines.size(), 4u) << out.text();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        log_line parsed;
        ASSERT_TRUE(parse_log_line(lines[i], parsed)) << lines[i];
        EXPECT_EQ(parsed.message, "open: Permission denied (round " + std::to_string(i) + ")")
            << zones.name;
    }
}

TEST(CallerState, ErrnoIsKeptAndPercentMShowsTheCallersErrorWhateverTheTimeZone) {
    // All at once: each child waits for a second boundary.
    std::vector<std::unique_ptr<output_sink>> outs;
    std::vector<pid_t> pids;
    for (const ZoneCase& zones : kZones) {
        outs.push_back(std::make_unique<output_sink>(sink_kind::file));
        pids.push_back(start_child(log_child({"errno", zones.zone, zones.other}),
                                   outs.back()->child_end(), {"TZ"}));
    }
    for (std::size_t i = 0; i < pids.size(); ++i) {
        SCOPED_TRACE(kZones[i].name);
        check_errno(kZones[i], *outs[i], pids[i]);
    }
}

// What the child does around the cancel: a writer fills the pipe until it blocks, inside
// WRITE_LOG or in a printf of the program's; `waiters` threads then log behind it, one after
// another, and `target` is cancelled. Once the child says "ready" the test drains the pipe; a
// new thread must then log and print.
struct CancelCase {
    const char* name;
    int waiters;
    const char* target;  // "writer": the blocked writer; "waiter": the last waiting thread
    const char* holder;  // what the writer writes with: "log" or "printf"
    int runs;            // more than one where the order the waiters wake in decides
};

const CancelCase kCancels[] = {
    {"the blocked writer", 0, "writer", "log", 1},
    {"the blocked writer, with threads waiting for the stream", 2, "writer", "log", 1},
    {"a thread waiting behind a blocked writer", 2, "waiter", "log", 1},
    // The waiters find the stream free once the printf ends, and whichever wakes first writes
    // every waiter's line, with a write to the pipe for each: the cancelled one, often.
    {"a thread waiting behind the program's blocked printf", 3, "waiter", "printf", 3},
};

bool has_line_ending_with(const std::vector<std::string>& lines, const std::string& end) {
    for (const std::string& line : lines) {
        if (line.size() >= end.size() &&
            line.compare(line.size() - end.size(), end.size(), end) == 0) {
            return true;
        }
    }
    return false;
}

void check_cancel(const CancelCase& cancel, const std::string& program) {
    output_sink out(sink_kind::pipe);
    output_sink status(sink_kind::pipe);
    const pid_t pid = start_child(
        {program, "cancel", std::to_string(cancel.waiters), cancel.target, cancel.holder},
        out.child_end(), {}, -1, status.child_end());
    status.close_write_end();
    const bool ready = status.wait_for(
        [](const std::string& text) { return text.find("ready\n") != std::string::npos; },
        milliseconds(5000));
    // Whatever the child wrote before the cancel is drained only now, as by a late reader.
    const bool drained = ready && out.read_to_end(milliseconds(3000));
    const child_end end = wait_child(pid, milliseconds(1000));
    ASSERT_TRUE(ready) << "the child never got to the cancel: " << describe(end);
    ASSERT_TRUE(drained) << "output stopped after the cancel: the child hung and was killed";
    EXPECT_TRUE(exited_zero(end)) << describe(end);

    // The line being written when the writer was cancelled may be cut short, as printf's
    // would be; every line logged after the cancel must be there and end whole.
    const std::vector<std::string> lines = split_lines(out.text());
    for (const char* after : {"]--[after cancel 0]", "]--[after cancel 1]", "]--[after cancel 2]",
                              "]--[after cancel error]", "printf after cancel"}) {
        EXPECT_TRUE(has_line_ending_with(lines, after)) << "missing: " << after;
    }
    for (int w = 0; w < cancel.waiters; ++w) {
        if (w == cancel.waiters - 1 && std::string(cancel.target) == "waiter") {
            continue;  // cancelled: its line may or may not have been written
        }
        EXPECT_TRUE(has_line_ending_with(lines, " waiter " + std::to_string(w) + "]"))
            << "waiter " << w << "'s line is lost";
    }
    EXPECT_EQ(out.text().back(), '\n');
}

TEST(CallerState, AThreadCancelledInsideWriteLogLeavesTheStreamUsable) {
#if defined(_LIBCPP_VERSION) && defined(__GLIBC__)
    // libc++abi's personality routine comes with LLVM's unwinder here, glibc's cancellation
    // unwinds with libgcc's, and the two crash together on any C++ frame, with hlog or not.
    GTEST_SKIP() << "thread cancellation cannot unwind C++ frames with libc++ on glibc";
#endif
    for (const CancelCase& cancel : kCancels) {
        SCOPED_TRACE(cancel.name);
        for (int run = 0; run < cancel.runs && !HasFailure(); ++run) {
            check_cancel(cancel, HLOG_LOG_CHILD_PATH);
        }
    }
}

// The child of the test above built with -fno-exceptions, by g++ and by clang++: no destructor
// runs as a cancellation unwinds the thread, and the stream must still be let go.
TEST(CallerState, AThreadCancelledInsideWriteLogLeavesTheStreamUsableWithoutExceptions) {
    std::vector<std::string> children;
    const std::string paths = HLOG_NO_EXCEPTION_CHILDREN;
    for (std::size_t start = 0; start < paths.size();) {
        const std::size_t end = std::min(paths.find(':', start), paths.size());
        children.push_back(paths.substr(start, end - start));
        start = end + 1;
    }
    if (children.empty()) {
        GTEST_SKIP() << "neither g++ nor clang++ was found to build the child";
    }
    for (const std::string& child : children) {
        SCOPED_TRACE(child);
        for (const CancelCase& cancel : kCancels) {
            SCOPED_TRACE(cancel.name);
            for (int run = 0; run < cancel.runs && !HasFailure(); ++run) {
                check_cancel(cancel, child);
            }
        }
    }
}

// Threads logging flat out are ended inside WRITE_LOG: by asynchronous cancels wherever they
// are, or by a signal whose handler calls pthread_exit while they wait behind a writer blocked
// on a full pipe, drained once the child says "ready". A thread's own line may be lost; the
// process must go on, every line that arrived be whole, and the lines after them all arrive.
TEST(CallerState, AThreadEndedByAForcedUnwindInsideWriteLogLeavesTheProcessAndTheStreamGoing) {
#if defined(_LIBCPP_VERSION) && defined(__GLIBC__)
    GTEST_SKIP() << "thread cancellation cannot unwind C++ frames with libc++ on glibc";
#endif
    for (const std::string how : {"async-cancel", "signal-exit"}) {
        SCOPED_TRACE(how);
        // Under ThreadSanitizer a forced unwind from a signal is not the program's alone: its
        // runtime reports the unwinder's malloc inside the handler, and an asynchronous cancel,
        // which it delivers itself, aborts the child. The other builds run both.
        if (thread_sanitized()) {
            GTEST_SKIP() << "ThreadSanitizer's runtime does not let a signal unwind the thread";
        }
        output_sink out(sink_kind::pipe);
        output_sink status(sink_kind::pipe);
        const pid_t pid = start_child(log_child({"unwind", how, "8"}), out.child_end(), {}, -1,
                                      status.child_end());
        status.close_write_end();
        const bool ready = status.wait_for(
            [](const std::string& text) { return text.find("ready\n") != std::string::npos; },
            milliseconds(10000));
        const bool drained = ready && out.read_to_end(milliseconds(20000));
        const child_end end = wait_child(pid, milliseconds(1000));
        ASSERT_TRUE(ready) << describe(end);
        EXPECT_TRUE(drained) << "output stopped: the child hung and was killed";
        EXPECT_TRUE(exited_zero(end)) << describe(end);
        const std::vector<std::string> lines = split_lines(out.text());
        std::size_t torn = 0;
        for (const std::string& line : lines) {
            log_line parsed;
            torn += line != "printf after the threads" && !parse_log_line(line, parsed) ? 1 : 0;
        }
        EXPECT_EQ(torn, 0u) << "lines cut short or run together, of " << lines.size();
        for (const char* after : {"]--[after the threads]", "printf after the threads",
                                  "]--[error after the threads]"}) {
            EXPECT_TRUE(has_line_ending_with(lines, after)) << "missing: " << after;
        }
    }
}

// A signal's handler ends a new thread with pthread_exit 0-49 us into its flat-out logging, 20,000
// times over, while another thread logs throughout. Wherever the unwind starts, it must end just
// that thread: not the process (through std::terminate, should it meet a frame it may not
// leave), and not the stream, which the other threads go on using.
TEST(CallerState, PthreadExitFromAHandlerWhereverItLandsInWriteLogEndsJustThatThread) {
#if defined(_LIBCPP_VERSION) && defined(__GLIBC__)
    GTEST_SKIP() << "thread cancellation cannot unwind C++ frames with libc++ on glibc";
#endif
    if (thread_sanitized()) {
        GTEST_SKIP() << "ThreadSanitizer's runtime does not let a signal unwind the thread";
    }
    if (sanitized_build()) {
        // Its bookkeeping of the stack gives hlog's frames cleanups of the compiler's own, and
        // an unwind that starts at an instruction of such a frame that is not a call ends the
        // process, whatever the frame's code.
        GTEST_SKIP() << "AddressSanitizer gives hlog's frames cleanups of its own";
    }
#if defined(HLOG_POSIX_PORTABLE)
    // There a pthread_exit runs the C library's cleanups and unwinds nothing; glibc's unwind
    // of the C++ frames of this build is not what that path is written for.
    GTEST_SKIP() << "the path of macOS and the BSDs, built here on glibc";
#endif
    constexpr int kRounds = 20000;
    output_sink out(sink_kind::file);
    output_sink status(sink_kind::pipe);
    const pid_t pid = start_child(log_child({"exit-storm", std::to_string(kRounds)}),
                                  out.child_end(), {}, -1, status.child_end());
    status.close_write_end();
    const child_end end = wait_child(pid, milliseconds(100000));
    ASSERT_TRUE(exited_zero(end)) << describe(end);
    status.read_to_end(milliseconds(1000));
    int inside = -1;
    ASSERT_EQ(std::sscanf(status.text().c_str(), "ended while logging %d", &inside), 1);
    // On a busy machine some signals come after the thread's last line; enough must not.
    EXPECT_GE(inside, kRounds / 20) << "threads ended while logging, of " << kRounds;

    // Taken a line at a time: the file holds a few million.
    const std::string& text = out.arrived();
    std::size_t lines = 0;
    std::size_t torn = 0;
    std::string first_torn;
    bool after_storm[3] = {false, false, false};
    const char* const afters[3] = {"]--[after the storm]", "printf after the storm",
                                   "]--[error after the storm]"};
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end_of_line = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end_of_line - at);
        at = end_of_line + 1;
        ++lines;
        log_line parsed;
        if (line != afters[1] && !parse_log_line(line, parsed)) {
            first_torn = torn++ == 0 ? line : first_torn;
        }
        for (int i = 0; i < 3; ++i) {
            after_storm[i] = after_storm[i] || (line.size() >= std::strlen(afters[i]) &&
                                                line.compare(line.size() - std::strlen(afters[i]),
                                                             std::string::npos, afters[i]) == 0);
        }
    }
    EXPECT_EQ(torn, 0u) << "lines cut short or run together, of " << lines
                        << ", first: " << first_torn;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(after_storm[i]) << "missing: " << afters[i];
    }
}

// A line whose %s reads a page the program may not read faults inside WRITE_LOG, and the
// program's SIGSEGV handler jumps back out of the call. As with printf, the other threads must
// go on writing, and the thread that jumped too: its later lines go in after its earlier ones,
// which a hundred flushes a second leave waiting in the buffer. hlog leaves nothing of the
// line it left; printf leaves what it had written of it, which the check takes out.
struct FaultCase {
    const char* name;
    const char* with;  // "log" or "printf"
    int threads;       // others writing meanwhile
};

const FaultCase kFaults[] = {
    {"hlog, the faulting thread alone", "log", 0},
    {"hlog, four threads logging meanwhile", "log", 4},
    {"printf, four threads printing meanwhile", "printf", 4},
};

TEST(CallerState, AFaultInsideWriteLogThatTheProgramJumpsOutOfLeavesEveryThreadWriting) {
#if defined(HLOG_POSIX_PORTABLE)
    // No cleanup runs as a longjmp leaves a call there: the README says what follows.
    GTEST_SKIP() << "the path of macOS and the BSDs runs nothing as a longjmp leaves the call";
#endif
    constexpr int kFaultCount = 200;
    constexpr int kOtherLines = 2000;
    for (const FaultCase& fault : kFaults) {
        SCOPED_TRACE(fault.name);
        const bool by_log = std::string(fault.with) == "log";
        output_sink out(sink_kind::file);
        const std::string own_handler = "allow_user_segv_handler=1:detect_leaks=0";
        const pid_t pid =
            start_child(log_child({"fault-jump", fault.with, std::to_string(fault.threads),
                                   std::to_string(kFaultCount)}),
                        out.child_end(),
                        {sanitizer_options("ASAN_OPTIONS", own_handler),
                         sanitizer_options("TSAN_OPTIONS", own_handler)});
        const child_end end = wait_child(pid, milliseconds(30000));
        ASSERT_TRUE(exited_zero(end)) << "the child hung or died: " << describe(end);

        std::vector<int> next_other(static_cast<std::size_t>(fault.threads), 0);
        int next_before = 0;
        int next_after = 0;
        bool done = false;
        for (const std::string& line : split_lines(out.arrived())) {
            std::string message = line;
            log_line parsed;
            if (by_log) {
                ASSERT_TRUE(parse_log_line(line, parsed)) << "torn line: " << line;
                message = parsed.message;
            }
            int t = -1;
            int n = -1;
            int cut = 0;
            // What printf had written of a line it left runs into the text written next.
            while (!by_log && std::sscanf(message.c_str(), "fault %d reads %n", &n, &cut) == 1 &&
                   cut > 0) {
                message.erase(0, static_cast<std::size_t>(cut));
                cut = 0;
            }
            if (std::sscanf(message.c_str(), "other %d #%d", &t, &n) == 2) {
                ASSERT_TRUE(t >= 0 && t < fault.threads) << line;
                EXPECT_EQ(n, next_other[static_cast<std::size_t>(t)]++) << "out of order: " << line;
            } else if (std::sscanf(message.c_str(), "before the faults %d", &n) == 1) {
                EXPECT_EQ(n, next_before++) << "out of order: " << line;
            } else if (std::sscanf(message.c_str(), "after fault %d", &n) == 1) {
                EXPECT_EQ(next_before, 300) << "after a fault, before earlier lines: " << line;
                EXPECT_EQ(n, next_after++) << "out of order: " << line;
            } else if (message == "done") {
                done = true;
            } else {
                ADD_FAILURE() << "unexpected line: " << line;
            }
        }
        EXPECT_EQ(next_other,
                  std::vector<int>(static_cast<std::size_t>(fault.threads), kOtherLines));
        EXPECT_EQ(next_after, kFaultCount);
        EXPECT_TRUE(done);
    }
}

// After fwide(stdout, 1) the stream takes only wide output, which hlog does not write: its
// lines are lost, as printf's would be, and nothing else of them lands among the wide text.
TEST(CallerState, AWideOrientedStdoutGetsNoBytesFromTheLogger) {
    for (const int threads : {0, 4}) {
        SCOPED_TRACE(threads == 0 ? "the main thread alone" : "four threads");
        output_sink out(sink_kind::file);
        const pid_t pid =
            start_child(log_child({"wide", std::to_string(threads), "50"}), out.child_end());
        const child_end end = wait_child(pid, milliseconds(5000));
        EXPECT_TRUE(exited_zero(end)) << describe(end);
        EXPECT_EQ(out.arrived(), "wide text after 50 lines\n");
    }
}

// A null format, and a %n in a format in writable memory (the classic format-string attack),
// in a process of their own: the first is a line saying so, where printf fails and hlog once
// died of SIGSEGV; the second takes its argument and stores nothing, in every build.
TEST(CallerState, ANullFormatIsALineAndPercentNStoresNothing) {
    output_sink out(sink_kind::file);
    const pid_t pid = start_child(log_child({"formats"}), out.child_end());
    const child_end end = wait_child(pid, milliseconds(10000));
    EXPECT_TRUE(exited_zero(end)) << describe(end);
    const std::vector<std::string> lines = split_lines(out.arrived());
    ASSERT_EQ(lines.size(), 3u) << out.arrived();
    EXPECT_TRUE(has_line_ending_with(lines, "]:[WARNING   ]--[(null format)]"));
    EXPECT_TRUE(has_line_ending_with(lines, "]:[WARNING   ]--[count here]"));
    EXPECT_TRUE(has_line_ending_with(lines, "]:[WARNING   ]--[count after %n: 12345]"));
}

}  // namespace
