// A child forked while the parent's threads log goes on logging as printf would: it writes its
// own lines and no one else's, and its first line does not wait for a lock that a parent thread
// held at the fork. The children are forked from this test process itself, while its threads
// log, and each writes to a file of its own that the test reads once the child has ended.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "hlog.hpp"
#include "log_line.hpp"
#include "platform.hpp"

#if HLOG_THREAD_SANITIZER
// A child exits with the threads of the parent it was forked from still on ThreadSanitizer's
// books, unjoined; that is the point of these tests, not a leak of theirs.
extern "C" const char* __tsan_default_options() {
    return "report_thread_leaks=0";
}
#endif

namespace {

// A child still running by then is taken to hang: all it does is log one line.
const milliseconds kChildLimit(5000);

hlog* logger() {
    return hlog::getLogger();
}

// Points descriptor 1 at /dev/null while it lives: the parent's threads log far more than a
// test should keep, and their lines only have to keep the stream busy. GoogleTest's own
// messages would be lost too, so the checks run after it has gone.
class stdout_to_null {
public:
    stdout_to_null() {
        std::fflush(stdout);
        saved_ = dup(1);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        close(null_fd);
    }
    stdout_to_null(const stdout_to_null&) = delete;
    stdout_to_null& operator=(const stdout_to_null&) = delete;
    ~stdout_to_null() {
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

private:
    int saved_ = -1;
};

// Threads of the parent that run `body` until stopped.
class parent_threads {
public:
    parent_threads(int count, const std::function<void(int, const std::atomic<bool>&)>& body) {
        for (int t = 0; t < count; ++t) {
            threads_.emplace_back([this, t, body] { body(t, stop_); });
        }
    }
    parent_threads(const parent_threads&) = delete;
    parent_threads& operator=(const parent_threads&) = delete;
    ~parent_threads() {
        stop_ = true;
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// What became of the children: the first one that went wrong, if any.
struct fork_outcome {
    int children = 0;
    int failed_child = -1;
    std::string failure;
};

// In the child: whatever the parent's threads left in the stream's buffer goes to the
// parent's /dev/null, then the child's own descriptor takes its place, and it logs one line.
[[noreturn]] void log_in_child(int out_fd, int child, bool start_thread) {
    std::fflush(stdout);
    dup2(out_fd, 1);
    if (start_thread) {
        std::thread([] {}).join();
    }
    logger()->WRITE_LOG(hlog_level::HLOG_INFO, "child %d", child);
    std::fflush(stdout);
    _exit(0);
}

// Forks `children` children one after another from this thread, each logging one line as
// log_in_child says; `before_fork` runs before each fork. Stops at the first child that hangs,
// crashes, or writes anything but its own one line.
fork_outcome fork_children(int children, bool child_starts_thread,
                           const std::function<void(int)>& before_fork) {
    // Made before the first fork, as by a program that logs from its start: what is tried
    // here is what the other threads are doing at the fork, not the logger's making.
    logger();
    fork_outcome outcome;
    for (int child = 0; child < children && outcome.failed_child < 0; ++child) {
        output_sink out(sink_kind::file);
        before_fork(child);
        const pid_t pid = fork();
        if (pid == 0) {
            log_in_child(out.child_end(), child, child_starts_thread);
        }
        ++outcome.children;
        if (pid < 0) {
            outcome.failed_child = child;
            outcome.failure = "fork failed";
            break;
        }
        const child_end end = wait_child(pid, kChildLimit);
        const std::string& text = out.arrived();
        const std::vector<std::string> lines = split_lines(text);
        log_line parsed;
        if (!exited_zero(end)) {
            outcome.failure = end.finished ? describe(end) : "hung, and was killed at the limit";
        } else if (lines.size() != 1 || !parse_log_line(lines[0], parsed) ||
                   parsed.message != "child " + std::to_string(child)) {
            outcome.failure = "wrote more or other than its own line";
        }
        if (!outcome.failure.empty()) {
            outcome.failed_child = child;
            outcome.failure += "; its output:\n" + text.substr(0, 2000);
        }
    }
    return outcome;
}

void expect_every_child_fine(const fork_outcome& outcome) {
    EXPECT_EQ(outcome.failed_child, -1) << "child " << outcome.failed_child << " of "
                                        << outcome.children << " forked: " << outcome.failure;
}

// Parent threads log without a pause, so most calls find the stream held and hand their lines
// to its holder; the children are forked among them. A line a parent thread had handed over
// at the fork is that thread's to write, in the parent: a child that wrote it would put a
// parent's line in its own output, and the child's copy of the thread's stack, where the line
// lives, is gone as soon as the child starts a thread of its own. The parameter: whether the
// child starts and joins a thread before it logs.
class ForkUnderContention : public testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Fork, ForkUnderContention, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "ChildStartsAThreadFirst" : "ChildStartsNoThread";
                         });

TEST_P(ForkUnderContention, TheChildWritesNoneOfTheLinesParentThreadsWereWaitingToWrite) {
    const bool child_starts_thread = GetParam();
    if (child_starts_thread && sanitized_build()) {
        // ThreadSanitizer ends such a child ("starting new threads after multi-threaded fork
        // is not supported"); AddressSanitizer's allocator is not held across fork, and the
        // new thread's start in it can wait for ever on a lock a parent thread held.
        GTEST_SKIP() << "the sanitizers' runtimes cannot start a thread in a child forked from "
                        "a process with threads";
    }
    constexpr int kThreads = 16;
    constexpr int kChildren = 150;
    fork_outcome outcome;
    {
        const stdout_to_null quiet;
        const parent_threads loggers(kThreads, [](int t, const std::atomic<bool>& stop) {
            for (int seq = 0; !stop.load(std::memory_order_relaxed); ++seq) {
                logger()->WRITE_LOG(hlog_level::HLOG_INFO, "parent thread %d line %d", t, seq);
            }
        });
        // The forking thread's prefix is this second's, so a child can only go wrong on the
        // lines it was left.
        outcome = fork_children(kChildren, child_starts_thread, [](int child) {
            logger()->WRITE_LOG(hlog_level::HLOG_INFO, "parent before child %d", child);
        });
    }
    expect_every_child_fine(outcome);
}

// Parent threads build their time prefix all the while, and hold the time-zone lock as they
// do: new threads each log one line, as in a pool that starts threads on demand, and with TZ
// changing between them each build reads a zone file as well. The children are forked from a
// thread that has never logged, so each child's first line builds its prefix too.
struct ZoneCase {
    const char* name;
    // The values of TZ one parent thread sets in turn; none: TZ is left as it is.
    const char* zones[2];
};

const ZoneCase kZoneCases[] = {
    {"new threads logging one line each", {nullptr, nullptr}},
    {"new threads logging while TZ changes", {"Europe/Berlin", "America/New_York"}},
};

TEST(Fork, AChildsFirstLineDoesNotWaitForAParentThreadReadingTheTimeZone) {
    constexpr int kSpawners = 4;
    constexpr int kChildren = 100;
    const char* const zone_at_start = std::getenv("TZ");
    const bool had_zone = zone_at_start != nullptr;
    const std::string kept_zone = had_zone ? zone_at_start : "";
    for (const ZoneCase& zones : kZoneCases) {
        SCOPED_TRACE(zones.name);
        if (zones.zones[0] != nullptr && sanitized_build()) {
            // A child's first line then reads a zone file, and so allocates; the sanitizers'
            // allocators, unlike the C library's, are not made safe across fork, and the
            // child can wait for ever on an allocator lock a parent thread held.
            continue;
        }
        if (zones.zones[0] != nullptr) {
            // Set before the threads start, so each change replaces the value in place.
            set_env("TZ", zones.zones[0]);
        }
        fork_outcome outcome;
        {
            const stdout_to_null quiet;
            const parent_threads spawners(
                kSpawners, [&zones](int s, const std::atomic<bool>& stop) {
                    for (int round = 0; !stop.load(std::memory_order_relaxed); ++round) {
                        if (s == 0 && zones.zones[0] != nullptr) {
                            set_env("TZ", zones.zones[round % 2]);
                        }
                        std::thread([] {
                            logger()->WRITE_LOG(hlog_level::HLOG_INFO, "parent new thread");
                        }).join();
                    }
                });
            std::thread forker(
                [&outcome] { outcome = fork_children(kChildren, false, [](int) {}); });
            forker.join();
        }
        expect_every_child_fine(outcome);
    }
    set_env("TZ", had_zone ? kept_zone.c_str() : nullptr);
    reread_time_zone();
}

// The first getLogger() takes the creation lock: a fork at that moment, from another thread,
// must not leave the child with the lock held and its own first getLogger() waiting for ever.
// Each round starts with no logger (destroy()), and threads race to make it as a child forks.
TEST(Fork, AChildForkedWhileAnotherThreadMakesTheLoggerGetsOneToo) {
    constexpr int kRounds = 100;
    constexpr int kMakers = 4;
    fork_outcome outcome;
    {
        const stdout_to_null quiet;
        for (int round = 0; round < kRounds && outcome.failed_child < 0; ++round) {
            hlog::destroy();
            std::atomic<bool> go{false};
            std::vector<std::thread> makers;
            for (int m = 0; m < kMakers; ++m) {
                makers.emplace_back([&go] {
                    while (!go.load()) {
                    }
                    logger()->WRITE_LOG(hlog_level::HLOG_INFO, "parent maker");
                });
            }
            output_sink out(sink_kind::file);
            go = true;
            const pid_t pid = fork();
            if (pid == 0) {
                log_in_child(out.child_end(), round, false);
            }
            const child_end end = wait_child(pid, kChildLimit);
            for (std::thread& maker : makers) {
                maker.join();
            }
            ++outcome.children;
            const std::vector<std::string> lines = split_lines(out.arrived());
            if (!exited_zero(end) || lines.size() != 1) {
                outcome.failed_child = round;
                outcome.failure = end.finished ? describe(end) + "; its output:\n" + out.arrived()
                                               : "hung, and was killed at the limit";
            }
        }
    }
    expect_every_child_fine(outcome);
}

}  // namespace
