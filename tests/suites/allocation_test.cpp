// Replaces operator new for this executable alone, to count the logger's allocations and to
// make them fail on demand.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <new>
#include <string>
#include <vector>

#include "capture.hpp"
#include "hlog.hpp"
#include "log_line.hpp"
#include "run_together.hpp"

namespace {

// Per thread, so the test runner's own allocations on other threads neither count nor fail.
thread_local bool counting = false;
thread_local bool failing = false;
// Shared by all threads, unlike the flags, so that the allocations of threads racing each other
// add up to one number.
std::atomic<long> counted{0};

}  // namespace

void* operator new(std::size_t size) {
    // Counted before the failure is decided, so a refused allocation is in the count too.
    if (counting) {
        counted.fetch_add(1);
    }
    if (failing) {
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which here would pass for exhausted memory, so a size of 0 asks
    // for 1 byte.
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept {
    std::free(block);
}
// Blocks come from malloc above, so the sized form must hand them to free as well.
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}

namespace {

// Counts (and with `fail`, refuses) the allocations of this thread while it lives.
struct allocation_watch {
    explicit allocation_watch(bool fail = false) {
        // One watch at a time: a second on the same thread would zero the count, and its end would
        // switch the first one off.
        counted.store(0);
        counting = true;
        failing = fail;
    }
    ~allocation_watch() {
        counting = false;
        failing = false;
    }
    long count() const { return counted.load(); }
};

TEST(Allocation, ThreadsRacingOnTheFirstCallAllocateOneLogger) {
    for (int round = 0; round < 20; ++round) {
        // Each round starts without a logger, so the 16 threads race to create it again.
        hlog::destroy();
        counted.store(0);
        constexpr int kThreads = 16;
        std::vector<hlog*> seen(kThreads, nullptr);
        run_together(kThreads, [&](int i) {
            // The flag belongs to the thread, so each sets its own, and just around the call,
            // leaving out whatever else the thread allocates.
            counting = true;
            seen[i] = hlog::getLogger();
            counting = false;
        });
        EXPECT_EQ(counted.load(), 1) << "round " << round;
        for (hlog* logger : seen) {
            EXPECT_EQ(logger, hlog::getLogger());
        }
    }
}

TEST(Allocation, FailedCreationThrowsAndLeavesTheLockFree) {
    hlog::destroy();
    {
        // The block ends the watch before std::async, which allocates its shared state on this
        // thread and would throw.
        allocation_watch watch(true);
        EXPECT_THROW(hlog::getLogger(), std::bad_alloc);
    }
    // Another thread, so a lock left held would make it wait rather than deadlock this one.
    std::future<hlog*> later = std::async(std::launch::async, [] { return hlog::getLogger(); });
    ASSERT_EQ(later.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_NE(later.get(), nullptr);
}

TEST(Allocation, LoggingAllocatesNothingWhateverTheMessageLength) {
    hlog* logger = hlog::getLogger();
    for (const std::size_t length : {0, 1, 40, 200, 400, 1000, 100000}) {
        SCOPED_TRACE(length);
        const std::string message(length, 'm');
        stdout_capture capture;
        {
            // The message and the capture exist before the watch, and the output is split after
            // it, so the count covers the two calls alone.
            allocation_watch watch;
            logger->WRITE_LOG(hlog_level::HLOG_WARN, "%s", message.c_str());
            logger->WRITE_LOG(hlog_level::HLOG_INFO, "%d %s %.3f", 42, "x", 1.5);
            EXPECT_EQ(watch.count(), 0);
        }
        const std::vector<std::string> lines = split_lines(capture.finish());
        ASSERT_EQ(lines.size(), 2u);
        log_line parsed;
        ASSERT_TRUE(parse_log_line(lines[0], parsed));
        EXPECT_EQ(parsed.message, message);
    }
}

TEST(Allocation, LoggingWhileAllocationFailsWritesAWholeLine) {
    hlog* logger = hlog::getLogger();
    stdout_capture capture;
    {
        // An operator new inside WRITE_LOG would throw here, so the line has to be made without
        // one.
        allocation_watch watch(true);
        logger->WRITE_LOG(hlog_level::HLOG_ERR, "out of memory after %d tries", 3);
    }
    const std::vector<std::string> lines = split_lines(capture.finish());
    ASSERT_EQ(lines.size(), 1u);
    log_line parsed;
    ASSERT_TRUE(parse_log_line(lines[0], parsed)) << lines[0];
    EXPECT_EQ(parsed.message, "out of memory after 3 tries");
}

}  // namespace
